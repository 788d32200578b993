// The unmapped punch queue: raw punches whose clock user code had no employee
// on their work date, grouped by code and device, with headline figures; a
// group is mapped to an employee (the mapping created, its punches released
// and compiled at once), set aside as ignored with a reason, or restored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock/unmapped/records.h"
#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/users.h"

namespace kestrelon::clock {

// The compile batch run right after a mapping is committed.
inline constexpr int kMappingCompileBatch = 1000;

class UnmappedService {
 public:
  struct Options {
    TimeSource now = SystemNow;
  };

  UnmappedService(std::shared_ptr<db::Pool> pool, Zone zone);
  UnmappedService(std::shared_ptr<db::Pool> pool, Zone zone, Options opts);

  db::Pool& pool() const { return *pool_; }

  // The groups in the chosen state, latest punch first, with the figures. A
  // failure of the blocked-period count leaves 0.
  [[nodiscard]] Result<UnmappedQueueResponse> GetUnmappedQueueWithKPIs(QueueStatus status) const;
  // The figures alone; every failure is returned.
  [[nodiscard]] Result<UnmappedStats> GetUnmappedStats(QueueStatus status) const;
  // Up to 100 punches of a group, newest first.
  [[nodiscard]] Result<std::vector<RawPunchDetail>> GetRawPunchesForGroup(const std::optional<std::string>& device,
                                                                           std::string_view code,
                                                                           QueueStatus status) const;
  // The distinct site-zone dates of the code's unmapped and pending punches.
  [[nodiscard]] Result<int64_t> PreviewRecalcDays(const std::optional<std::string>& device,
                                                  std::string_view code) const;

  // Creates the mapping (ending the previous one of the same code and device
  // scope the day before it starts), releases the code's unmapped punches to
  // pending and audits, in one transaction; then compiles a batch and answers
  // how many punches it decided (its error is not reported).
  [[nodiscard]] Result<int64_t> ResolveUnmappedMapping(const models::Actor& actor,
                                                       const UnmappedMappingTarget& target,
                                                       std::string_view employee) const;
  // Each item in order as ResolveUnmappedMapping; the first error stops the
  // run (earlier items stay mapped). The sum of the compile counts.
  [[nodiscard]] Result<int64_t> BulkResolveUnmappedMapping(const models::Actor& actor,
                                                           const std::vector<UnmappedMappingTarget>& items,
                                                           std::string_view employee) const;
  [[nodiscard]] Status IgnorePunchGroup(const models::Actor& actor, const std::optional<std::string>& device,
                                        std::string_view code, std::string_view reason) const;
  [[nodiscard]] Status RestorePunchGroup(const models::Actor& actor, const std::optional<std::string>& device,
                                         std::string_view code) const;

 private:
  // Open and in-review pay periods holding a date of an unmapped punch.
  [[nodiscard]] Result<int64_t> CountBlockedPeriods() const;

  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
  Options opts_;
};

// Base queries of the paged listings. The group page takes $1 = the status;
// the group punch page $1 = the code, $2 = the device or NULL, $3 = the status.
extern const std::string kUnmappedGroupPageSQL;
extern const std::string kUnmappedPunchPageSQL;

}  // namespace kestrelon::clock
