// The schedule's reference data: shift templates, public holidays and absence
// codes. Templates and absence codes are deactivated, never deleted; holidays
// are deleted outright. Every write runs in one transaction with its audit
// event.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "db/db.h"
#include "models/schedule.h"
#include "models/users.h"

namespace kestrelon::shift {

// "not found": no template, holiday or absence code has the id.
const Error& ErrNotFound();
// "shift template is used by future roster assignments".
const Error& ErrInUse();

// The user acting, recorded in the audit trail.
using Actor = models::Actor;

// Whether a list holds inactive rows as well.
enum class Inactive { kExclude, kInclude };

class Service {
 public:
  // `zone` is the site time zone: it decides which roster dates are today.
  Service(std::shared_ptr<db::Pool> pool, Zone zone, TimeSource now = SystemNow);

  // Ordered by name.
  [[nodiscard]] Result<std::vector<models::ShiftTemplate>> ListTemplates(Inactive inactive) const;
  // The created template: the submitted one, normalised, with the creation
  // defaults, its id, version 1, active, and the dates the database stored.
  [[nodiscard]] Result<models::ShiftTemplate> CreateTemplate(const Actor& actor, models::ShiftTemplate t) const;
  // Overwrites everything but the active flag and valid_from and raises the
  // version by one; no defaults are applied. Answers the row as stored.
  [[nodiscard]] Result<models::ShiftTemplate> UpdateTemplate(const Actor& actor, std::string_view id,
                                                             models::ShiftTemplate t) const;
  // Deactivating is refused with ErrInUse while a roster assignment dated
  // today (site zone) or later names the template, in its draft or in its
  // published snapshot. The template row stays locked from before that check
  // to the commit; roster writes lock it too (shared), so neither side can
  // slip past the other.
  [[nodiscard]] Status SetTemplateActive(const Actor& actor, bool active, std::string_view id) const;

  // Ordered by date.
  [[nodiscard]] Result<std::vector<models::Holiday>> ListHolidays() const;
  [[nodiscard]] Result<models::Holiday> CreateHoliday(const Actor& actor, models::Holiday h) const;
  [[nodiscard]] Result<models::Holiday> UpdateHoliday(const Actor& actor, std::string_view id,
                                                      models::Holiday h) const;
  [[nodiscard]] Status DeleteHoliday(const Actor& actor, std::string_view id) const;

  // Ordered by name.
  [[nodiscard]] Result<std::vector<models::AbsenceCode>> ListAbsenceCodes(Inactive inactive) const;
  [[nodiscard]] Result<models::AbsenceCode> CreateAbsenceCode(const Actor& actor, models::AbsenceCode a) const;
  [[nodiscard]] Result<models::AbsenceCode> UpdateAbsenceCode(const Actor& actor, std::string_view id,
                                                              models::AbsenceCode a) const;
  [[nodiscard]] Status SetAbsenceCodeActive(const Actor& actor, bool active, std::string_view id) const;

 private:
  std::shared_ptr<db::Pool> pool_;
  Zone zone_;
  TimeSource now_;
};

}  // namespace kestrelon::shift
