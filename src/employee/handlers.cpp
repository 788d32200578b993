/*
 * Serves the employee register routes. Each handler checks access (admin role, or the employee
 * being inside the actor's department scope), reads the path and body, calls the shared Service
 * and answers with JSON or an error. employeeError turns service errors into status codes, and
 * employeePage builds the SQL for the paged list. Plug registers every route, including those of
 * identity_handlers.cpp, on one shared Handlers.
 */
#include "employee/handlers.h"

#include "api/respond.h"
#include "employee/employee_row.h"
#include "log/log.h"
#include "rbac/checker.h"

namespace kestrelon::employee {

namespace {

// The body of PUT /employees/:id/status.
struct StatusBody {
  std::string Status;
  std::optional<Date> TerminationDate;
  std::string Reason;
};

Json EmployeeList(const std::vector<models::Employee>& list) { return ListOrNull(models::ToJsonList(list)); }

}  // namespace

// The validation error is tested first, so a bad field answers 400 naming that field before the
// not-found and taken-code checks. Any other error is logged with its text, while the client sees
// only the generic server error text.
void employeeError(http::Context& c, const Error& err) {
  if (const Error* v = FieldError(err)) {
    Json body = Json::object();
    body["error"] = v->text();
    body["field"] = v->field();
    return c.JSON(400, body);
  }
  if (Is(err, ErrNotFound())) return api::errorJSON(c, 404, "employee not found");
  if (Is(err, ErrCodeTaken())) return api::errorJSON(c, 409, "employee code is already taken");
  log::Plain("employee handler: " + err.text());
  api::errorJSON(c, 500, api::kServerErrorText);
}

// The base selects e.* plus display aliases and a derived clock column ('Mapped' when the current
// code is non-empty, else 'Unmapped'). This gives the filters and sorts column names to refer to.
// An empty scope array ('{}') lists every department; otherwise only employees whose department is
// in the array are listed.
api::PagedQuery employeePage(const std::vector<std::string>& scope, Date today) {
  api::PagedQuery q;
  q.base = "SELECT e.*, COALESCE(d.name, '') AS department_name, COALESCE(d.code, '') AS department_code, "
           "COALESCE(p.name, '') AS position_name, COALESCE(cc.code, '') AS clock_user_code, "
           "CASE WHEN COALESCE(cc.code, '') <> '' THEN 'Mapped' ELSE 'Unmapped' END AS clock FROM employees e " +
           EmployeeDisplayJoins("$2") + " WHERE ($1::uuid[] = '{}' OR e.department_id = ANY($1::uuid[]))";
  // Order matches the placeholders: the scope array is $1, and today's formatted date is $2, which
  // EmployeeDisplayJoins casts to date to choose the current clock code.
  q.args = {rbac::ScopeParam(scope), FormatDate(today)};
  // Each pair maps a client-facing filter name to the result column it compares against.
  q.filters = {{"department", "department_name"},
               {"position", "position_name"},
               {"type", "employment_type"},
               {"status", "status"},
               {"clock", "clock"}};
  // The name sort orders by first and last name joined as one text, so first name decides first.
  q.sorts = {{"code", "employee_code"},
             {"name", "first_name || ' ' || last_name"},
             {"department", "department_name"},
             {"position", "position_name"},
             {"type", "employment_type"},
             {"hire", "hire_date"},
             {"status", "status"},
             {"clock", "clock"}};
  q.search = {"employee_code", "first_name", "last_name", "preferred_name", "work_email"};
  // Used when the client names no sort.
  q.defaultSort = "employee_code";
  return q;
}

// The scope check goes through the service with the acting user. If the check itself fails, it is
// logged with method and path and answered 500. An employee outside scope gets the same not-found
// answer as a missing one.
std::optional<std::string> Handlers::employeeInScope(http::Context& c) const {
  auto id = api::userID(c);
  if (!id) return std::nullopt;
  auto in = svc->IsEmployeeInScope(api::currentActor(c), *id);
  if (!in) {
    log::Plain(c.Method() + " " + c.Path() + ": " + in.error().text());
    api::errorJSON(c, 500, "failed to check scope");
    return std::nullopt;
  }
  if (!*in) {
    api::notFound(c);
    return std::nullopt;
  }
  return id;
}

// Scope is resolved first, so both paths respect it. With a page query parameter, the SQL paged
// list runs straight on the pool. Without one, the query-string filters go into ListFilter and
// Service::List returns the whole matching list.
void Handlers::handleListEmployees(http::Context& c) const {
  auto scope = svc->ScopeFor(api::currentActor(c));
  if (!scope) {
    log::Plain(c.Method() + " " + c.Path() + ": " + scope.error().text());
    return api::errorJSON(c, 500, "failed to resolve department scope");
  }
  if (!c.Query("page").empty()) return api::pagedQuery(c, svc->pool(), employeePage(*scope, svc->Today()));
  ListFilter f;
  f.Scope = std::move(*scope);
  f.Search = c.Query("search");
  f.DepartmentID = c.Query("department_id");
  f.PositionID = c.Query("position_id");
  f.EmploymentType = c.Query("employment_type");
  f.Status = c.Query("status");
  f.ClockMapped = c.Query("clock_mapped");
  auto list = svc->List(f);
  if (!list) return api::serverError(c, list.error());
  c.JSON(200, EmployeeList(*list));
}

// The clock code is copied into its own string before the record is moved into Create, so reading
// it never depends on the moved-from record. Duplicate employee codes come back as 409 through
// employeeError.
void Handlers::handleCreateEmployee(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto e = api::DecodeBody<models::Employee>(c);
  if (!e) return;
  const std::string code = e->ClockUserCode;
  auto created = svc->Create(api::currentActor(c), code, std::move(*e));
  if (!created) return employeeError(c, created.error());
  c.JSON(200, models::ToJson(*created));
}

// Unlike the write routes, this needs no admin role, only the employee being inside the actor's
// scope.
void Handlers::handleGetEmployee(http::Context& c) const {
  auto id = employeeInScope(c);
  if (!id) return;
  auto profile = svc->GetProfile(*id);
  if (!profile) return employeeError(c, profile.error());
  c.JSON(200, ToJson(*profile));
}

// Admin-only and not scope-checked. Update errors go through employeeError, so a bad field answers
// 400 and a taken code 409.
void Handlers::handleUpdateEmployee(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  auto e = api::DecodeBody<models::Employee>(c);
  if (!e) return;
  auto updated = svc->Update(api::currentActor(c), *id, std::move(*e));
  if (!updated) return employeeError(c, updated.error());
  c.JSON(200, models::ToJson(*updated));
}

void Handlers::handleSetEmployeeStatus(http::Context& c) const {
  if (!api::requireAdmin(c)) return;
  auto id = api::userID(c);
  if (!id) return;
  // The lambda names the JSON keys; a missing termination_date leaves TerminationDate empty.
  // Deciding which status and date combinations are valid is left to SetStatus.
  auto body = api::DecodeBody<StatusBody>(c, [](models::Decoder& d, StatusBody& b) {
    d.Text("status", b.Status);
    d.Day("termination_date", b.TerminationDate);
    d.Text("reason", b.Reason);
  });
  if (!body) return;
  auto e = svc->SetStatus(api::currentActor(c), body->Status, body->TerminationDate, body->Reason, *id);
  if (!e) return employeeError(c, e.error());
  c.JSON(200, models::ToJson(*e));
}

// Scope-checked like the profile. Any failure of GetStats answers through api::serverError, not
// employeeError.
void Handlers::handleGetEmployeeStats(http::Context& c) const {
  auto id = employeeInScope(c);
  if (!id) return;
  auto stats = svc->GetStats(*id);
  if (!stats) return api::serverError(c, stats.error());
  c.JSON(200, ToJson(*stats));
}

void Handlers::handleListEmployeeAttendance(http::Context& c) const {
  auto id = employeeInScope(c);
  if (!id) return;
  // Dates that are not year-month-day leave their default in place.
  auto days = svc->ListAttendance(ParseDate(c.Query("start_date")), ParseDate(c.Query("end_date")), *id);
  if (!days) return api::serverError(c, days.error());
  c.JSON(200, ListOrNull(models::ToJsonList(*days)));
}

// A single Handlers instance holding the service is shared by every route. Note that the void
// route's :id is a punch id, not an employee id.
void Plug(api::Router& r, std::shared_ptr<const Service> svc) {
  auto h = std::make_shared<const Handlers>(Handlers{std::move(svc)});
  r.Handle("GET /employees", h, &Handlers::handleListEmployees);
  r.Handle("POST /employees", h, &Handlers::handleCreateEmployee);
  r.Handle("GET /employees/:id", h, &Handlers::handleGetEmployee);
  r.Handle("PUT /employees/:id", h, &Handlers::handleUpdateEmployee);
  r.Handle("PUT /employees/:id/status", h, &Handlers::handleSetEmployeeStatus);
  r.Handle("GET /employees/:id/stats", h, &Handlers::handleGetEmployeeStats);
  r.Handle("GET /employees/:id/attendance", h, &Handlers::handleListEmployeeAttendance);
  r.Handle("GET /employees/:id/mappings", h, &Handlers::handleListMappings);
  r.Handle("POST /employees/:id/mappings", h, &Handlers::handleCreateMapping);
  r.Handle("PUT /employees/:id/mappings/:mappingId/end", h, &Handlers::handleEndMapping);
  r.Handle("GET /employees/:id/punches", h, &Handlers::handleListPunches);
  r.Handle("POST /employees/:id/punches", h, &Handlers::handleAddPunch);
  r.Handle("POST /punches/:id/void", h, &Handlers::handleVoidPunch);
  r.Handle("GET /employees/:id/activity", h, &Handlers::handleListActivity);
}

}  // namespace kestrelon::employee
