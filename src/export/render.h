// A payroll file built in memory from attendance facts and a profile: one
// record per fact, one value per column, each made by the same steps (source
// value, code map, default, padding, ASCII check, formula apostrophe).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "models/periods.h"

namespace kestrelon::exports {

// One row of the facts an export reads: a locked attendance day, or in a
// summary one employee's days added up (the texts of the day empty, the
// earliest date, absent when any day was). Figures are whole minutes.
struct Fact {
  std::string EmployeeCode;
  std::string FullName;
  std::string DepartmentCode;
  Date WorkDate{};
  std::string DayOfWeek;
  std::string ShiftCode;
  int64_t WorkedMinutes = 0;
  int64_t RoundedWorkedMinutes = 0;
  int64_t BreakMinutes = 0;
  int64_t LateMinutes = 0;
  int64_t EarlyOutMinutes = 0;
  bool IsAbsent = false;
  std::string DayStatus;
  std::string AbsenceCode;
  int64_t OTDailyMinutes = 0;
  int64_t OTWeeklyMinutes = 0;
  int64_t OTHolidayMinutes = 0;
  int64_t TotalOvertimeMinutes = 0;
};

// Export codes keyed by map type, "/", internal code.
using CodeMapTable = std::unordered_map<std::string, std::string>;
CodeMapTable buildCodeMapTable(const std::vector<models::ExportCodeMap>& maps);

// The value of one column for one fact; a plain error when an ASCII profile
// meets a character above code 127. The profile is validated (defaults filled).
[[nodiscard]] Result<std::string> cellValue(const Fact& fact, const models::ExportProfileColumn& column,
                                            const models::ExportProfile& profile, const CodeMapTable& maps);

struct RenderedFile {
  std::string bytes;
  int rowCount = 0;  // data records, the header not counted
};

// The whole file: the header record of the labels when the profile asks for
// one, then a record per fact. The profile is validated and its columns are
// in writing order.
[[nodiscard]] Result<RenderedFile> renderFile(const models::ExportProfile& profile, const std::vector<Fact>& facts,
                                              const CodeMapTable& maps);

}  // namespace kestrelon::exports
