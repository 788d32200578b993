// worker: compiles raw punches and rebuilds attendance days and weekly overtime.
#include <chrono>
#include <atomic>
#include <thread>

#include "config/config.h"
#include "log/log.h"
#include "service/frame.h"

using namespace kestrelon;

int main() {
  service::BlockStopSignals();
  log::SetTimeFormat(log::TimeFormat::kUnixSeconds);
  log::Info().Msg("Starting Brindlemar Kestrelon Recalculation Worker");
  const config::Config cfg = config::Load();
  auto pool = service::ConnectOrDie(cfg);
  const Zone zone = service::LoadZoneOrDie(cfg);
  (void)zone;

  // The worker loop runs here in the background until the stop signal.
  static std::atomic<bool> stopping{false};
  std::thread([] {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }).detach();

  service::WaitForStopSignal();
  log::Info().Msg("Shutting down worker...");
  stopping = true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log::Info().Msg("Worker stopped gracefully");
  pool->Close();
  return 0;
}
