/*
 * Inserts single rows for database tests through MustExec, so any SQL error aborts the run, and
 * returns each new row's id as text, or as an integer for raw punches. Columns a test does not
 * vary are filled with fixed values in the SQL itself, such as the hire date, employment type or
 * shift allowances, so callers pass only what matters to them. A raw punch also gets its pending
 * state row in a second insert. A roster day is upserted, so publishing the same employee and date
 * again replaces the earlier assignment.
 */
#include "support/seed.h"

namespace kestrelon::testing {

void ResetTables(db::Pool& pool, std::initializer_list<std::string_view> tables) {
  // Joins the names with ", ", putting the separator before every name but the first; {"a", "b"}
  // becomes "TRUNCATE a, b CASCADE".
  std::string list;
  for (auto t : tables) {
    if (!list.empty()) list += ", ";
    list += t;
  }
  MustExec(pool, "TRUNCATE " + list + " CASCADE");
}

// The id is cast to text in the SQL, and [0][0] is the single cell RETURNING yields.
std::string InsertUser(db::Pool& pool, const UserRow& u) {
  return MustExec(pool,
                  "INSERT INTO users (username, password_hash, full_name, role, status, first_login) "
                  "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id::text",
                  u.username, u.password_hash, u.full_name.empty() ? u.username : u.full_name, u.role, u.status,
                  u.first_login)[0][0]
      .c_str();
}

std::string InsertDepartment(db::Pool& pool, const std::string& code) {
  // $1 fills both code and name, so the department's name is its code.
  return MustExec(pool, "INSERT INTO departments (code, name) VALUES ($1, $1) RETURNING id::text", code)[0][0].c_str();
}

std::string InsertEmployee(db::Pool& pool, const std::string& department_id, const std::string& code,
                           std::optional<std::string> termination_date) {
  // The code is used as the employee code and as the last name; the first name is always 'Test'
  // and the status is always 'active'.
  return MustExec(pool,
                  "INSERT INTO employees (employee_code, first_name, last_name, department_id, employment_type, "
                  "hire_date, termination_date, status) VALUES ($1, 'Test', $1, $2, 'full_time', '2020-01-01', $3, "
                  "'active') RETURNING id::text",
                  code, department_id, termination_date)[0][0]
      .c_str();
}

// Only name, port and device code are set; the IP address and the active flag keep DeviceRow's
// defaults.
std::string InsertDevice(db::Pool& pool, const char* name, int port, int device_code) {
  DeviceRow d;
  d.name = name;
  d.port = port;
  d.device_code = device_code;
  return InsertDevice(pool, d);
}

std::string InsertDevice(db::Pool& pool, const DeviceRow& d) {
  return MustExec(
             pool,
             "INSERT INTO devices (name, ip_address, tcp_port, device_code, is_active) VALUES ($1, $2, $3, $4, $5) "
             "RETURNING id::text",
             d.name, d.ip, d.port, d.device_code, d.active)[0][0]
      .c_str();
}

int64_t InsertRawPunch(db::Pool& pool, const std::string& device_id, const std::string& user_code, Instant at,
                       int punch_type) {
  // raw_hash is SHA-256 in hex, computed in SQL, of device, user code, RFC 3339 time and punch
  // type joined with '/'. Two punches that agree on all four get the same hash.
  const std::string hash = device_id + "/" + user_code + "/" + FormatRFC3339(at) + "/" + std::to_string(punch_type);
  auto id = MustExec(pool,
                     "INSERT INTO clock_raw_punches (device_id, clock_user_code, record_time, punch_type, punch_state, "
                     "work_type, raw_hash) VALUES ($1, $2, $3, $4, 0, 0, encode(sha256($5::bytea), 'hex')) "
                     "RETURNING id",
                     device_id, user_code, FormatRFC3339(at), punch_type, hash)[0][0]
                .as<int64_t>();
  // Needs the id returned by the first insert, so the two inserts must run in this order.
  MustExec(pool, "INSERT INTO clock_raw_punch_state (raw_punch_id, compilation_status) VALUES ($1, 'pending')", id);
  return id;
}

std::string InsertMapping(db::Pool& pool, const std::string& user_code, const std::string& employee_id,
                          std::optional<std::string> device_id, const std::string& valid_from,
                          std::optional<std::string> valid_to) {
  return MustExec(pool,
                  "INSERT INTO device_user_mappings (device_id, clock_user_code, employee_id, valid_from, valid_to) "
                  "VALUES ($1, $2, $3, $4, $5) RETURNING id::text",
                  device_id, user_code, employee_id, valid_from, valid_to)[0][0]
      .c_str();
}

std::string InsertShift(db::Pool& pool, const std::string& code, const std::string& start, const std::string& end,
                        int unpaid_break, int grace) {
  // crosses_midnight is computed in SQL as end <= start: 22:00 to 06:00 gives true, 09:00 to 17:00
  // gives false, and equal times give true. grace fills both grace columns, and expected_work_mins
  // is 480 whatever the times.
  return MustExec(pool,
                  "INSERT INTO shift_templates (code, name, shift_type, start_time, end_time, crosses_midnight, "
                  "unpaid_break_mins, grace_in_mins, grace_out_mins, early_in_allowance_mins, "
                  "late_out_allowance_mins, expected_work_mins) VALUES ($1, $1, 'day', $2::time, $3::time, "
                  "$3::time <= $2::time, $4, $5, $5, 120, 240, 480) RETURNING id::text",
                  code, start, end, unpaid_break, grace)[0][0]
      .c_str();
}

std::string PublishRoster(db::Pool& pool, const std::string& employee_id, const std::string& work_date,
                          std::optional<std::string> shift_id, bool day_off) {
  // On a repeated (employee_id, work_date) the shift, the day-off flag and published_at are
  // overwritten, and the existing row's id is returned.
  return MustExec(pool,
                  "INSERT INTO roster_assignments (employee_id, work_date, shift_template_id, is_day_off, "
                  "published_at) VALUES ($1, $2, $3, $4, now()) "
                  "ON CONFLICT (employee_id, work_date) DO UPDATE SET shift_template_id = EXCLUDED.shift_template_id, "
                  "is_day_off = EXCLUDED.is_day_off, published_at = now() RETURNING id::text",
                  employee_id, work_date, shift_id, day_off)[0][0]
      .c_str();
}

}  // namespace kestrelon::testing
