// poller: polls the site's time clocks, journals their punches and stores
// them in the raw punch ledger before the clocks may forget them.
#include <chrono>
#include <memory>
#include <stop_token>

#include "clock/store.h"
#include "clockpoller/poller.h"
#include "config/config.h"
#include "daemon/runner.h"
#include "journal/journal.h"
#include "log/log.h"
#include "service/frame.h"

using namespace kestrelon;

int main() {
  service::BlockStopSignals();
  log::SetTimeFormat(log::TimeFormat::kUnixSeconds);
  log::Info().Msg("Starting Brindlemar Kestrelon Anviz Clock Poller");
  const config::Config cfg = config::Load();
  auto pool = service::ConnectOrDie(cfg);
  const Zone zone = service::LoadZoneOrDie(cfg);

  std::shared_ptr<journal::Writer> writer;
  if (cfg.JournalEnabled()) {
    writer = std::make_shared<journal::Writer>(cfg.JournalDir);
  } else if (cfg.IsProduction()) {
    log::Fatal().Msg("JOURNAL_DIR must be set in production: punches must be journaled before clocks are acknowledged");
  } else {
    log::Warn().Msg("JOURNAL_DIR not set: raw punch journal disabled (development only)");
  }

  auto poller = std::make_shared<clockpoller::Poller>(pool, clock::Service(pool, zone), writer, cfg.PollIntervalSec);
  daemon::Runner loop([poller](std::stop_token stop) { poller->Start(stop); });

  service::WaitForStopSignal();
  log::Info().Msg("Shutting down clock poller...");
  // One second of grace for a running cycle; then the pool is closed whether
  // or not it has finished.
  loop.Stop(std::chrono::seconds(1));
  log::Info().Msg("Poller stopped gracefully");
  pool->Close();
  loop.Exit(0);
}
