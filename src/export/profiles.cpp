// Export profiles, their columns and code maps, and the exchange document.
#include <array>
#include <cstdio>

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "export/export_rows.h"
#include "export/service.h"
#include "export/support.h"
#include "export/validate.h"

namespace kestrelon::exports {

namespace {

// The column lists are held as std::string so the statements below can be built by concatenation
// during static initialisation. Within one file that initialisation runs in order of definition,
// so these three must stay above every string that uses them.
const std::string kProfileCols(kProfileColumns);
const std::string kColumnCols(kColumnColumns);
const std::string kCodeMapCols(kCodeMapColumns);

// LoadProfile appends " FOR SHARE" to this text, so it has to end at the WHERE clause, with no
// ORDER BY or semicolon after it.
const std::string kSelectProfile = "SELECT " + kProfileCols + " FROM export_profiles ep WHERE ep.id = $1::uuid";
// Ties in column_order fall back to id, so columns that share an order still come back in a stable
// sequence.
const std::string kSelectColumns = "SELECT " + kColumnCols +
                                   " FROM export_profile_columns c WHERE c.export_profile_id = $1::uuid"
                                   " ORDER BY c.column_order, c.id";
// Maps come back grouped by map type, then by internal code. The id only breaks ties.
const std::string kSelectCodeMaps = "SELECT " + kCodeMapCols +
                                    " FROM export_code_maps m WHERE m.export_profile_id = $1::uuid"
                                    " ORDER BY m.map_type, m.internal_code, m.id";
// Only active profiles are listed. Sorting is_default DESC puts the default profile first.
const std::string kListActive = "SELECT " + kProfileCols +
                                " FROM export_profiles ep WHERE ep.is_active ORDER BY ep.is_default DESC, ep.name, ep.id";
// Inactive profiles are included here. After the profile's own columns come four extra columns:
// the column count, the code map count, the batch count and the newest batch time, in that order.
// ScanSummary reads them by this position. The max is NULL for a profile with no batches.
const std::string kListSummaries = "SELECT " + kProfileCols + R"sql(,
       (SELECT count(*) FROM export_profile_columns c WHERE c.export_profile_id = ep.id),
       (SELECT count(*) FROM export_code_maps m WHERE m.export_profile_id = ep.id),
       (SELECT count(*) FROM export_batches b WHERE b.export_profile_id = ep.id),
       (SELECT max(b.created_at) FROM export_batches b WHERE b.export_profile_id = ep.id)
  FROM export_profiles ep
 ORDER BY ep.is_default DESC, ep.is_active DESC, ep.name, ep.id)sql";

// $1 name, $2 description, $3 target system, $4..$13 the settings, $14 default.
const std::string kInsertProfile = R"sql(
INSERT INTO export_profiles AS ep (name, description, target_system, version, granularity, delimiter, quote_char,
                                   line_ending, encoding, include_header, include_footer, date_format, time_format,
                                   duration_format, is_active, is_default)
VALUES ($1, NULLIF($2, ''), NULLIF($3, ''), 1, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, true, $14)
RETURNING )sql" + kProfileCols;

// $1 id, then as the insert, $15 active, $16 default.
const std::string kUpdateProfile = R"sql(
UPDATE export_profiles AS ep
   SET name = $2, description = NULLIF($3, ''), target_system = NULLIF($4, ''), granularity = $5, delimiter = $6,
       quote_char = $7, line_ending = $8, encoding = $9, include_header = $10, include_footer = $11,
       date_format = $12, time_format = $13, duration_format = $14, is_active = $15, is_default = $16,
       version = ep.version + 1, updated_at = now()
 WHERE ep.id = $1::uuid
RETURNING )sql" + kProfileCols;

