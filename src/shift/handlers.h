// The routes of shift templates, holidays and absence codes: lists for every
// user allowed to read reference data, every write for administrators only.
#pragma once

#include <memory>

#include "api/router.h"
#include "http/context.h"
#include "shift/service.h"

namespace kestrelon::shift {

struct Handlers {
  std::shared_ptr<const Service> svc;

  void handleListShifts(http::Context& c) const;
  void handleCreateShift(http::Context& c) const;
  void handleUpdateShift(http::Context& c) const;
  void handleSetShiftActive(http::Context& c) const;
  void handleListHolidays(http::Context& c) const;
  void handleCreateHoliday(http::Context& c) const;
  void handleUpdateHoliday(http::Context& c) const;
  void handleDeleteHoliday(http::Context& c) const;
  void handleListAbsenceCodes(http::Context& c) const;
  void handleCreateAbsenceCode(http::Context& c) const;
  void handleUpdateAbsenceCode(http::Context& c) const;
  void handleSetAbsenceCodeActive(http::Context& c) const;
};

// Plugs the twelve "/shifts", "/holidays" and "/absence-codes" routes.
void Plug(api::Router& r, std::shared_ptr<const Service> svc);

}  // namespace kestrelon::shift
