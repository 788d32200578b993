// Reading the audit trail back: the filtered listing (newest first), its
// count, one event with every member, and the facets the browser filters by.
#include "db/scan.h"
#include "report/service.h"

namespace kestrelon::report {

namespace {

// $1 action, $2 entity type, $3 actor (each ignored when empty), $4 search
// pattern (NULL: no search), $5 and $6 the time bounds (NULL: open).
constexpr std::string_view kAuditWhere = R"sql(
WHERE ($1 = '' OR action = $1)
  AND ($2 = '' OR entity_type = $2)
  AND ($3 = '' OR actor_username = $3)
  AND ($4::text IS NULL OR action ILIKE $4 OR entity_id ILIKE $4 OR actor_username ILIKE $4
       OR COALESCE(reason, '') ILIKE $4)
  AND ($5::timestamptz IS NULL OR created_at >= $5::timestamptz)
  AND ($6::timestamptz IS NULL OR created_at < $6::timestamptz))sql";

// The shared WHERE text is spliced in, so the list and the count apply the same filter with the
// same parameters $1 to $6; only the list adds $7 and $8.
const std::string kListAudit = R"sql(
SELECT id, actor_username, action, entity_type, entity_id, COALESCE(reason, ''), COALESCE(request_id, ''),
       COALESCE(ip_address, ''), created_at
FROM audit_events)sql" + std::string(kAuditWhere) +
                               R"sql(
ORDER BY id DESC
LIMIT $7 OFFSET $8)sql";

// Takes only the six filter parameters, so the count ignores paging and gives the total number of
// matching events.
const std::string kCountAudit = "SELECT count(*) FROM audit_events" + std::string(kAuditWhere);

constexpr std::string_view kGetAudit = R"sql(
SELECT id, actor_id::text, actor_username, action, entity_type, entity_id, COALESCE(previous_values::text, ''),
       COALESCE(new_values::text, ''), COALESCE(reason, ''), COALESCE(request_id, ''), COALESCE(ip_address, ''),
       created_at
FROM audit_events WHERE id = $1)sql";

// Each facet as a JSON array text, in one round trip.
constexpr std::string_view kFacets = R"sql(
SELECT
  (SELECT COALESCE(json_agg(v ORDER BY v), '[]') FROM
     (SELECT DISTINCT action AS v FROM audit_events ORDER BY 1 LIMIT 500) s)::text,
  (SELECT COALESCE(json_agg(v ORDER BY v), '[]') FROM
     (SELECT DISTINCT entity_type AS v FROM audit_events ORDER BY 1 LIMIT 500) s)::text,
  (SELECT COALESCE(json_agg(v ORDER BY v), '[]') FROM
     (SELECT DISTINCT actor_username AS v FROM audit_events ORDER BY 1 LIMIT 500) s)::text)sql";

// A limit at or below zero, or above 1000, is replaced by 200 rather than clamped: a limit of 5000
// lists 200 rows.
constexpr int64_t kDefaultLimit = 200;
constexpr int64_t kMaxLimit = 1000;
// FacetValues keeps at most this many values per facet, matching the LIMIT 500 in kFacets.
constexpr size_t kMaxFacetValues = 500;

// The search text as an ILIKE pattern that matches it as a plain substring:
// its own %, _ and backslash are escaped.
std::optional<std::string> SearchPattern(const std::string& search) {
  // An empty search gives a NULL parameter, which switches the search condition off.
  if (search.empty()) return std::nullopt;
  std::string p = "%";
  for (char ch : search) {
    // Backslash is ILIKE's default escape character, so the search 50%_off becomes the pattern
    // %50\%\_off%.
    if (ch == '%' || ch == '_' || ch == '\\') p += '\\';
    p += ch;
  }
  return p + "%";
}

