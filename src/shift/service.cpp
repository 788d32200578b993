/*
 * Implements the shift service's reads and audited writes for shift templates, holidays and
 * absence codes. Ids pass through ReadOne, which answers ErrNotFound for an id that does not parse
 * and gives later statements the canonical form. A write first normalises or validates its input
 * and looks up the existing row through the pool when it needs one. It then opens a transaction,
 * runs its statement, gets the stored row back through RETURNING or a re-read in that transaction,
 * writes an audit event in the same transaction and commits. Deactivating a template also locks
 * the row and checks future roster assignments before it writes.
 */
#include "shift/service.h"

#include "audit/audit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "db/scan.h"
#include "shift/template_row.h"
#include "shift/validate.h"

namespace kestrelon::shift {

namespace {

// --- shift templates --------------------------------------------------------

const std::string kSelectTemplate =
    "SELECT " + std::string(kShiftTemplateColumns) + " FROM shift_templates st WHERE st.id = $1::uuid";
// $1: include inactive templates.
const std::string kListTemplates = "SELECT " + std::string(kShiftTemplateColumns) +
                                   " FROM shift_templates st WHERE ($1 OR st.is_active) ORDER BY st.name, st.id";

// Every new template starts at version 1 and active. $14 is valid_from, which CreateTemplate fills
// with today in the site zone. RETURNING hands back the generated id, that date and the creation
// time, so no second read is needed.
constexpr std::string_view kInsertTemplate = R"sql(
INSERT INTO shift_templates (code, name, shift_type, version, start_time, end_time, crosses_midnight,
                             unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins,
                             late_out_allowance_mins, expected_work_mins, color, is_active, valid_from, segments)
VALUES ($1, $2, $3, 1, $4::time, $5::time, $6, $7, $8, $9, $10, $11, $12, $13, true, $14::date, $15::jsonb)
RETURNING id::text, valid_from, created_at)sql";

// Leaves is_active, valid_from and created_at as they are, and the database raises version itself:
// two updates of a version 1 template leave version 3.
constexpr std::string_view kUpdateTemplate = R"sql(
UPDATE shift_templates
SET code = $2, name = $3, shift_type = $4, start_time = $5::time, end_time = $6::time, crosses_midnight = $7,
    unpaid_break_mins = $8, grace_in_mins = $9, grace_out_mins = $10, early_in_allowance_mins = $11,
    late_out_allowance_mins = $12, expected_work_mins = $13, color = $14, segments = $15::jsonb,
    version = version + 1
WHERE id = $1::uuid)sql";

// The row lock that serialises state changes of one template with each other
// and with roster writes, which lock the template they name FOR SHARE.
constexpr std::string_view kLockTemplateActive = "SELECT is_active FROM shift_templates WHERE id = $1::uuid FOR UPDATE";

// $1: template id, $2: today in the site zone. A published snapshot names its
// template as text.
constexpr std::string_view kTemplateInUse = R"sql(
SELECT EXISTS (
  SELECT 1 FROM roster_assignments ra
  WHERE ra.work_date >= $2::date
    AND (ra.shift_template_id = $1::uuid OR ra.published_values ->> 'shift_template_id' = $1::text)))sql";

// Only the flag changes; the row and its version stay, and lists that ask for inactive rows still
// return it.
constexpr std::string_view kSetTemplateActive = "UPDATE shift_templates SET is_active = $2 WHERE id = $1::uuid";

// --- holidays ---------------------------------------------------------------

const std::string kSelectHoliday = "SELECT " + std::string(kHolidayColumns) + " FROM holidays h WHERE h.id = $1::uuid";
// Lists every holiday, past and future; the id as the last sort key keeps the order stable when
// date and name are equal.
const std::string kListHolidays =
    "SELECT " + std::string(kHolidayColumns) + " FROM holidays h ORDER BY h.date, h.name, h.id";
// Holidays carry no active flag: they are inserted as given and removed outright by
// kDeleteHoliday.
constexpr std::string_view kInsertHoliday =
    "INSERT INTO holidays (date, name, is_observed) VALUES ($1::date, $2, $3) RETURNING id::text, created_at";
constexpr std::string_view kUpdateHoliday =
    "UPDATE holidays SET date = $2::date, name = $3, is_observed = $4 WHERE id = $1::uuid";
// A hard delete; DeleteHoliday reads the row first so that the audit event keeps what was removed.
constexpr std::string_view kDeleteHoliday = "DELETE FROM holidays WHERE id = $1::uuid";

// --- absence codes ----------------------------------------------------------

