#include "recalc/recalc.h"

namespace kestrelon::recalc {

namespace {
constexpr std::string_view kRequest = R"sql(
INSERT INTO attendance_recalc_requests (employee_id, work_date, dirty_seq, requested_at)
VALUES ($1, $2, 1, now())
ON CONFLICT (employee_id, work_date)
DO UPDATE SET dirty_seq = attendance_recalc_requests.dirty_seq + 1, requested_at = now())sql";
}  // namespace

Status Request(db::Tx& tx, std::string_view employee_id, Date work_date) {
  auto r = tx.Exec(kRequest, std::string(employee_id), db::DateParam(work_date));
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kestrelon::recalc