// The columns follow kListAudit's select list. ActorID, PreviousValues and NewValues stay unset
// because the listing does not select them.
models::AuditEvent ScanListed(const pqxx::row& r) {
  models::AuditEvent e;
  e.ID = r[0].as<int64_t>();
  e.ActorUsername = r[1].c_str();
  e.Action = r[2].c_str();
  e.EntityType = r[3].c_str();
  e.EntityID = r[4].c_str();
  e.Reason = r[5].c_str();
  e.RequestID = r[6].c_str();
  e.IPAddress = r[7].c_str();
  e.CreatedAt = db::GetTime(r[8]);
  return e;
}

// Reads kGetAudit's twelve columns. Only actor_id is read as optional; the other nullable texts
// already arrive as empty strings through COALESCE.
models::AuditEvent ScanFull(const pqxx::row& r) {
  models::AuditEvent e;
  e.ID = r[0].as<int64_t>();
  e.ActorID = db::GetOptStr(r[1]);
  e.ActorUsername = r[2].c_str();
  e.Action = r[3].c_str();
  e.EntityType = r[4].c_str();
  e.EntityID = r[5].c_str();
  e.PreviousValues = r[6].c_str();
  e.NewValues = r[7].c_str();
  e.Reason = r[8].c_str();
  e.RequestID = r[9].c_str();
  e.IPAddress = r[10].c_str();
  e.CreatedAt = db::GetTime(r[11]);
  return e;
}

// Any element that is not a string fails the whole facet list rather than being skipped. Values
// past kMaxFacetValues are dropped without an error.
Result<std::vector<std::string>> FacetValues(const pqxx::field& f) {
  auto j = ParseJson(f.c_str());
  if (!j || !j->is_array()) return PlainError("facet values are not a JSON array");
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) return PlainError("facet value is not a text");
    if (out.size() < kMaxFacetValues) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::vector<models::AuditEvent>> Service::ListAuditEvents(const AuditFilter& f) const {
  // Limit 0 or 1500 lists 200 rows, Limit 50 lists 50, and a negative offset starts at the first
  // row.
  const int64_t limit = (f.Limit <= 0 || f.Limit > kMaxLimit) ? kDefaultLimit : f.Limit;
  const int64_t offset = f.Offset < 0 ? 0 : f.Offset;
  // The search pattern and the time bounds may be NULL, which the WHERE text treats as no
  // condition.
  auto rows = pool_->Exec(kListAudit, f.Action, f.EntityType, f.Actor, SearchPattern(f.Search),
                          db::TimeParam(f.From), db::TimeParam(f.To), limit, offset);
  if (!rows) return Fail("failed to list audit events: ", rows.error());
  auto events = db::ScanRows(*rows, ScanListed);
  if (!events) return Fail("read audit event: ", events.error());
  return events;
}

Result<int64_t> Service::CountAuditEvents(const AuditFilter& f) const {
  auto n = db::ScanOne(
      *pool_, kCountAudit, [](const pqxx::row& r) { return r[0].as<int64_t>(); }, f.Action, f.EntityType, f.Actor,
      SearchPattern(f.Search), db::TimeParam(f.From), db::TimeParam(f.To));
  if (!n) return Fail("failed to count audit events: ", n.error());
  return *n;
}

Result<std::optional<models::AuditEvent>> Service::GetAuditEvent(int64_t id) const {
  // The optional is empty when no event has this id; the handler turns that into 404.
  auto e = db::ScanFirst(*pool_, kGetAudit, ScanFull, id);
  if (!e) return Fail("failed to read audit event: ", e.error());
  return e;
}

Result<AuditFacets> Service::GetAuditFacets() const {
  auto row = pool_->Exec(kFacets);
  if (!row) return Fail("failed to read audit facets: ", row.error());
  AuditFacets facets;
  // The pointers map the three result columns, in select order, onto the facet lists, so the loop
  // fills each list from its own column.
  std::vector<std::string>* columns[] = {&facets.Actions, &facets.EntityTypes, &facets.Actors};
  for (int index = 0; index < 3; ++index) {
    auto values = FacetValues((*row)[0][index]);
    if (!values) return Fail("failed to read audit facets: ", values.error());
    *columns[index] = std::move(*values);
  }
  return facets;
}

}  // namespace kestrelon::report