// CreateProfile runs this in the same transaction before inserting a new default, so the new row
// ends up as the only flagged one in that transaction's view.
constexpr std::string_view kClearDefaults = "UPDATE export_profiles SET is_default = false WHERE is_default";
// The profile being updated is left out. Its own flag is then set by $16 of the update.
constexpr std::string_view kClearOtherDefaults =
    "UPDATE export_profiles SET is_default = false WHERE is_default AND id <> $1::uuid";
// This is an exact, whole-name match. ImportProfileJSON uses it to decide whether to add the
// "(Imported …)" suffix.
constexpr std::string_view kNameTaken = "SELECT EXISTS (SELECT 1 FROM export_profiles WHERE name = $1)";

// The row lock of a profile that deletion takes; whether batches refer to it.
constexpr std::string_view kLockProfileForDelete = R"sql(
SELECT EXISTS (SELECT 1 FROM export_batches b WHERE b.export_profile_id = ep.id)
  FROM export_profiles ep WHERE ep.id = $1::uuid FOR UPDATE)sql";
// The default flag is cleared as well, so a deactivated profile is never left marked as the
// default.
constexpr std::string_view kDeactivateProfile =
    "UPDATE export_profiles SET is_active = false, is_default = false, updated_at = now() WHERE id = $1::uuid";
// DeleteProfile uses this only when no batch refers to the profile.
constexpr std::string_view kDeleteProfile = "DELETE FROM export_profiles WHERE id = $1::uuid";

// Every change of a column or code map raises its profile's version; the
// update also takes the profile row's lock before the column or map is
// touched, the same order as deletion's cascade.
constexpr std::string_view kRaiseVersion =
    "UPDATE export_profiles SET version = version + 1, updated_at = now() WHERE id = $1::uuid RETURNING id";

// Returns one past the highest order, or 1 when the profile has no columns. For example, orders 1,
// 2 and 5 give 6.
constexpr std::string_view kNextColumnOrder =
    "SELECT COALESCE(max(column_order), 0) + 1 FROM export_profile_columns WHERE export_profile_id = $1::uuid";
// An empty constant, format pattern or default value is stored as NULL. padding_width is stored as
// given.
const std::string kInsertColumn = R"sql(
INSERT INTO export_profile_columns AS c (export_profile_id, column_order, header_label, source_field, constant_value,
                                         format_pattern, padding_width, default_value)
VALUES ($1::uuid, $2, $3, $4, NULLIF($5, ''), NULLIF($6, ''), $7, NULLIF($8, ''))
RETURNING )sql" + kColumnCols;
// The row must match both the column id and its owning profile. Otherwise no row is returned and
// the caller reports not found.
const std::string kUpdateColumn = R"sql(
UPDATE export_profile_columns AS c
   SET column_order = $3, header_label = $4, source_field = $5, constant_value = NULLIF($6, ''),
       format_pattern = NULLIF($7, ''), padding_width = $8, default_value = NULLIF($9, '')
 WHERE c.id = $1::uuid AND c.export_profile_id = $2::uuid
RETURNING )sql" + kColumnCols;
// RETURNING id lets the caller tell an actual deletion from a miss, by checking whether the result
// is empty.
constexpr std::string_view kDeleteColumn =
    "DELETE FROM export_profile_columns WHERE id = $1::uuid AND export_profile_id = $2::uuid RETURNING id";
// The owning profile id comes back as text, so it can be passed straight on as a parameter to the
// later statements.
constexpr std::string_view kProfileOfColumn =
    "SELECT export_profile_id::text FROM export_profile_columns WHERE id = $1::uuid";

