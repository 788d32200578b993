// replay: reloads the raw punch journal into the database; punches already
// stored are skipped, so it is always safe to run again.
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "cli/flags.h"
#include "clock/store.h"
#include "common/text.h"
#include "config/config.h"
#include "db/connect.h"
#include "journal/replay.h"
#include "log/log.h"

using namespace kestrelon;

int main(int argc, char** argv) {
  std::string since_text;
  cli::FlagSet flags(argc > 0 ? argv[0] : "replay");
  // The default cutoff is the Unix epoch, so by default the whole journal is replayed.
  flags.String("since", &since_text, "1970-01-01T00:00:00Z", "inclusive received-at cutoff (RFC3339)");
  cli::ParseOrExit(flags, argc, argv);
  const auto since = ParseRFC3339(since_text);
  if (!since) {
    log::Fatal()
        .Err(Error::Plain("parsing time " + Quote(since_text) + " as RFC 3339: want a date, a time and a zone"))
        .Msg("invalid cutoff");
  }

  const config::Config cfg = config::Load();
  // Replay has nothing to read without a journal directory, so it is fatal in every environment.
  if (cfg.JournalDir.empty()) log::Fatal().Msg("JOURNAL_DIR is required");
  auto zone = Zone::Load(cfg.SiteTimezone);
  if (!zone) log::Fatal().Err(zone.error()).Msg("invalid site timezone");

  // One deadline covers connecting and the whole replay.
  constexpr std::chrono::minutes kDeadline{30};
  // The deadline is fixed once. Connect gets the time left, rounded up to whole seconds, and
  // Replay gets the same deadline, so time spent connecting comes out of the replay's thirty
  // minutes.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto pool = db::Connect(std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()),
                          cfg.DatabaseURL);
  if (!pool) log::Fatal().Err(pool.error()).Msg("database connection");

  const clock::Service svc(*pool, *zone);
  const auto result = journal::Replay(svc, cfg.JournalDir, *since, deadline);
  if (result.error) {
    // The count inserted before the failure is still logged; a rerun skips those punches.
    log::Fatal().Err(*result.error).Int("inserted", result.inserted).Msg("journal replay failed; retry is safe");
  }
  // Only punches that were not already stored are counted.
  std::printf("Replayed journal: %" PRId64 " new raw punches; worker will compile them.\n", result.inserted);
  std::fflush(stdout);
  (*pool)->Close();
  return 0;
}
