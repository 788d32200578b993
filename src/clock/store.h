// The clock service's raw punch store: the device list, the conversion of
// clock wall times, the duplicate key of a raw punch and the idempotent
// ledger insert that the poller and the replay tool share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "db/deadline.h"
#include "models/devices.h"

namespace kestrelon::clock {

// "device not found".
const Error& ErrNotFound();

// The instant at which the site zone shows the wall time that a clock
// reported. Clock times carry no zone of their own: their calendar fields
// (read as UTC) are taken as local time in the zone.
Instant DeviceTimeUTC(Instant wall, const Zone& zone);

// The duplicate key of a raw punch: SHA-256, in lower-case hex, of
// "DEVICE:CODE:UNIX_SECONDS". Sub-second parts of the time do not count.
std::string CalculatePunchHash(std::string_view clock_user_code, Instant record_time, std::string_view device_id);

// The outcome of one ledger insert.
struct InsertedPunch {
  int64_t id = 0;         // 0 for a duplicate
  bool inserted = false;  // false: the punch was already in the ledger
};

class Service {
 public:
  Service(std::shared_ptr<db::Pool> pool, Zone zone) : pool_(std::move(pool)), zone_(std::move(zone)) {}

  // The same service with every database call bounded by the deadline: a
  // statement still running at the deadline is cancelled by the server, and
  // a call made after it fails at once, both with "context deadline exceeded"
  // (db::ErrDeadlineExceeded).
  Service Until(db::Deadline deadline) const {
    Service s = *this;
    s.deadline_ = deadline;
    return s;
  }

  db::Pool& pool() const { return *pool_; }
  const std::shared_ptr<db::Pool>& shared_pool() const { return pool_; }
  // The site zone that gives clock wall times their meaning.
  const Zone& zone() const { return zone_; }

  // Every device, inactive ones included, ordered by name; null texts read as
  // empty and null counters as 0.
  [[nodiscard]] Result<std::vector<models::Device>> List() const;

  // Stores one raw punch with compilation status "pending", both rows in one
  // transaction; a punch already in the ledger (same hash) stores nothing.
  [[nodiscard]] Result<InsertedPunch> InsertRawPunch(std::string_view device_id, std::string_view clock_user_code,
                                                     Instant record_time, int punch_type, int punch_state,
                                                     int work_type) const;

 private:
  template <class... Args>
  Result<pqxx::result> Exec(std::string_view sql, Args&&... args) const {
    if (deadline_) return db::ExecBy(*pool_, *deadline_, sql, std::forward<Args>(args)...);
    return pool_->Exec(sql, std::forward<Args>(args)...);
  }

  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
  std::optional<db::Deadline> deadline_;
};

}  // namespace kestrelon::clock