// Adding a map for an existing (profile, map type, internal code) overwrites its export code. The
// existing row is returned, with its original id.
const std::string kUpsertCodeMap = R"sql(
INSERT INTO export_code_maps AS m (export_profile_id, map_type, internal_code, export_code)
VALUES ($1::uuid, $2, $3, $4)
ON CONFLICT (export_profile_id, map_type, internal_code) DO UPDATE SET export_code = EXCLUDED.export_code
RETURNING )sql" + kCodeMapCols;
// The import uses this statement. When the document repeats a (map type, internal code) pair, the
// first entry is kept and later ones are skipped without error.
constexpr std::string_view kInsertCodeMapOnce = R"sql(
INSERT INTO export_code_maps (export_profile_id, map_type, internal_code, export_code)
VALUES ($1::uuid, $2, $3, $4)
ON CONFLICT (export_profile_id, map_type, internal_code) DO NOTHING)sql";
// Only export_code can change here. The map type and internal code of a map are fixed once it is
// created.
const std::string kUpdateCodeMap = "UPDATE export_code_maps AS m SET export_code = $3"
                                   " WHERE m.id = $1::uuid AND m.export_profile_id = $2::uuid RETURNING " +
                                   kCodeMapCols;
// Like kDeleteColumn, an empty result means nothing matched the id and owner pair.
constexpr std::string_view kDeleteCodeMap =
    "DELETE FROM export_code_maps WHERE id = $1::uuid AND export_profile_id = $2::uuid RETURNING id";
// This is the code map counterpart of kProfileOfColumn, and OwnerOf uses it the same way.
constexpr std::string_view kProfileOfCodeMap =
    "SELECT export_profile_id::text FROM export_code_maps WHERE id = $1::uuid";

// These are named row readers that can be passed to db::ScanAll, ScanFirst and ScanOne. ScanText
// reads the first field of the row as text.
models::ExportProfile ScanProfileRow(const pqxx::row& r) { return ScanProfile(r); }
models::ExportProfileColumn ScanColumnRow(const pqxx::row& r) { return ScanColumn(r); }
models::ExportCodeMap ScanCodeMapRow(const pqxx::row& r) { return ScanCodeMap(r); }
std::string ScanText(const pqxx::row& r) { return r[0].c_str(); }

// Reads the four trailing columns of kListSummaries by their offset from kProfileColumnCount. Any
// change to that query's column order has to be matched here. A NULL newest batch time becomes an
// empty optional.
ProfileSummary ScanSummary(const pqxx::row& r) {
  ProfileSummary s;
  s.Profile = ScanProfile(r);
  s.ColumnCount = r[kProfileColumnCount].as<int>();
  s.CodeMapCount = r[kProfileColumnCount + 1].as<int>();
  s.BatchCount = r[kProfileColumnCount + 2].as<int>();
  s.LastExportAt = db::GetOptTime(r[kProfileColumnCount + 3]);
  return s;
}

// Both texts trimmed; the first that is empty answers its sentence.
Status NormaliseColumn(models::ExportProfileColumn& c) {
  // The trimmed values replace the originals, so the trimmed text is what gets validated and
  // stored. A label made only of spaces counts as empty.
  c.HeaderLabel = std::string(TrimSpace(c.HeaderLabel));
  c.SourceField = std::string(TrimSpace(c.SourceField));
  if (c.HeaderLabel.empty()) return PlainError("header_label is required");
  if (c.SourceField.empty()) return PlainError("source_field is required");
  // validateColumn sees the column only after both required texts have passed the emptiness
  // checks.
  return validateColumn(c);
}

// Trims the name in place. A name made only of whitespace is rejected before any database work.
Status NormaliseName(models::ExportProfile& p) {
  p.Name = std::string(TrimSpace(p.Name));
  if (p.Name.empty()) return PlainError("profile name is required");
  return {};
}

// The profile id a column or code map belongs to; ErrNotFound when there is
// no such row.
Result<std::string> OwnerOf(db::Tx& tx, std::string_view sql, std::string_view id) {
  // A malformed id is reported as not found, the same as an id that has no row.
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail(ErrNotFound());
  // ScanFirst gives a database error, a missing row, or the row. Only a missing row maps to
  // ErrNotFound.
  auto owner = db::ScanFirst(tx, sql, ScanText, *canonical);
  if (!owner) return Fail(owner.error());
  if (!*owner) return Fail(ErrNotFound());
  return std::move(**owner);
}