const std::string kSelectAbsenceCode =
    "SELECT " + std::string(kAbsenceCodeColumns) + " FROM absence_codes ac WHERE ac.id = $1::uuid";
// $1: include inactive codes.
const std::string kListAbsenceCodes = "SELECT " + std::string(kAbsenceCodeColumns) +
                                      " FROM absence_codes ac WHERE ($1 OR ac.is_active) ORDER BY ac.name, ac.id";
// New codes are always active. The code and export code arrive already trimmed and upper-cased by
// NormaliseAbsenceCode.
constexpr std::string_view kInsertAbsenceCode = R"sql(
INSERT INTO absence_codes (code, name, expected_to_attend, export_code, is_active)
VALUES ($1, $2, $3, $4, true) RETURNING id::text, created_at)sql";
// Leaves is_active and created_at untouched; the flag changes only through kSetAbsenceCodeActive.
constexpr std::string_view kUpdateAbsenceCode =
    "UPDATE absence_codes SET code = $2, name = $3, expected_to_attend = $4, export_code = $5 WHERE id = $1::uuid";
constexpr std::string_view kSetAbsenceCodeActive = "UPDATE absence_codes SET is_active = $2 WHERE id = $1::uuid";

// --- readers ----------------------------------------------------------------

// One row by id from the pool or an open transaction; no row is ErrNotFound.
template <class Source, class Scan>
auto ReadOne(Source& src, const std::string& sql, Scan scan, std::string_view id, std::string_view what)
    -> Result<db::Scanned<Scan>> {
  // An id that does not parse as a UUID can name no row, so it is answered as not found instead of
  // being sent to PostgreSQL, whose ::uuid cast would fail with a different error.
  auto canonical = ParseUUID(id);
  if (!canonical) return Fail(ErrNotFound());
  // The outer result is the query outcome and the inner optional is the row. A database error is
  // therefore wrapped with what was being read, while an empty result becomes ErrNotFound.
  auto row = db::ScanFirst(src, sql, scan, *canonical);
  if (!row) return Fail("failed to read " + std::string(what) + ": ", row.error());
  if (!*row) return Fail(ErrNotFound());
  return std::move(**row);
}

// The three readers bind ReadOne to a select and a scanner. Source is the pool for lookups made
// before a write, and the open transaction for re-reads that must see that transaction's own
// uncommitted change.
template <class Source>
Result<models::ShiftTemplate> scanTemplate(Source& src, std::string_view id) {
  return ReadOne(src, kSelectTemplate, [](const pqxx::row& r) { return ScanShiftTemplate(r); }, id, "shift template");
}

template <class Source>
Result<models::Holiday> scanHoliday(Source& src, std::string_view id) {
  return ReadOne(src, kSelectHoliday, [](const pqxx::row& r) { return ScanHoliday(r); }, id, "holiday");
}

template <class Source>
Result<models::AbsenceCode> scanAbsenceCode(Source& src, std::string_view id) {
  return ReadOne(src, kSelectAbsenceCode, [](const pqxx::row& r) { return ScanAbsenceCode(r); }, id, "absence code");
}

// --- audit ------------------------------------------------------------------

audit::Event MakeEvent(const Actor& actor, std::string action, std::string entityType, std::string entityID) {
  audit::Event ev;
  // An actor without an id leaves ActorID unset; the username is still recorded.
  if (!actor.ID.empty()) ev.ActorID = actor.ID;
  ev.ActorUsername = actor.Username;
  ev.Action = std::move(action);
  ev.EntityType = std::move(entityType);
  ev.EntityID = std::move(entityID);
  return ev;
}

// Writes the event and commits; the audit failure or the commit failure rolls
// the whole change back.
Status AuditAndCommit(db::Tx& tx, const audit::Event& ev, std::string_view prefix) {
  // The audit row goes into the same transaction as the change. A failed audit write therefore
  // returns before Commit is reached, and a change never commits without its event.
  if (auto ok = audit::LogTx(tx, ev); !ok) return Fail("audit: ", ok.error());
  if (auto ok = tx.Commit(); !ok) return Fail(prefix, ok.error());
  return {};
}

// The previous and new values of a status change hold only this flag, for example {"is_active":
// false}.
Json ActiveValue(bool active) { return Json{{"is_active", active}}; }

// The segments travel as one JSON array text, which the statements cast to jsonb.
std::string SegmentsJson(const models::ShiftTemplate& t) { return models::ToJsonList(t.Segments).dump(); }

// --- validation of holidays and absence codes --------------------------------

Status NormaliseHoliday(models::Holiday& h) {
  // Trimming runs before the emptiness check, so a name of only spaces is refused.
  h.Name = std::string(TrimSpace(h.Name));
  if (h.Name.empty()) return PlainError("holiday name is required");
  if (h.Date == models::kZeroDate) return PlainError("holiday date is required");
  return {};
}

