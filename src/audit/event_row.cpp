/*
 * Fills a models::AuditEvent from one row whose columns, from index first on, follow
 * kAuditEventColumns.
 */
#include "audit/event_row.h"

#include "db/db.h"

namespace kestrelon::audit {

models::AuditEvent ScanAuditEvent(const pqxx::row& row, int first) {
  models::AuditEvent e;
  // These offsets mirror kAuditEventColumns one to one, so the two must change together; first
  // lets those columns follow others in a joined select.
  e.ID = row[first + 0].as<int64_t>();
  e.ActorID = db::GetOptStr(row[first + 1]);
  e.ActorUsername = row[first + 2].c_str();
  e.Action = row[first + 3].c_str();
  e.EntityType = row[first + 4].c_str();
  e.EntityID = row[first + 5].c_str();
  e.PreviousValues = row[first + 6].c_str();
  e.NewValues = row[first + 7].c_str();
  e.Reason = row[first + 8].c_str();
  e.RequestID = row[first + 9].c_str();
  e.IPAddress = row[first + 10].c_str();
  e.CreatedAt = db::GetTime(row[first + 11]);
  return e;
}

}  // namespace kestrelon::audit