Status RaiseVersion(db::Tx& tx, std::string_view profileID) {
  // The UPDATE returns no row when the profile does not exist. Callers that insert rely on this to
  // report not found before they touch any column or map.
  auto r = tx.Exec(kRaiseVersion, std::string(profileID));
  if (!r) return Fail(r.error());
  if (r->empty()) return Fail(ErrNotFound());
  return {};
}

// "Mar 07 14:05".
std::string ImportStamp(Instant now, const Zone& zone) {
  // Indexed by month minus one, since year_month_day months run from 1 to 12.
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const LocalTime local = zone.ToLocal(now);
  // Flooring to whole days gives local midnight. The distance from midnight, floored to minutes,
  // is the time of day with seconds dropped, so 14:05:59 prints as 14:05.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::minutes>(local - day)};
  // The output is at most twelve characters, such as "Mar 07 14:05", so 32 bytes leaves room to
  // spare.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %02d:%02d", kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

}  // namespace

// --- reading ------------------------------------------------------------------

Result<models::ExportProfile> LoadProfile(db::Tx& tx, std::string_view id, ProfileParts parts, RowLock lock) {
  // Checked before any query, so a malformed id costs no round trip and reports not found.
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail(ErrNotFound());
  // With kShare, the profile row is locked against concurrent updates and deletes until the
  // caller's transaction ends. The columns and maps read after it take no lock of their own.
  const std::string sql = kSelectProfile + (lock == RowLock::kShare ? " FOR SHARE" : "");
  auto profile = db::ScanFirst(tx, sql, ScanProfileRow, *canonical);
  if (!profile) return Fail("read export profile: ", profile.error());
  if (!*profile) return Fail(ErrNotFound());
  // Columns are always loaded. Code maps are loaded only when kWithCodeMaps is asked for.
  auto columns = db::ScanAll(tx, kSelectColumns, ScanColumnRow, *canonical);
  if (!columns) return Fail("read export column: ", columns.error());
  (*profile)->Columns = std::move(*columns);
  if (parts == ProfileParts::kWithCodeMaps) {
    auto maps = db::ScanAll(tx, kSelectCodeMaps, ScanCodeMapRow, *canonical);
    if (!maps) return Fail("read code map: ", maps.error());
    (*profile)->CodeMaps = std::move(*maps);
  }
  return std::move(**profile);
}

// Runs on the pool directly, without a transaction, and returns active profiles only, without
// their columns or maps.
Result<std::vector<models::ExportProfile>> Service::ListProfiles() const {
  auto list = db::ScanAll(*pool_, kListActive, ScanProfileRow);
  if (!list) return Fail("read export profile: ", list.error());
  return list;
}

// Unlike ListProfiles, this covers inactive profiles too, each with its counts and newest batch
// time.
Result<std::vector<ProfileSummary>> Service::ListProfileSummaries() const {
  auto list = db::ScanAll(*pool_, kListSummaries, ScanSummary);
  if (!list) return Fail("read export profile: ", list.error());
  return list;
}

Result<models::ExportProfile> Service::GetProfileByID(std::string_view id) const {
  // Repeatable read makes the profile and its columns come from one snapshot. This path loads no
  // code maps.
  auto tx = pool_->Begin(db::Isolation::kRepeatableRead);
  if (!tx) return Fail("read export profile: ", tx.error());
  return LoadProfile(*tx, id, ProfileParts::kColumns, RowLock::kNone);
}

Result<models::ExportProfile> Service::GetProfileDetail(std::string_view id) const {
  // The same as GetProfileByID, but with code maps. ExportProfileJSON builds on this.
  auto tx = pool_->Begin(db::Isolation::kRepeatableRead);
  if (!tx) return Fail("read export profile: ", tx.error());
  return LoadProfile(*tx, id, ProfileParts::kWithCodeMaps, RowLock::kNone);
}

// --- profiles -------------------------------------------------------------------

