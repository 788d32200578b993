// Reading the audit trail back: the column list of audit_events and its
// scanner.
#pragma once

#include <pqxx/pqxx>
#include <string_view>

#include "models/users.h"

namespace kestrelon::audit {

// The columns ScanAuditEvent reads, for audit_events aliased "a"; absent
// texts read as empty, the stored values as their JSON text.
inline constexpr std::string_view kAuditEventColumns =
    "a.id, a.actor_id::text, a.actor_username, a.action, a.entity_type, a.entity_id, "
    "COALESCE(a.previous_values::text, ''), COALESCE(a.new_values::text, ''), COALESCE(a.reason, ''), "
    "COALESCE(a.request_id, ''), COALESCE(a.ip_address, ''), a.created_at";

models::AuditEvent ScanAuditEvent(const pqxx::row& row, int first = 0);

}  // namespace kestrelon::audit
