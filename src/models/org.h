// Organisation records: departments, positions and employees.
#pragma once

#include <optional>
#include <string>

#include "models/codec.h"

namespace kestrelon::models {

// ParentID may be absent, unlike Code and Name, which are plain texts that stay empty when unset.
struct Department {
  std::string ID;
  std::string Code;
  std::string Name;
  std::optional<std::string> ParentID;
  bool IsActive = false;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
};

struct Position {
  std::string ID;
  std::string Code;
  std::string Name;
  // Optional here, while Employee::DepartmentID below is a plain text.
  std::optional<std::string> DepartmentID;
  bool IsActive = false;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
};

struct Employee {
  std::string ID;
  std::string EmployeeCode;
  std::string FirstName;
  std::string LastName;
  std::string PreferredName;
  std::string DepartmentID;
  std::optional<std::string> PositionID;
  std::string EmploymentType;
  // Defaults to kZeroDate instead of being absent; TerminationDate is the optional date.
  Date HireDate = kZeroDate;
  std::optional<Date> TerminationDate;
  std::string Status;
  std::string WorkEmail;
  std::string WorkPhone;
  std::string Notes;
  Instant CreatedAt = ZeroInstant();
  Instant UpdatedAt = ZeroInstant();
  // Joined for display.
  std::string DepartmentName;
  std::string DepartmentCode;
  std::string PositionName;
  std::string ClockUserCode;
};

Json ToJson(const Department& d);
Json ToJson(const Position& p);
Json ToJson(const Employee& e);

template <>
Result<Department> FromJson<Department>(const Json& j);
template <>
Result<Position> FromJson<Position>(const Json& j);
template <>
Result<Employee> FromJson<Employee>(const Json& j);

}  // namespace kestrelon::models
