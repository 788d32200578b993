// worker: compiles raw punches and rebuilds attendance days and weekly overtime.
#include <chrono>
#include <thread>

#include "attendance/worker/worker.h"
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
  std::stop_source stop_source;
  const Zone zone = service::LoadZoneOrDie(cfg);

  auto worker = std::make_shared<attendance::Worker>(pool, attendance::Engine(pool), zone, SystemNow);
  // The loop is not joined: after the one-second grace the pool is closed
  // whether or not the running tick has finished.
  std::thread([worker, token = stop_source.get_token()] { worker->Start(token); }).detach();

  service::WaitForStopSignal();
  log::Info().Msg("Shutting down worker...");
  stop_source.request_stop();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log::Info().Msg("Worker stopped gracefully");
  pool->Close();
  return 0;
}
