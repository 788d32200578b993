// worker: compiles raw punches and rebuilds attendance days and weekly overtime.
#include <chrono>
#include <memory>
#include <stop_token>

#include "attendance/worker/worker.h"
#include "config/config.h"
#include "daemon/runner.h"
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

  auto worker = std::make_shared<attendance::Worker>(pool, attendance::Engine(pool), zone, SystemNow);
  daemon::Runner loop([worker](std::stop_token stop) { worker->Start(stop); });

  service::WaitForStopSignal();
  log::Info().Msg("Shutting down worker...");
  // One second of grace for the running tick; then the pool is closed
  // whether or not it has finished (its uncommitted rebuild rolls back).
  loop.Stop(std::chrono::seconds(1));
  log::Info().Msg("Worker stopped gracefully");
  pool->Close();
  loop.Exit(0);
}
