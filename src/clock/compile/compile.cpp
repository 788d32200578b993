#include "clock/compile/compile.h"

#include "db/scan.h"
#include "employee/mapping.h"
#include "recalc/recalc.h"

namespace kestrelon::clock {

namespace {

constexpr std::string_view kSelectPending = R"sql(
SELECT p.id, p.device_id::text, p.clock_user_code, p.record_time, p.punch_type
FROM clock_raw_punch_state s
JOIN clock_raw_punches p ON p.id = s.raw_punch_id
WHERE s.compilation_status = 'pending'
ORDER BY p.id
LIMIT $1)sql";

constexpr std::string_view kMarkUnmapped = R"sql(
UPDATE clock_raw_punch_state SET compilation_status = 'unmapped', processed_at = now()
WHERE raw_punch_id = $1)sql";

constexpr std::string_view kInsertEvent = R"sql(
INSERT INTO punch_events (raw_punch_id, employee_id, punch_time, direction, source)
VALUES ($1, $2, $3, $4, 'clock')
ON CONFLICT (raw_punch_id) WHERE raw_punch_id IS NOT NULL DO NOTHING)sql";

constexpr std::string_view kMarkCompiled = R"sql(
UPDATE clock_raw_punch_state
SET compilation_status = 'compiled', employee_id = $2, processed_at = now(), error_reason = NULL
WHERE raw_punch_id = $1)sql";

struct Pending {
  int64_t id;
  std::string device_id;
  std::string code;
  Instant record_time;
  int punch_type;
};
Pending ScanPending(const pqxx::row& row) {
  return {row[0].as<int64_t>(), row[1].c_str(), row[2].c_str(), db::GetTime(row[3]), row[4].as<int>()};
}

Status CompileOne(db::Pool& pool, const Zone& zone, const Pending& p) {
  auto tx = pool.Begin();
  if (!tx) return Fail(tx.error());
  const Date work_date = zone.DateOf(p.record_time);
  auto mapping = employee::FindMappedEmployee(*tx, p.code, p.device_id, work_date);
  if (!mapping) return Fail(mapping.error());
  if (!*mapping) {
    if (auto r = tx->Exec(kMarkUnmapped, p.id); !r) return Fail(r.error());
    return tx->Commit();
  }
  const std::string& employee = **mapping;
  if (auto r = tx->Exec(kInsertEvent, p.id, employee, db::TimeParam(p.record_time), DirectionOf(p.punch_type)); !r)
    return Fail(r.error());
  if (auto r = tx->Exec(kMarkCompiled, p.id, employee); !r) return Fail(r.error());
  if (auto r = recalc::Request(*tx, employee, work_date); !r) return Fail(r.error());
  return tx->Commit();
}

}  // namespace

std::string DirectionOf(int punch_type) {
  switch (punch_type) {
    case 0:
      return "in";
    case 1:
      return "out";
    default:
      return "auto";
  }
}

CompileOutcome CompilePending(db::Pool& pool, const Zone& zone, int limit) {
  CompileOutcome out;
  std::vector<Pending> batch;
  {
    auto rows = pool.Exec(kSelectPending, limit);
    if (!rows) {
      out.error = rows.error();
      return out;
    }
    auto read = db::ScanRows(*rows, ScanPending);
    if (!read) {
      out.error = read.error();
      return out;
    }
    batch = std::move(*read);
  }
  for (const auto& p : batch) {
    if (auto ok = CompileOne(pool, zone, p); !ok) {
      out.error = Error::Wrap("compile raw punch " + std::to_string(p.id) + ": ", ok.error());
      return out;
    }
    ++out.decided;
  }
  return out;
}

}  // namespace kestrelon::clock