Result<models::ExportProfile> Service::CreateProfile(const Actor& actor, models::ExportProfile p) const {
  if (auto ok = NormaliseName(p); !ok) return Fail(ok.error());
  // The default time format is filled in before validation, so validateProfile sees "HH:mm".
  // UpdateProfile applies no such default.
  if (p.TimeFormat.empty()) p.TimeFormat = "HH:mm";
  if (auto ok = validateProfile(p); !ok) return Fail(ok.error());
  constexpr std::string_view kPrefix = "create export profile: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // Clearing the other defaults and inserting the new profile share one transaction, so neither is
  // committed without the other.
  if (p.IsDefault) {
    if (auto r = tx->Exec(kClearDefaults); !r) return Fail(kPrefix, r.error());
  }
  // The SQL fixes version at 1 and is_active at true, so the p.IsActive from the request is not
  // used on create.
  auto created = db::ScanOne(*tx, kInsertProfile, ScanProfileRow, p.Name, p.Description, p.TargetSystem,
                             p.Granularity, p.Delimiter, p.QuoteChar, p.LineEnding, p.Encoding, p.IncludeHeader,
                             p.IncludeFooter, p.DateFormat, p.TimeFormat, p.DurationFormat, p.IsDefault);
  if (!created) return Fail(kPrefix, created.error());
  auto ev = MakeEvent(actor, "export_profile.create", "export_profile", created->ID);
  ev.NewValues = models::ToJson(*created);
  // The profile is returned only after AuditAndCommit succeeds. A failure there returns the error
  // instead.
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return created;
}

Result<models::ExportProfile> Service::UpdateProfile(const Actor& actor, std::string_view id,
                                                     models::ExportProfile p) const {
  // All validation happens before the id is parsed. A request with both a bad body and a bad id
  // reports the validation error.
  if (auto ok = NormaliseName(p); !ok) return Fail(ok.error());
  if (auto ok = validateProfile(p); !ok) return Fail(ok.error());
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail(ErrNotFound());
  constexpr std::string_view kPrefix = "update export profile: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (p.IsDefault) {
    if (auto r = tx->Exec(kClearOtherDefaults, *canonical); !r) return Fail(kPrefix, r.error());
  }
  // The version increment and updated_at come from the SQL, not from p.
  auto stored = db::ScanFirst(*tx, kUpdateProfile, ScanProfileRow, *canonical, p.Name, p.Description, p.TargetSystem,
                              p.Granularity, p.Delimiter, p.QuoteChar, p.LineEnding, p.Encoding, p.IncludeHeader,
                              p.IncludeFooter, p.DateFormat, p.TimeFormat, p.DurationFormat, p.IsActive, p.IsDefault);
  if (!stored) return Fail(kPrefix, stored.error());
  // No row means no profile has this id. The return comes before AuditAndCommit, so the defaults
  // cleared above are never committed.
  if (!*stored) return Fail(ErrNotFound());
  auto ev = MakeEvent(actor, "export_profile.update", "export_profile", (*stored)->ID);
  ev.NewValues = models::ToJson(**stored);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return std::move(**stored);
}

Status Service::DeleteProfile(const Actor& actor, std::string_view id) const {
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail(ErrNotFound());
  constexpr std::string_view kPrefix = "delete export profile: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // The query yields one row per existing profile and locks it FOR UPDATE. The row's value says
  // whether any batch refers to the profile.
  auto hasBatches = db::ScanFirst(
      *tx, kLockProfileForDelete, [](const pqxx::row& r) { return r[0].as<bool>(); }, *canonical);
  if (!hasBatches) return Fail(kPrefix, hasBatches.error());
  // No row means the profile does not exist, as opposed to existing with no batches.
  if (!*hasBatches) return Fail(ErrNotFound());
  // A profile that batches were made with stays, inactive, for their sake.
  auto r = tx->Exec(**hasBatches ? kDeactivateProfile : kDeleteProfile, *canonical);
  if (!r) return Fail(kPrefix, r.error());
  // The same event type is logged whether the profile was deleted or only deactivated, and no old
  // or new values are attached.
  auto ev = MakeEvent(actor, "export_profile.delete", "export_profile", *canonical);
  return AuditAndCommit(*tx, ev, kPrefix);
}

