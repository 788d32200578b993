// Export batches: the run that writes a payroll file, the batch list and the
// file a download sends.
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "export/export_rows.h"
#include "export/files.h"
#include "export/format.h"
#include "export/render.h"
#include "export/service.h"
#include "export/support.h"
#include "export/validate.h"
#include "log/log.h"
#include "period/period_row.h"

namespace kestrelon::exports {

namespace {

// One row per employee and work date among the facts locked by the period, ordered by employee
// code and then by date.
const std::string kDayFacts = "SELECT " + std::string(kFactColumns) +
                              " FROM period_attendance_facts f WHERE f.locked_by_period_id = $1::uuid"
                              " ORDER BY f.employee_code, f.work_date";
// One grouped row per employee; these columns must fit the same layout ScanFact reads for day
// rows.
const std::string kSummaryFacts = "SELECT " + std::string(kSummaryFactColumns) +
                                  " FROM period_attendance_facts f WHERE f.locked_by_period_id = $1::uuid"
                                  " GROUP BY f.employee_code, f.full_name, f.department_code"
                                  " ORDER BY f.employee_code";

// Gives 1 for a period's first batch, otherwise the highest version plus one. Two runs only get
// distinct numbers because the period row lock serialises them.
constexpr std::string_view kNextBatchVersion =
    "SELECT COALESCE(max(batch_version), 0) + 1 FROM export_batches WHERE period_id = $1::uuid";
// Runs before the insert, so after it the new batch is the period's only 'current' row.
constexpr std::string_view kSupersede =
    "UPDATE export_batches SET status = 'superseded' "
    "WHERE period_id = $1::uuid AND status IN ('current', 'superseded_pending')";
const std::string kInsertBatch = R"sql(
INSERT INTO export_batches AS b (period_id, export_profile_id, profile_version, batch_version, filename, row_count,
                                 sha256_checksum, stored_file_path, manifest_json, status, created_by)
VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8, $9::jsonb, 'current', $10::uuid)
RETURNING )sql" + std::string(kBatchColumns);
constexpr std::string_view kMarkExported =
    "UPDATE periods SET status = 'exported', updated_at = now() WHERE id = $1::uuid";

// $1 the profile id or null, $2 the limit.
const std::string kListBatches = "SELECT " + std::string(kBatchItemColumns) + R"sql(
  FROM export_batches b
  JOIN periods p ON p.id = b.period_id
  JOIN export_profiles ep ON ep.id = b.export_profile_id
  LEFT JOIN users u ON u.id = b.created_by
 WHERE ($1::uuid IS NULL OR b.export_profile_id = $1::uuid)
 ORDER BY b.created_at DESC, b.batch_version DESC, b.id
 LIMIT $2)sql";

// Column 0 is the filename and column 1 the stored path; BatchFile's lambda swaps them into
// BatchDownload's path-first order.
constexpr std::string_view kSelectBatchFile =
    "SELECT filename, stored_file_path FROM export_batches WHERE id = $1::uuid";

// "summary" selects the grouped query; any other granularity gets day rows.
Result<std::vector<Fact>> ReadFacts(db::Tx& tx, const std::string& periodID, std::string_view granularity) {
  auto rows = tx.Exec(granularity == "summary" ? kSummaryFacts : kDayFacts, periodID);
  if (!rows) return Fail("failed to query export facts: ", rows.error());
  auto facts = db::ScanRows(*rows, [](const pqxx::row& r) { return ScanFact(r); });
  if (!facts) return Fail("failed to read export row: ", facts.error());
  return facts;
}

}  // namespace

// An empty directory falls back to kDefaultExportDir. Failing to create or check the directory is
// only logged: construction still succeeds, and later runs are expected to fail.
Service::Service(std::shared_ptr<db::Pool> pool, std::string exportDir, Zone zone, TimeSource now)
    : pool_(std::move(pool)),
      dir_(exportDir.empty() ? std::string(kDefaultExportDir) : std::move(exportDir)),
      zone_(std::move(zone)),
      now_(std::move(now)) {
  if (auto ok = createExportDir(dir_); !ok) {
    log::Error().Err(ok.error()).Str("dir", dir_).Msg("cannot create export directory");
  } else if (auto safe = checkExportDir(dir_); !safe) {
    log::Error().Err(safe.error()).Str("dir", dir_).Msg("export directory refused: exports will fail");
  }
}