Status NormaliseAbsenceCode(models::AbsenceCode& a) {
  // The code and export code are stored trimmed and upper-cased, so " ab " becomes "AB"; the name
  // keeps its case and is only trimmed.
  a.Code = ToUpper(TrimSpace(a.Code));
  if (a.Code.empty()) return PlainError("absence code is required");
  a.Name = std::string(TrimSpace(a.Name));
  if (a.Name.empty()) return PlainError("absence name is required");
  a.ExportCode = ToUpper(TrimSpace(a.ExportCode));
  if (a.ExportCode.empty()) return PlainError("export code is required");
  return {};
}

}  // namespace

// Built once on first use and returned by reference, so each not-found failure in this file
// carries the same sentinel.
const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}

const Error& ErrInUse() {
  // Returned only by SetTemplateActive, and only when it deactivates a template.
  static const Error e = Error::Sentinel("shift template is used by future roster assignments");
  return e;
}

// An empty TimeSource falls back to SystemNow, so now_ can always be called. Together with zone_,
// it decides today's date for valid_from and for the in-use check.
Service::Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now)
    : pool_(std::move(pool)), zone_(std::move(zone)), now_(now ? std::move(now) : TimeSource(SystemNow)) {}

// --- shift templates --------------------------------------------------------

Result<std::vector<models::ShiftTemplate>> Service::ListTemplates(Inactive inactive) const {
  // The bool is bound to $1: kInclude also returns inactive templates, and kExclude returns only
  // active ones.
  auto list = db::ScanAll(
      *pool_, kListTemplates, [](const pqxx::row& r) { return ScanShiftTemplate(r); }, inactive == Inactive::kInclude);
  if (!list) return Fail("failed to list shift templates: ", list.error());
  return list;
}

Result<models::ShiftTemplate> Service::CreateTemplate(const Actor& actor, models::ShiftTemplate t) const {
  // The order matters. Normalising trims and upper-cases the code, the defaults then fill an empty
  // type or colour and non-positive expected minutes, and only then is the template validated. An
  // empty type is therefore accepted on create as a day shift.
  if (auto ok = NormaliseTemplate(t); !ok) return Fail(ok.error());
  ApplyCreationDefaults(t);
  if (auto ok = ValidateTemplate(t); !ok) return Fail(ok.error());

  constexpr std::string_view kPrefix = "failed to create shift template: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // valid_from is bound to today's date in the site zone; any ValidFrom on the submitted template
  // is ignored.
  auto row = tx->ExecRow(kInsertTemplate, t.Code, t.Name, t.ShiftType, t.StartTime, t.EndTime, t.CrossesMidnight,
                         t.UnpaidBreakMins, t.GraceInMins, t.GraceOutMins, t.EarlyInAllowanceMins,
                         t.LateOutAllowanceMins, t.ExpectedWorkMins, t.Color, db::DateParam(zone_.DateOf(now_())),
                         SegmentsJson(t));
  if (!row) return Fail(kPrefix, row.error());
  // The returned fields are converted after the insert has run. A conversion error is reported
  // with the create prefix, and the transaction is never committed.
  try {
    t.ID = (*row)[0].c_str();
    t.ValidFrom = db::GetDate((*row)[1]);
    t.CreatedAt = db::GetTime((*row)[2]);
  } catch (...) {
    return Fail(kPrefix, db::CurrentError());
  }
  // These match the literals in kInsertTemplate, so the returned and audited template agrees with
  // the stored row without a re-read.
  t.Version = 1;
  t.IsActive = true;

  audit::Event ev = MakeEvent(actor, "shift_template.create", "shift_template", t.ID);
  ev.NewValues = models::ToJson(t);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return t;
}