// --- columns ----------------------------------------------------------------------

Result<models::ExportProfileColumn> Service::AddColumn(const Actor& actor, models::ExportProfileColumn c) const {
  if (auto ok = NormaliseColumn(c); !ok) return Fail(ok.error());
  // The profile comes from the column's ExportProfileID in the request body.
  auto profileID = ParseUUID(c.ExportProfileID);
  if (!profileID) return Fail(ErrNotFound());
  constexpr std::string_view kPrefix = "add column: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // Raising the version first confirms the profile exists and takes its row lock. Concurrent
  // additions to the same profile therefore wait here before working out the next order.
  if (auto ok = RaiseVersion(*tx, *profileID); !ok) return Fail(kPrefix, ok.error());
  // An order of 0 means append after the last column. Any other order is used as given.
  if (c.ColumnOrder == 0) {
    auto next = db::ScanOne(*tx, kNextColumnOrder, [](const pqxx::row& r) { return r[0].as<int>(); }, *profileID);
    if (!next) return Fail(kPrefix, next.error());
    c.ColumnOrder = *next;
  }
  auto added = db::ScanOne(*tx, kInsertColumn, ScanColumnRow, *profileID, c.ColumnOrder, c.HeaderLabel,
                           c.SourceField, c.ConstantValue, c.FormatPattern, c.PaddingWidth, c.DefaultValue);
  if (!added) return Fail(kPrefix, added.error());
  auto ev = MakeEvent(actor, "export_profile.column.add", "export_profile_column", added->ID);
  ev.NewValues = models::ToJson(*added);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return added;
}

Result<models::ExportProfileColumn> Service::UpdateColumn(const Actor& actor, std::string_view columnID,
                                                          models::ExportProfileColumn c) const {
  if (auto ok = NormaliseColumn(c); !ok) return Fail(ok.error());
  constexpr std::string_view kPrefix = "update column: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // The owner comes from the stored column row. The body's ExportProfileID plays no part in an
  // update.
  auto owner = OwnerOf(*tx, kProfileOfColumn, columnID);
  if (!owner) return Fail(kPrefix, owner.error());
  if (auto ok = RaiseVersion(*tx, *owner); !ok) return Fail(kPrefix, ok.error());
  // OwnerOf has already parsed columnID successfully, so this ParseUUID result has a value.
  auto stored = db::ScanFirst(*tx, kUpdateColumn, ScanColumnRow, *ParseUUID(columnID), *owner, c.ColumnOrder,
                              c.HeaderLabel, c.SourceField, c.ConstantValue, c.FormatPattern, c.PaddingWidth,
                              c.DefaultValue);
  if (!stored) return Fail(kPrefix, stored.error());
  // No row means the column no longer matches its owner by the time of the update.
  if (!*stored) return Fail(ErrNotFound());
  auto ev = MakeEvent(actor, "export_profile.column.update", "export_profile_column", (*stored)->ID);
  ev.NewValues = models::ToJson(**stored);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return std::move(**stored);
}

Status Service::DeleteColumn(const Actor& actor, std::string_view columnID) const {
  constexpr std::string_view kPrefix = "delete column: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  auto owner = OwnerOf(*tx, kProfileOfColumn, columnID);
  if (!owner) return Fail(kPrefix, owner.error());
  // The version is raised before the delete. Every failure after it returns before commit, so
  // nothing here is committed then.
  if (auto ok = RaiseVersion(*tx, *owner); !ok) return Fail(kPrefix, ok.error());
  const std::string id = *ParseUUID(columnID);
  auto r = tx->Exec(kDeleteColumn, id, *owner);
  if (!r) return Fail(kPrefix, r.error());
  if (r->empty()) return Fail(ErrNotFound());
  return AuditAndCommit(*tx, MakeEvent(actor, "export_profile.column.delete", "export_profile_column", id), kPrefix);
}

