// The one request step into the recalculation queue, shared by every writer
// that changes an input of an employee-day.
#pragma once

#include <string_view>

#include "common/time.h"
#include "db/db.h"

namespace kestrelon::recalc {

// Inserts (employee, date) with dirty_seq 1, or raises an existing row's
// dirty_seq by one and sets its requested_at to now.
Status Request(db::Tx& tx, std::string_view employee_id, Date work_date);

}  // namespace kestrelon::recalc