Result<models::ShiftTemplate> Service::UpdateTemplate(const Actor& actor, std::string_view id,
                                                      models::ShiftTemplate t) const {
  // No creation defaults are applied, so an empty type fails as an invalid shift type. The lookup
  // runs before validation, so a missing id is reported as not found even when the template is
  // also invalid.
  if (auto ok = NormaliseTemplate(t); !ok) return Fail(ok.error());
  auto before = scanTemplate(*pool_, id);
  if (!before) return Fail(before.error());
  if (auto ok = ValidateTemplate(t); !ok) return Fail(ok.error());

  constexpr std::string_view kPrefix = "failed to update shift template: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // before->ID is the canonical id from the lookup, not the caller's text.
  if (auto ok = tx->Exec(kUpdateTemplate, before->ID, t.Code, t.Name, t.ShiftType, t.StartTime, t.EndTime,
                         t.CrossesMidnight, t.UnpaidBreakMins, t.GraceInMins, t.GraceOutMins, t.EarlyInAllowanceMins,
                         t.LateOutAllowanceMins, t.ExpectedWorkMins, t.Color, SegmentsJson(t));
      !ok) {
    return Fail(kPrefix, ok.error());
  }
  // Re-read inside the transaction, so the audit and the answer show the stored row, including the
  // version the database raised.
  auto after = scanTemplate(*tx, before->ID);
  if (!after) return Fail(kPrefix, after.error());

  audit::Event ev = MakeEvent(actor, "shift_template.update", "shift_template", before->ID);
  ev.PreviousValues = models::ToJson(*before);
  ev.NewValues = models::ToJson(*after);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return after;
}

Status Service::SetTemplateActive(const Actor& actor, bool active, std::string_view id) const {
  // Resolves the id outside the transaction, so that not found is reported early and the canonical
  // id is known. The state that matters is read again under the lock.
  auto current = scanTemplate(*pool_, id);
  if (!current) return Fail(current.error());

  constexpr std::string_view kPrefix = "failed to update shift template status: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // The FOR UPDATE lock lasts until the transaction ends, so no roster write that locks this
  // template FOR SHARE can commit between the in-use check and the flag change.
  auto locked = tx->Exec(kLockTemplateActive, current->ID);
  if (!locked) return Fail(kPrefix, locked.error());
  // The row was removed between the lookup and the lock.
  if (locked->empty()) return Fail(ErrNotFound());
  // The previous value comes from the locked row, not from the earlier read, so a status change
  // committed in between is audited as it stood.
  const bool wasActive = (*locked)[0][0].as<bool>();

  // Only deactivation is checked; activating always proceeds to the write.
  if (!active) {
    // Read after the lock is granted, so a roster write that held the
    // template before us is seen once it has committed.
    auto inUse = tx->ExecRow(kTemplateInUse, current->ID, db::DateParam(zone_.DateOf(now_())));
    if (!inUse) return Fail("failed to check future roster assignments: ", inUse.error());
    // Any assignment dated today or later refuses deactivation, including one dated today whose
    // shift has already ended.
    if ((*inUse)[0].as<bool>()) return Fail(ErrInUse());
  }
  // The flag is written even when it already holds the requested value, so a repeated call
  // succeeds and leaves another audit event.
  if (auto ok = tx->Exec(kSetTemplateActive, current->ID, active); !ok) return Fail(kPrefix, ok.error());

  audit::Event ev = MakeEvent(actor, "shift_template.set_active", "shift_template", current->ID);
  ev.PreviousValues = ActiveValue(wasActive);
  ev.NewValues = ActiveValue(active);
  return AuditAndCommit(*tx, ev, kPrefix);
}

// --- holidays ---------------------------------------------------------------

Result<std::vector<models::Holiday>> Service::ListHolidays() const {
  auto list = db::ScanAll(*pool_, kListHolidays, [](const pqxx::row& r) { return ScanHoliday(r); });
  if (!list) return Fail("failed to list holidays: ", list.error());
  return list;
}

Result<models::Holiday> Service::CreateHoliday(const Actor& actor, models::Holiday h) const {
  // Normalising is the only check here, so whether two holidays may share a date is left to the
  // table.
  if (auto ok = NormaliseHoliday(h); !ok) return Fail(ok.error());

  constexpr std::string_view kPrefix = "failed to create holiday: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  // The date is bound through DateParam and cast to date in the SQL.
  auto row = tx->ExecRow(kInsertHoliday, db::DateParam(h.Date), h.Name, h.IsObserved);
  if (!row) return Fail(kPrefix, row.error());
  try {
    h.ID = (*row)[0].c_str();
    h.CreatedAt = db::GetTime((*row)[1]);
  } catch (...) {
    return Fail(kPrefix, db::CurrentError());
  }

  audit::Event ev = MakeEvent(actor, "holiday.create", "holiday", h.ID);
  ev.NewValues = models::ToJson(h);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return h;
}