// --- code maps --------------------------------------------------------------------

Result<models::ExportCodeMap> Service::AddCodeMap(const Actor& actor, models::ExportCodeMap m) const {
  // All three texts are trimmed in place before the check, so any one of them being empty or only
  // spaces gives the combined message.
  m.MapType = std::string(TrimSpace(m.MapType));
  m.InternalCode = std::string(TrimSpace(m.InternalCode));
  m.ExportCode = std::string(TrimSpace(m.ExportCode));
  if (m.MapType.empty() || m.InternalCode.empty() || m.ExportCode.empty()) {
    return PlainError("map_type, internal_code, and export_code are required");
  }
  if (auto ok = validateCodeMap(m); !ok) return Fail(ok.error());
  auto profileID = ParseUUID(m.ExportProfileID);
  if (!profileID) return Fail(ErrNotFound());
  constexpr std::string_view kPrefix = "add code map: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (auto ok = RaiseVersion(*tx, *profileID); !ok) return Fail(kPrefix, ok.error());
  // Because of the upsert, the "add" event is also logged when an existing map's export code was
  // overwritten. Its ID is then the existing map's id.
  auto stored = db::ScanOne(*tx, kUpsertCodeMap, ScanCodeMapRow, *profileID, m.MapType, m.InternalCode, m.ExportCode);
  if (!stored) return Fail(kPrefix, stored.error());
  auto ev = MakeEvent(actor, "export_profile.codemap.add", "export_code_map", stored->ID);
  ev.NewValues = models::ToJson(*stored);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return stored;
}

Result<models::ExportCodeMap> Service::UpdateCodeMap(const Actor& actor, std::string_view mapID,
                                                     models::ExportCodeMap m) const {
  // Only the trimmed export code is taken from the body. The other fields of m are ignored.
  const std::string exportCode(TrimSpace(m.ExportCode));
  if (exportCode.empty()) return PlainError("export_code is required");
  constexpr std::string_view kPrefix = "update code map: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // As with columns, the owner comes from the stored map row, not from the request.
  auto owner = OwnerOf(*tx, kProfileOfCodeMap, mapID);
  if (!owner) return Fail(kPrefix, owner.error());
  if (auto ok = RaiseVersion(*tx, *owner); !ok) return Fail(kPrefix, ok.error());
  auto stored = db::ScanFirst(*tx, kUpdateCodeMap, ScanCodeMapRow, *ParseUUID(mapID), *owner, exportCode);
  if (!stored) return Fail(kPrefix, stored.error());
  if (!*stored) return Fail(ErrNotFound());
  auto ev = MakeEvent(actor, "export_profile.codemap.update", "export_code_map", (*stored)->ID);
  ev.NewValues = models::ToJson(**stored);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return std::move(**stored);
}

Status Service::DeleteCodeMap(const Actor& actor, std::string_view mapID) const {
  constexpr std::string_view kPrefix = "delete code map: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // This follows the same order as DeleteColumn: owner lookup, version raise, then delete matched
  // on both ids.
  auto owner = OwnerOf(*tx, kProfileOfCodeMap, mapID);
  if (!owner) return Fail(kPrefix, owner.error());
  if (auto ok = RaiseVersion(*tx, *owner); !ok) return Fail(kPrefix, ok.error());
  const std::string id = *ParseUUID(mapID);
  auto r = tx->Exec(kDeleteCodeMap, id, *owner);
  if (!r) return Fail(kPrefix, r.error());
  if (r->empty()) return Fail(ErrNotFound());
  return AuditAndCommit(*tx, MakeEvent(actor, "export_profile.codemap.delete", "export_code_map", id), kPrefix);
}

// --- exchange document -------------------------------------------------------------