// Everything from the profile read to the period update runs in one transaction. The saved file is
// kept only when that transaction commits.
Result<models::ExportBatch> Service::RunExportBatch(const Actor& actor, std::string_view periodID,
                                                    std::string_view profileID) const {
  auto tx = pool_->Begin();
  if (!tx) return Fail("failed to start export: ", tx.error());

  // The profile row is read under a share lock, together with its code maps, so it stays unchanged
  // until the commit.
  auto profile = LoadProfile(*tx, profileID, ProfileParts::kWithCodeMaps, RowLock::kShare);
  if (!profile) return Fail("export profile not found: ", profile.error());
  if (!profile->IsActive) return PlainError("export profile is inactive");
  if (auto ok = validateProfile(*profile); !ok) return Fail(ok.error());
  if (profile->Columns.empty()) return PlainError("export profile has no columns");
  for (const auto& c : profile->Columns) {
    if (auto ok = validateColumn(c); !ok) return Fail(ok.error());
  }
  const CodeMapTable maps = buildCodeMapTable(profile->CodeMaps);

  // A malformed period id is answered like a missing row, before any lock is taken.
  const std::optional<std::string> pid = ParseUUID(periodID);
  if (!pid) return Fail("period not found: ", Error::NoRows());
  // The period's row lock, held from before the facts are read to the
  // commit: runs of one period take turns, each sees the batches of the one
  // before and gets the next version, and a reopen of the period waits for a
  // run in flight instead of racing it.
  auto head = period::LockPeriodRow(*tx, *pid);
  if (!head) return Fail("period not found: ", head.error());
  // An already exported period may be exported again; that produces a new version.
  if (head->Status != "locked" && head->Status != "exported") {
    return PlainError("period must be locked before exporting");
  }

  auto facts = ReadFacts(*tx, *pid, profile->Granularity);
  if (!facts) return Fail(facts.error());
  auto file = renderFile(*profile, *facts, maps);
  if (!file) return Fail(file.error());
  // The checksum covers exactly the bytes that are saved and recorded.
  const std::string checksum = Sha256Hex(file->bytes);

  auto version = db::ScanOne(*tx, kNextBatchVersion, [](const pqxx::row& r) { return r[0].as<int>(); }, *pid);
  if (!version) return Fail("failed to read batch version: ", version.error());

  // The version is part of the filename, so each run of a period writes a different file.
  const std::string filename = batchFileName(head->Name, *pid, *version);
  // From here on the file is removed again (if it is still ours) unless the
  // batch commits.
  auto saved = saveExportFile(dir_, filename, file->bytes);
  if (!saved) return Fail("failed to save export file: ", saved.error());

  const Manifest manifest{*pid, head->Name, profile->ID, profile->Version, *version, file->rowCount, checksum};
  const std::string manifestText = ToJson(manifest).dump();
  if (auto r = tx->Exec(kSupersede, *pid); !r) return Fail("failed to supersede old batches: ", r.error());
  auto batch = db::ScanOne(*tx, kInsertBatch, [](const pqxx::row& r) { return ScanBatch(r); }, *pid, profile->ID,
                           profile->Version, *version, filename, file->rowCount, checksum, saved->path(),
                           manifestText, actor.ID);
  if (!batch) return Fail("failed to insert export batch: ", batch.error());
  if (auto r = tx->Exec(kMarkExported, *pid); !r) return Fail("failed to update period: ", r.error());
  auto ev = MakeEvent(actor, "export.run", "export_batch", batch->ID);
  ev.NewValues = ToJson(manifest);
  if (auto ok = AuditAndCommit(*tx, ev, "failed to commit export batch: "); !ok) return Fail(ok.error());
  // Runs only after a successful commit; on any earlier return the saved file is removed again.
  saved->Keep();
  // The returned batch carries the exact manifest text that was written.
  batch->ManifestJSON = manifestText;
  return batch;
}

Result<std::vector<BatchItem>> Service::ListBatches(const std::optional<std::string>& profileID, int limit) const {
  // Out-of-range limits fall back to 200: 0 or 501 both become 200, while 500 is kept.
  if (limit <= 0 || limit > 500) limit = 200;
  auto list = db::ScanAll(*pool_, kListBatches, [](const pqxx::row& r) { return ScanBatchItem(r); }, profileID, limit);
  if (!list) return Fail("read export batch: ", list.error());
  return list;
}

Result<BatchDownload> Service::BatchFile(const Actor& actor, std::string_view batchID) const {
  auto id = ParseUUID(batchID);
  // A malformed batch id is ErrNotFound without a query.
  if (!id) return Fail(ErrNotFound());
  auto row = db::ScanFirst(
      *pool_, kSelectBatchFile,
      [](const pqxx::row& r) { return BatchDownload{r[1].c_str(), r[0].c_str()}; }, *id);
  if (!row) return Fail("read export batch: ", row.error());
  if (!*row) return Fail(ErrNotFound());
  // The stored path is accepted only once it resolves against the export directory; otherwise its
  // error is returned and no download is recorded.
  auto path = resolveExportFile(dir_, (*row)->Path);
  if (!path) return Fail(path.error());
  // The download is recorded on its own; a failure to record it does not
  // stop it.
  (void)audit::LogPool(*pool_, MakeEvent(actor, "export.download", "export_batch", *id));
  return BatchDownload{std::move(*path), std::move((*row)->Filename)};
}

}  // namespace kestrelon::exports
