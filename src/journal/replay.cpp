#include "journal/replay.h"

#include <unordered_set>

#include "journal/journal.h"

namespace kestrelon::journal {

ReplayResult Replay(const clock::Service& svc, const std::string& dir, Instant since,
                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  ReplayResult out;
  auto read = Read(dir, since);
  if (read.error) {
    out.error = *read.error;
    return out;
  }
  // Every database call is bounded by the deadline too, so a statement
  // blocked on a lock cannot outlast it.
  const clock::Service bounded = deadline ? svc.Until(*deadline) : svc;
  auto devices = bounded.List();
  if (!devices) {
    out.error = devices.error();
    return out;
  }
  std::unordered_set<std::string> known;
  for (const auto& d : *devices) known.insert(d.ID);

  // Everything is checked before anything is stored, so a journal naming a
  // device that is gone changes nothing.
  for (const Entry& e : read.entries) {
    if (!known.contains(e.DeviceID)) {
      out.error =
          Error::Plain("journal device " + e.DeviceID + " is missing; restore its device configuration before replay");
      return out;
    }
    if (e.Protocol != kProtocolAnviz || !e.Anviz || IsZero(e.Anviz->PunchedAt)) {
      out.error = Error::Plain("unsupported or invalid journal entry for " + e.DeviceID);
      return out;
    }
  }

  for (const Entry& e : read.entries) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      out.error = db::ErrDeadlineExceeded();
      return out;
    }
    const Instant record_time = clock::DeviceTimeUTC(e.Anviz->PunchedAt, svc.zone());
    auto r = bounded.InsertRawPunch(e.DeviceID, std::to_string(e.Anviz->UserCode), record_time, e.Anviz->Type,
                                    e.Anviz->Backup, 0);
    if (!r) {
      out.error = r.error();
      return out;
    }
    if (r->inserted) ++out.inserted;
  }
  return out;
}

}  // namespace kestrelon::journal