Result<ProfileExportJSON> Service::ExportProfileJSON(std::string_view id) const {
  // The detail read loads both columns and code maps, so the document carries both lists.
  auto p = GetProfileDetail(id);
  if (!p) return Fail(p.error());
  ProfileExportJSON doc;
  // The lists are copied before the profile is moved into the document, since a moved-from
  // profile's lists are left unspecified.
  doc.Columns = p->Columns;
  doc.CodeMaps = p->CodeMaps;
  doc.Profile = std::move(*p);
  return doc;
}

Result<models::ExportProfile> Service::ImportProfileJSON(const Actor& actor, ProfileExportJSON doc) const {
  // The document's ID, version and flags are not used for the insert. The SQL sets version and
  // active, and the default flag is passed as false.
  models::ExportProfile p = std::move(doc.Profile);
  if (auto ok = NormaliseName(p); !ok) return Fail(ok.error());
  if (auto ok = validateProfile(p); !ok) return Fail(ok.error());
  auto tx = pool_->Begin();
  if (!tx) return Fail("insert profile: ", tx.error());
  // The name check runs inside the import's transaction, before the insert.
  auto taken = db::ScanOne(*tx, kNameTaken, [](const pqxx::row& r) { return r[0].as<bool>(); }, p.Name);
  if (!taken) return Fail("insert profile: ", taken.error());
  // A taken name gets the local time stamp appended, so "Weekly" becomes "Weekly (Imported Mar 07
  // 14:05)".
  if (*taken) p.Name += " (Imported " + ImportStamp(now_(), zone_) + ")";
  auto stored = db::ScanOne(*tx, kInsertProfile, ScanProfileRow, p.Name, p.Description, p.TargetSystem,
                            p.Granularity, p.Delimiter, p.QuoteChar, p.LineEnding, p.Encoding, p.IncludeHeader,
                            p.IncludeFooter, p.DateFormat, p.TimeFormat, p.DurationFormat, false);
  if (!stored) return Fail("insert profile: ", stored.error());
  // Document columns are validated but not trimmed. Their ColumnOrder is stored as given,
  // including 0, because no next-order lookup happens on import.
  for (const auto& c : doc.Columns) {
    // Any invalid column or map returns before AuditAndCommit, so the new profile and everything
    // inserted with it stay uncommitted.
    if (auto ok = validateColumn(c); !ok) return Fail(ok.error());
    auto r = tx->Exec(kInsertColumn, stored->ID, c.ColumnOrder, c.HeaderLabel, c.SourceField, c.ConstantValue,
                      c.FormatPattern, c.PaddingWidth, c.DefaultValue);
    if (!r) return Fail("insert column: ", r.error());
  }
  // Duplicate map keys in the document go through kInsertCodeMapOnce, so the first occurrence of
  // each key wins.
  for (const auto& m : doc.CodeMaps) {
    if (auto ok = validateCodeMap(m); !ok) return Fail(ok.error());
    auto r = tx->Exec(kInsertCodeMapOnce, stored->ID, m.MapType, m.InternalCode, m.ExportCode);
    if (!r) return Fail("insert code map: ", r.error());
  }
  auto ev = MakeEvent(actor, "export_profile.import", "export_profile", stored->ID);
  ev.NewValues = models::ToJson(*stored);
  if (auto ok = AuditAndCommit(*tx, ev, "insert profile: "); !ok) return Fail(ok.error());
  // The document's profile as built, with what the database gave it.
  p.ID = stored->ID;
  // These values repeat what the insert itself stored, so the caller sees the row's state without
  // a re-read.
  p.Version = 1;
  p.IsActive = true;
  p.IsDefault = false;
  p.CreatedAt = stored->CreatedAt;
  p.UpdatedAt = stored->UpdatedAt;
  // The returned profile keeps the column and map lists held by the document's profile object. The
  // top-level lists inserted above are not copied into it.
  return p;
}

}  // namespace kestrelon::exports