Result<models::Holiday> Service::UpdateHoliday(const Actor& actor, std::string_view id, models::Holiday h) const {
  if (auto ok = NormaliseHoliday(h); !ok) return Fail(ok.error());
  // Normalising first means an empty name or missing date is refused before the id is looked up.
  auto before = scanHoliday(*pool_, id);
  if (!before) return Fail(before.error());

  constexpr std::string_view kPrefix = "failed to update holiday: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (auto ok = tx->Exec(kUpdateHoliday, before->ID, db::DateParam(h.Date), h.Name, h.IsObserved); !ok) {
    return Fail(kPrefix, ok.error());
  }
  // Read back in the transaction, so the answer reflects what the table stored.
  auto after = scanHoliday(*tx, before->ID);
  if (!after) return Fail(kPrefix, after.error());

  audit::Event ev = MakeEvent(actor, "holiday.update", "holiday", before->ID);
  ev.PreviousValues = models::ToJson(*before);
  ev.NewValues = models::ToJson(*after);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return after;
}

// Reads the holiday first so the audit event keeps the deleted values; a missing or malformed id
// is ErrNotFound.
Status Service::DeleteHoliday(const Actor& actor, std::string_view id) const {
  auto before = scanHoliday(*pool_, id);
  if (!before) return Fail(before.error());

  constexpr std::string_view kPrefix = "failed to delete holiday: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (auto ok = tx->Exec(kDeleteHoliday, before->ID); !ok) return Fail(kPrefix, ok.error());

  audit::Event ev = MakeEvent(actor, "holiday.delete", "holiday", before->ID);
  ev.PreviousValues = models::ToJson(*before);
  return AuditAndCommit(*tx, ev, kPrefix);
}

// --- absence codes ----------------------------------------------------------

Result<std::vector<models::AbsenceCode>> Service::ListAbsenceCodes(Inactive inactive) const {
  auto list = db::ScanAll(
      *pool_, kListAbsenceCodes, [](const pqxx::row& r) { return ScanAbsenceCode(r); },
      inactive == Inactive::kInclude);
  if (!list) return Fail("failed to list absence codes: ", list.error());
  return list;
}

Result<models::AbsenceCode> Service::CreateAbsenceCode(const Actor& actor, models::AbsenceCode a) const {
  if (auto ok = NormaliseAbsenceCode(a); !ok) return Fail(ok.error());

  constexpr std::string_view kPrefix = "failed to create absence code: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  auto row = tx->ExecRow(kInsertAbsenceCode, a.Code, a.Name, a.ExpectedToAttend, a.ExportCode);
  if (!row) return Fail(kPrefix, row.error());
  try {
    a.ID = (*row)[0].c_str();
    a.CreatedAt = db::GetTime((*row)[1]);
  } catch (...) {
    return Fail(kPrefix, db::CurrentError());
  }
  // kInsertAbsenceCode stores the code as active, so the returned code matches the row without a
  // re-read.
  a.IsActive = true;

  audit::Event ev = MakeEvent(actor, "absence_code.create", "absence_code", a.ID);
  ev.NewValues = models::ToJson(a);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return a;
}

Result<models::AbsenceCode> Service::UpdateAbsenceCode(const Actor& actor, std::string_view id,
                                                       models::AbsenceCode a) const {
  if (auto ok = NormaliseAbsenceCode(a); !ok) return Fail(ok.error());
  auto before = scanAbsenceCode(*pool_, id);
  if (!before) return Fail(before.error());

  constexpr std::string_view kPrefix = "failed to update absence code: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (auto ok = tx->Exec(kUpdateAbsenceCode, before->ID, a.Code, a.Name, a.ExpectedToAttend, a.ExportCode); !ok) {
    return Fail(kPrefix, ok.error());
  }
  auto after = scanAbsenceCode(*tx, before->ID);
  if (!after) return Fail(kPrefix, after.error());

  audit::Event ev = MakeEvent(actor, "absence_code.update", "absence_code", before->ID);
  ev.PreviousValues = models::ToJson(*before);
  ev.NewValues = models::ToJson(*after);
  if (auto ok = AuditAndCommit(*tx, ev, kPrefix); !ok) return Fail(ok.error());
  return after;
}

// The audited previous value is the flag read before the transaction opened; no lock is taken on
// the row here.
Status Service::SetAbsenceCodeActive(const Actor& actor, bool active, std::string_view id) const {
  auto current = scanAbsenceCode(*pool_, id);
  if (!current) return Fail(current.error());

  constexpr std::string_view kPrefix = "failed to update absence code status: ";
  auto tx = pool_->Begin();
  if (!tx) return Fail(kPrefix, tx.error());
  if (auto ok = tx->Exec(kSetAbsenceCodeActive, current->ID, active); !ok) return Fail(kPrefix, ok.error());

  audit::Event ev = MakeEvent(actor, "absence_code.set_active", "absence_code", current->ID);
  ev.PreviousValues = ActiveValue(current->IsActive);
  ev.NewValues = ActiveValue(active);
  return AuditAndCommit(*tx, ev, kPrefix);
}

}  // namespace kestrelon::shift
