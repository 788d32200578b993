/*
 * Writes departments, positions and employees as JSON objects, and reads each of them back through
 * Decoder using the same keys. Optional ids and dates go through TextValue or DateValue first, so
 * an absent value reaches OmitEmpty as JSON null. Dates are written as midnight UTC text, whose
 * leading date part the Day reader keeps.
 */
#include "models/org.h"

namespace kestrelon::models {

Json ToJson(const Department& d) {
  return JsonObject()
      .Set("id", d.ID)
      .Set("code", d.Code)
      .Set("name", d.Name)
      .OmitEmpty("parent_id", TextValue(d.ParentID))
      .Set("is_active", d.IsActive)
      .Set("created_at", TimeValue(d.CreatedAt))
      .Set("updated_at", TimeValue(d.UpdatedAt))
      .Take();
}

Json ToJson(const Position& p) {
  return JsonObject()
      .Set("id", p.ID)
      .Set("code", p.Code)
      .Set("name", p.Name)
      .OmitEmpty("department_id", TextValue(p.DepartmentID))
      .Set("is_active", p.IsActive)
      .Set("created_at", TimeValue(p.CreatedAt))
      .Set("updated_at", TimeValue(p.UpdatedAt))
      .Take();
}

// HireDate is written with Set, while TerminationDate, which may be absent, is written with
// OmitEmpty.
Json ToJson(const Employee& e) {
  return JsonObject()
      .Set("id", e.ID)
      .Set("employee_code", e.EmployeeCode)
      .Set("first_name", e.FirstName)
      .Set("last_name", e.LastName)
      .OmitEmpty("preferred_name", e.PreferredName)
      .Set("department_id", e.DepartmentID)
      .OmitEmpty("position_id", TextValue(e.PositionID))
      .Set("employment_type", e.EmploymentType)
      .Set("hire_date", DateValue(e.HireDate))
      .OmitEmpty("termination_date", DateValue(e.TerminationDate))
      .Set("status", e.Status)
      .OmitEmpty("work_email", e.WorkEmail)
      .OmitEmpty("work_phone", e.WorkPhone)
      .OmitEmpty("notes", e.Notes)
      .Set("created_at", TimeValue(e.CreatedAt))
      .Set("updated_at", TimeValue(e.UpdatedAt))
      .OmitEmpty("department_name", e.DepartmentName)
      .OmitEmpty("department_code", e.DepartmentCode)
      .OmitEmpty("position_name", e.PositionName)
      .OmitEmpty("clock_user_code", e.ClockUserCode)
      .Take();
}

template <>
Result<Department> FromJson<Department>(const Json& j) {
  Department d;
  Decoder r(j);
  r.Uuid("id", d.ID);
  r.Text("code", d.Code);
  r.Text("name", d.Name);
  // Optional: JSON null clears ParentID, while a missing key leaves it as it was.
  r.Uuid("parent_id", d.ParentID);
  r.Bool("is_active", d.IsActive);
  r.Time("created_at", d.CreatedAt);
  r.Time("updated_at", d.UpdatedAt);
  return r.Finish(std::move(d));
}

template <>
Result<Position> FromJson<Position>(const Json& j) {
  Position p;
  Decoder r(j);
  r.Uuid("id", p.ID);
  r.Text("code", p.Code);
  r.Text("name", p.Name);
  r.Uuid("department_id", p.DepartmentID);
  r.Bool("is_active", p.IsActive);
  r.Time("created_at", p.CreatedAt);
  r.Time("updated_at", p.UpdatedAt);
  return r.Finish(std::move(p));
}

template <>
Result<Employee> FromJson<Employee>(const Json& j) {
  Employee e;
  Decoder r(j);
  r.Uuid("id", e.ID);
  r.Text("employee_code", e.EmployeeCode);
  r.Text("first_name", e.FirstName);
  r.Text("last_name", e.LastName);
  r.Text("preferred_name", e.PreferredName);
  // Plain text field: null leaves DepartmentID as it was, unlike the optional PositionID read
  // next.
  r.Uuid("department_id", e.DepartmentID);
  r.Uuid("position_id", e.PositionID);
  r.Text("employment_type", e.EmploymentType);
  // Needs full RFC 3339 text; the part after the date, offset included, is checked but then not
  // kept.
  r.Day("hire_date", e.HireDate);
  r.Day("termination_date", e.TerminationDate);
  r.Text("status", e.Status);
  r.Text("work_email", e.WorkEmail);
  r.Text("work_phone", e.WorkPhone);
  r.Text("notes", e.Notes);
  r.Time("created_at", e.CreatedAt);
  r.Time("updated_at", e.UpdatedAt);
  // The display fields are accepted on input too; the decoder treats them as ordinary texts.
  r.Text("department_name", e.DepartmentName);
  r.Text("department_code", e.DepartmentCode);
  r.Text("position_name", e.PositionName);
  r.Text("clock_user_code", e.ClockUserCode);
  return r.Finish(std::move(e));
}

}  // namespace kestrelon::models
