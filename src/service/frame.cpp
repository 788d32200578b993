/*
 * Sets up the frame that a long-running service starts with. It gives a signal set of SIGINT and
 * SIGTERM, which is first blocked and then taken by a synchronous wait. It also gives a database
 * pool and a site zone, and logs a fatal message when either cannot be obtained.
 */
#include "service/frame.h"

#include <signal.h>

#include "db/connect.h"
#include "log/log.h"

namespace kestrelon::service {

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set = StopSet();
  int sig = 0;
  // A nonzero result means sigwait took no signal, so the wait is simply retried.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::shared_ptr<db::Pool> ConnectOrDie(const config::Config& cfg) {
  auto pool = db::Connect(std::chrono::seconds(10), cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("Database connection failed");
  return *pool;
}

Zone LoadZoneOrDie(const config::Config& cfg) {
  auto zone = Zone::Load(cfg.SiteTimezone);
  if (!zone) log::Fatal().Err(zone.error()).Str("timezone", cfg.SiteTimezone).Msg("Invalid SITE_TIMEZONE");
  return *zone;
}

}  // namespace kestrelon::service
