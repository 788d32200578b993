// Rows the export tests build on: users, pay periods, attendance days, and
// the lock and reopen of a period by the period service.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/periods.h"
#include "models/users.h"
#include "period/service.h"
#include "support/seed.h"

namespace kestrelon::exports::testing {

using kestrelon::testing::MustExec;

inline std::string InsertUser(db::Pool& pool, const std::string& username) {
  return MustExec(pool,
                  "INSERT INTO users (username, password_hash, full_name, role, first_login) "
                  "VALUES ($1, 'x', $1, 'admin', false) RETURNING id::text",
                  username)[0][0]
      .c_str();
}

inline std::string InsertPeriod(db::Pool& pool, const std::string& name, const std::string& start,
                                const std::string& end, const std::string& status = "approved") {
  return MustExec(pool,
                  "INSERT INTO periods (name, start_date, end_date, status) VALUES ($1, $2, $3, $4) "
                  "RETURNING id::text",
                  name, start, end, status)[0][0]
      .c_str();
}

// An attendance day as the worker leaves it.
struct DaySpec {
  std::string employee;
  std::string date;
  std::string status = "present";
  int worked = 480, rounded = 480, brk = 30, late = 0, earlyOut = 0;
  bool absent = false;
  std::optional<std::string> shift{};
  std::optional<std::string> absenceCode{};
};

inline std::string InsertDay(db::Pool& pool, const DaySpec& d) {
  return MustExec(pool,
                  "INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes, "
                  "rounded_worked_minutes, break_minutes, late_minutes, early_out_minutes, is_absent, "
                  "shift_template_id, absence_code_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
                  "RETURNING id::text",
                  d.employee, d.date, d.status, d.worked, d.rounded, d.brk, d.late, d.earlyOut, d.absent, d.shift,
                  d.absenceCode)[0][0]
      .c_str();
}

// The period service over a pool the caller owns.
inline period::Service Periods(db::Pool& pool) {
  return period::Service(std::shared_ptr<db::Pool>(std::shared_ptr<db::Pool>(), &pool), Zone::UTC());
}

// An administrator as the period service records it.
inline models::Actor Admin(db::Pool& pool, const std::string& id) {
  const auto r = MustExec(pool, "SELECT username FROM users WHERE id = $1", id);
  return models::Actor{id, r.empty() ? "" : r[0][0].c_str(), "admin"};
}

// The period's lock, by the period service: the period "locked", and every
// attendance day of its range not locked yet locked by it. The period must be
// "approved".
inline void LockPeriod(db::Pool& pool, const std::string& period, const std::string& by) {
  auto ok = Periods(pool).LockPeriod(Admin(pool, by), period);
  ASSERT_TRUE(ok) << ok.error().text();
}

// The period's reopen, by the period service: back to "approved", its days
// unlocked and queued, its current batches waiting for a new export.
inline void ReopenPeriod(db::Pool& pool, const std::string& period, const std::string& by) {
  auto ok = Periods(pool).ReopenPeriod(Admin(pool, by), "a late correction", period);
  ASSERT_TRUE(ok) << ok.error().text();
}

inline models::ExportCodeMap CodeMap(const std::string& profile, const std::string& type, const std::string& internal,
                                    const std::string& exported) {
  models::ExportCodeMap m;
  m.ExportProfileID = profile;
  m.MapType = type;
  m.InternalCode = internal;
  m.ExportCode = exported;
  return m;
}

inline models::ExportProfileColumn Column(const std::string& profile, const std::string& label,
                                          const std::string& source) {
  models::ExportProfileColumn c;
  c.ExportProfileID = profile;
  c.HeaderLabel = label;
  c.SourceField = source;
  return c;
}

inline std::string Scalar(db::Pool& pool, const std::string& sql, const std::string& arg = "") {
  auto r = arg.empty() ? MustExec(pool, sql) : MustExec(pool, sql, arg);
  if (r.empty() || r[0][0].is_null()) return "";
  return r[0][0].c_str();
}

}  // namespace kestrelon::exports::testing
