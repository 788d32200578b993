// Every advisory lock of the system, in one registry. A new lock gets its key
// (or key seed) here, next to the others, so that no two mechanisms share one
// by accident. Keys derived from text use the server's hash functions; a hash
// may meet another key by chance, which only makes two unrelated holders wait
// for each other, never lets two holders of one lock in together.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::db::locks {

// Per device, session level, held for a whole poll (poller program, the API's
// collect-on-demand and time synchronisation):
// pg_try_advisory_lock(hashtextextended(<device id>, kDeviceSeed)), the id in
// canonical form.
inline constexpr int64_t kDeviceSeed = 31809;

// Per employee-day, transaction level, held by the day rebuild:
// pg_advisory_xact_lock(hashtext(<employee id> || '_' || <YYYY-MM-DD>)).
inline constexpr Prepared kEmployeeDaySQL{"lock_employee_day", "SELECT pg_advisory_xact_lock(hashtext($1))"};
inline std::string EmployeeDayKey(std::string_view employee_id, Date work_date) {
  return std::string(employee_id) + "_" + FormatDate(work_date);
}
inline Status LockEmployeeDay(Tx& tx, std::string_view employee_id, Date work_date) {
  if (auto r = tx.Exec(kEmployeeDaySQL, EmployeeDayKey(employee_id, work_date)); !r) return Fail(r.error());
  return {};
}
// The same lock without waiting: false while another transaction holds it.
inline constexpr Prepared kTryEmployeeDaySQL{"try_lock_employee_day", "SELECT pg_try_advisory_xact_lock(hashtext($1))"};
inline Result<bool> TryLockEmployeeDay(Tx& tx, std::string_view employee_id, Date work_date) {
  auto r = tx.Exec(kTryEmployeeDaySQL, EmployeeDayKey(employee_id, work_date));
  if (!r) return Fail(r.error());
  return (*r)[0][0].as<bool>();
}

// Per clock user code, transaction level. Punch compilation holds it from
// reading a punch's state and mapping until its commit; an operation that
// creates a mapping of the code takes it (through
// clock::ReleaseUnmappedForMapping) before releasing the code's unmapped
// punches, and holds it to its commit. So a mapping created while a punch of
// its code compiles is either seen by that compilation or releases the punch
// it marked unmapped.
// pg_advisory_xact_lock(hashtextextended(<clock user code>, kClockUserCodeSeed)).
inline constexpr int64_t kClockUserCodeSeed = 31810;
inline constexpr std::string_view kClockUserCodeSQL = "SELECT pg_advisory_xact_lock(hashtextextended($1, $2))";
inline Status LockClockUserCode(Tx& tx, std::string_view clock_user_code) {
  if (auto r = tx.Exec(kClockUserCodeSQL, std::string(clock_user_code), kClockUserCodeSeed); !r) return Fail(r.error());
  return {};
}

// Transaction level, taken by adminseed around the check for an existing
// administrator and the insert of the first one.
inline constexpr int64_t kAdministratorBootstrap = 829173041;

// Transaction level, taken by every user change that could leave no active
// administrator, before it counts them.
inline constexpr int64_t kLastAdministrator = 829173042;

}  // namespace kestrelon::db::locks
