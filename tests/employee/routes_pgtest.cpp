// The employee register over real HTTP: validation, creation, editing, status
// changes, department scope, the profile, the lists and the figures.
#include <gtest/gtest.h>

#include "employee/fixture.h"

namespace kestrelon::testing {
namespace {

// Only the suite's database name is set here; every test below builds its own departments,
// employees and users through the HTTP API and direct SQL.
class EmployeeRoutes : public EmployeeApiTest {
 protected:
  // Runs once, before the first test of the suite.
  static void SetUpTestSuite() { OpenDatabase("employee_routes"); }
};

// Turns a list answer into a comma-separated string of employee codes, so a whole result can be
// checked in one comparison. A JSON null gives "null", which is how the list routes answer when
// nothing matches. An item without a code gives "?", so [{"employee_code":"E1"},{}] becomes
// "E1,?".
std::string Codes(const Json& list) {
  std::string out;
  if (list.is_null()) return "null";
  // The comma goes in only once something has been written, so no separator leads the string.
  for (const auto& e : list) out += (out.empty() ? "" : ",") + e.value("employee_code", "?");
  return out;
}

// Each case breaks one field of an otherwise valid body. Field errors name the offending field. A
// value of the wrong JSON type, or a date without a time, fails decoding and gets the generic body
// with no field. EmployeeBody's hire date is 2024-01-15, so the termination date 2024-01-14 in one
// case falls a day before it.
TEST_F(EmployeeRoutes, ValidationAnswersTheFirstFailingField) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const struct Case {
    const char* name;
    std::function<void(Json&)> change;
    int status;
    std::string body;
  } cases[] = {
      {"code", [](Json& b) { b["employee_code"] = "  "; }, 400,
       R"({"error":"Employee code is required","field":"employee_code"})"},
      {"first name", [](Json& b) { b.erase("first_name"); }, 400,
       R"({"error":"First name is required","field":"first_name"})"},
      {"last name", [](Json& b) { b["last_name"] = ""; }, 400,
       R"({"error":"Last name is required","field":"last_name"})"},
      {"department", [](Json& b) { b.erase("department_id"); }, 400,
       R"({"error":"Department is required","field":"department_id"})"},
      {"nil department", [](Json& b) { b["department_id"] = "00000000-0000-0000-0000-000000000000"; }, 400,
       R"({"error":"Department is required","field":"department_id"})"},
      {"hire date", [](Json& b) { b.erase("hire_date"); }, 400,
       R"({"error":"Hire date is required","field":"hire_date"})"},
      {"termination before hire", [](Json& b) { b["termination_date"] = "2024-01-14T00:00:00Z"; }, 400,
       R"({"error":"Hire date cannot be after termination date","field":"termination_date"})"},
      {"e-mail", [](Json& b) { b["work_email"] = "ada@example"; }, 400,
       R"({"error":"Invalid email format","field":"work_email"})"},
      {"type", [](Json& b) { b["employment_type"] = "intern"; }, 400,
       R"({"error":"Employment type must be full-time, part-time, casual, or contractor","field":"employment_type"})"},
      {"status", [](Json& b) { b["status"] = "retired"; }, 400,
       R"({"error":"Status must be active, inactive, or terminated","field":"status"})"},
      {"date alone", [](Json& b) { b["hire_date"] = "2024-01-15"; }, 400, R"({"error":"invalid request body"})"},
      {"department not a uuid", [](Json& b) { b["department_id"] = "ops"; }, 400,
       R"({"error":"invalid request body"})"},
      {"code of the wrong type", [](Json& b) { b["employee_code"] = 7; }, 400, R"({"error":"invalid request body"})"},
  };
  // A fresh body for each case keeps one case's change from leaking into the next.
  for (const auto& c : cases) {
    Json body = EmployeeBody("E1", dept);
    c.change(body);
    HttpResponse r = admin().PostJSON("/api/v1/employees", body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // No rejected request may leave a row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM employees"), 0);
  EXPECT_EQ(admin().Post("/api/v1/employees", "not json").body, R"({"error":"invalid request body"})");
}

// Creation trims the code and the e-mail address, and trims and lowercases the employment type. It
// sets the status to active. A clock user code, when given, is turned into a device mapping within
// the same request.
TEST_F(EmployeeRoutes, CreateStoresTheNormalisedRecordAndMapsTheCode) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  Json body = EmployeeBody(" E7 ", dept);
  body["employment_type"] = "  Part-Time ";
  body["termination_date"] = "2030-01-01T00:00:00Z";
  body["work_email"] = " e7@example.com ";
  body["clock_user_code"] = "1042";
  HttpResponse r = admin().PostJSON("/api/v1/employees", body);
  ASSERT_EQ(r.status, 200) << r.body;
  Json e = r.JSON();
  EXPECT_EQ(e["employee_code"], "E7");
  EXPECT_EQ(e["employment_type"], "part-time");
  EXPECT_EQ(e["status"], "active");
  EXPECT_EQ(e["work_email"], "e7@example.com");
  EXPECT_EQ(e["hire_date"], "2024-01-15T00:00:00Z");
  EXPECT_FALSE(e.contains("termination_date")) << "a termination date on creation is accepted, not stored";
  EXPECT_FALSE(e.contains("position_id"));
  EXPECT_FALSE(e.contains("preferred_name"));
  EXPECT_EQ(e["department_name"], "OPS");
  EXPECT_EQ(e["department_code"], "OPS");
  EXPECT_EQ(e["clock_user_code"], "1042");
  const std::string id = e["id"];
  // The mapping made for a new employee has no device, starts at 1970-01-01 and is open-ended.
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings WHERE employee_id = $1 AND clock_user_code = '1042' "
                  "AND device_id IS NULL AND valid_from = '1970-01-01' AND valid_to IS NULL",
                  id),
            1);
  auto events = MustExec(*pool_,
                         "SELECT action, entity_id, new_values->>'employee_code' FROM audit_events "
                         "WHERE action NOT LIKE 'user.login%' ORDER BY id");
  // Ordering by id shows the mapping's audit event is written before the employee's own creation
  // event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::string(events[0][0].c_str()), "device.mapping.create");
  EXPECT_EQ(std::string(events[1][0].c_str()), "employee.create");
  EXPECT_EQ(std::string(events[1][1].c_str()), id);
  EXPECT_EQ(std::string(events[1][2].c_str()), "E7");
}

TEST_F(EmployeeRoutes, CodesStayUnique) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string e1 = CreateEmployee("E1", dept);
  const std::string e2 = CreateEmployee("E2", dept);
  // The code is trimmed before the uniqueness check, so " E1 " clashes with E1.
  HttpResponse dup = admin().PostJSON("/api/v1/employees", EmployeeBody(" E1 ", dept));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, R"({"error":"employee code is already taken"})");
  // Renaming another employee to a code that is already taken is refused with the same 409 answer.
  HttpResponse taken = admin().PutJSON("/api/v1/employees/" + e2, EmployeeBody("E1", dept));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, R"({"error":"employee code is already taken"})");
  // Keeping one's own code is fine; the submitted status is validated, not stored.
  Json own = EmployeeBody("E1", dept);
  own["status"] = "inactive";
  own["last_name"] = "Renamed";
  own["termination_date"] = "2031-05-01T00:00:00Z";
  HttpResponse kept = admin().PutJSON("/api/v1/employees/" + e1, own);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.JSON()["last_name"], "Renamed");
  // The update accepted status "inactive", yet the stored status is still active.
  EXPECT_EQ(kept.JSON()["status"], "active");
  EXPECT_EQ(kept.JSON()["termination_date"], "2031-05-01T00:00:00Z") << "an update stores the termination date";
  // The update's audit event holds the old and the new values of the record. EmployeeBody makes
  // the last name "Last <code>".
  auto audit = MustExec(*pool_,
                        "SELECT previous_values->>'last_name', new_values->>'last_name' FROM audit_events "
                        "WHERE action = 'employee.update' AND entity_id = $1",
                        e1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(std::string(audit[0][0].c_str()), "Last E1");
  EXPECT_EQ(std::string(audit[0][1].c_str()), "Renamed");
  // An update validates the status field even though it never stores it.
  own["status"] = "gone";
  EXPECT_EQ(admin().PutJSON("/api/v1/employees/" + e1, own).body,
            R"({"error":"Status must be active, inactive, or terminated","field":"status"})");
  EXPECT_EQ(admin().PutJSON("/api/v1/employees/" + std::string(rbac::kNilUUID), EmployeeBody("E9", dept)).body,
            R"({"error":"employee not found"})");
  EXPECT_EQ(admin().PutJSON("/api/v1/employees/x", EmployeeBody("E9", dept)).body, R"({"error":"invalid id"})");
}

// The status route trims and lowercases the status. Setting "terminated" without a date stores
// today's site date. Any other status removes the date.
TEST_F(EmployeeRoutes, StatusChangesSetAndClearTheTerminationDate) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string id = CreateEmployee("E1", dept);
  const std::string path = "/api/v1/employees/" + id + "/status";
  HttpResponse t = admin().PutJSON(path, {{"status", " Terminated "}, {"reason", "left"}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.JSON()["status"], "terminated");
  EXPECT_EQ(t.JSON()["termination_date"], Midnight(Today())) << "today's site date";
  HttpResponse a = admin().PutJSON(path, {{"status", "active"}, {"termination_date", "2030-01-01T00:00:00Z"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.JSON().contains("termination_date")) << "any other status clears the date, even one given";
  // With an explicit date, only its calendar day is kept, returned as midnight UTC.
  HttpResponse d = admin().PutJSON(path, {{"status", "terminated"}, {"termination_date", "2029-02-03T10:00:00-05:00"}});
  EXPECT_EQ(d.JSON()["termination_date"], "2029-02-03T00:00:00Z") << "the calendar date as written";
  // Each of the three status changes writes one audit event, with the before and after status and
  // termination date and the given reason.
  auto audit = MustExec(*pool_,
                        "SELECT previous_values::text, new_values::text, COALESCE(reason, '') FROM audit_events "
                        "WHERE action = 'employee.status_change' ORDER BY id");
  ASSERT_EQ(audit.size(), 3u);
  // The expected text keeps a space after each colon, which is how PostgreSQL prints jsonb as
  // text.
  EXPECT_EQ(std::string(audit[0][0].c_str()), R"({"status": "active", "termination_date": null})");
  EXPECT_EQ(std::string(audit[0][1].c_str()),
            R"({"status": "terminated", "termination_date": ")" + Midnight(Today()) + R"("})");
  EXPECT_EQ(std::string(audit[0][2].c_str()), "left");

  EXPECT_EQ(admin().PutJSON(path, {{"status", "asleep"}}).body,
            R"({"error":"Status must be active, inactive, or terminated","field":"status"})");
  // The termination date must be a full timestamp; a bare date fails decoding like any malformed
  // body.
  EXPECT_EQ(admin().PutJSON(path, {{"status", "active"}, {"termination_date", "2030-01-01"}}).body,
            R"({"error":"invalid request body"})");
  EXPECT_EQ(admin()
                .PutJSON("/api/v1/employees/" + std::string(rbac::kNilUUID) + "/status", {{"status", "active"}})
                .body,
            R"({"error":"employee not found"})");
}

// A manager's scope is the assigned department plus its active sub-departments. A1 is in scope.
// The deactivated A2 and the unrelated B are not.
TEST_F(EmployeeRoutes, ManagersSeeAndTouchOnlyTheirScope) {
  const std::string a = InsertDepartment(*pool_, "A");
  const std::string b = InsertDepartment(*pool_, "B");
  const std::string child = InsertDepartment(*pool_, "A1");
  const std::string closed = InsertDepartment(*pool_, "A2");
  MustExec(*pool_, "UPDATE departments SET parent_id = $1 WHERE id IN ($2, $3)", a, child, closed);
  MustExec(*pool_, "UPDATE departments SET is_active = false WHERE id = $1", closed);
  const std::string inA = CreateEmployee("EA", a);
  CreateEmployee("EA1", child);
  CreateEmployee("EA2", closed);
  const std::string inB = CreateEmployee("EB", b);
  // A valid UUID that belongs to no employee.
  const std::string nobody = "5f0c1d2e-0000-4000-8000-000000000001";

  HttpClient m = api_->Manager({a});
  // EA2 is missing because its department A2 is inactive.
  EXPECT_EQ(Codes(m.Get("/api/v1/employees").JSON()), "EA,EA1") << "assigned, plus active sub-departments";
  EXPECT_EQ(m.Get("/api/v1/employees?page=1").JSON()["total"], 2);
  // Each single-employee read route gets the same checks. An out-of-scope employee and one that
  // does not exist both get 404 "not found", so a manager cannot tell them apart. An in-scope one
  // answers 200, and a bad id still gets "invalid id".
  for (const std::string sub : {"", "/stats", "/attendance", "/mappings", "/punches"}) {
    HttpResponse out = m.Get("/api/v1/employees/" + inB + sub);
    EXPECT_EQ(out.status, 404) << sub;
    EXPECT_EQ(out.body, R"({"error":"not found"})") << sub;
    EXPECT_EQ(m.Get("/api/v1/employees/" + nobody + sub).body, R"({"error":"not found"})") << sub;
    EXPECT_EQ(m.Get("/api/v1/employees/" + inA + sub).status, 200) << sub;
    EXPECT_EQ(m.Get("/api/v1/employees/nope" + sub).body, R"({"error":"invalid id"})") << sub;
  }
  // For an administrator, a missing employee is the more specific "employee not found", and B's
  // employee is visible.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + nobody).body, R"({"error":"employee not found"})");
  EXPECT_EQ(admin().Get("/api/v1/employees/" + inB).status, 200);

  // Every write, and the activity, is for administrators only.
  const struct {
    const char* method;
    std::string path;
  } writes[] = {
      {"POST", "/api/v1/employees"},
      {"PUT", "/api/v1/employees/" + inA},
      {"PUT", "/api/v1/employees/" + inA + "/status"},
      {"POST", "/api/v1/employees/" + inA + "/mappings"},
      {"PUT", "/api/v1/employees/" + inA + "/mappings/" + nobody + "/end"},
      {"POST", "/api/v1/employees/" + inA + "/punches"},
      {"POST", "/api/v1/punches/" + nobody + "/void"},
      {"GET", "/api/v1/employees/" + inA + "/activity"},
  };
  // Every request carries a body that would pass validation, so the 403 comes from the role alone,
  // even for an employee in the manager's own scope.
  for (const auto& w : writes) {
    HttpResponse r = m.Do(w.method, w.path, R"({"status":"inactive","reason":"x","clock_user_code":"1"})",
                          {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 403) << w.method << " " << w.path;
    EXPECT_EQ(r.body, R"({"error":"forbidden"})") << w.path;
  }
  // The refused writes left no mapping and no audit event beyond the creations and logins.
  EXPECT_EQ(Count("SELECT count(*) FROM device_user_mappings"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events WHERE action NOT IN ('employee.create', 'user.login_success')"), 0);

  // A manager with no departments sees a null list and gets 404 on every employee.
  HttpClient none = api_->Manager({});
  EXPECT_EQ(none.Get("/api/v1/employees").body, "null");
  EXPECT_EQ(none.Get("/api/v1/employees/" + inA).status, 404);
}

// The profile's managers are active users with the manager role who are assigned to the employee's
// department. Zed and Amy qualify. The disabled user, the manager of HR and the admin linked to
// OPS do not. A missing e-mail address comes back as "", and Amy's entry precedes Zed's.
TEST_F(EmployeeRoutes, ProfileListsTheDepartmentsActiveManagers) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string other = InsertDepartment(*pool_, "HR");
  const std::string id = CreateEmployee("E1", dept);
  // With no managers the field is null, not an empty array.
  EXPECT_TRUE(admin().Get("/api/v1/employees/" + id).JSON()["managers"].is_null());

  const std::string zed = api_->AddUser("zed", "manager", {dept});
  MustExec(*pool_, "UPDATE users SET full_name = 'Zed Manager', email = 'zed@example.com' WHERE id = $1", zed);
  // A manager without an e-mail address is still a manager of the department.
  const std::string amy = api_->AddUser("amy", "manager", {dept});
  MustExec(*pool_, "UPDATE users SET full_name = 'Amy Manager', email = NULL WHERE id = $1", amy);
  const std::string gone = api_->AddUser("gone", "manager", {dept});
  MustExec(*pool_, "UPDATE users SET status = 'disabled' WHERE id = $1", gone);
  api_->AddUser("elsewhere", "manager", {other});
  api_->AddUser("boss", "admin");
  // The admin is linked to OPS directly in SQL and still does not appear, so the role, not the
  // link alone, decides.
  MustExec(*pool_, "INSERT INTO user_departments (user_id, department_id) SELECT id, $1 FROM users WHERE username = 'boss'",
           dept);

  HttpResponse r = admin().Get("/api/v1/employees/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["employee_code"], "E1");
  EXPECT_EQ(r.JSON()["managers"].dump(), R"([{"id":")" + amy + R"(","full_name":"Amy Manager","email":""},{"id":")" +
                                             zed + R"(","full_name":"Zed Manager","email":"zed@example.com"}])");
}

// The unpaged list takes exact-match filters plus a free-text search. Malformed filter values are
// ignored rather than rejected. Results come in code order.
TEST_F(EmployeeRoutes, UnpagedListFilters) {
  const std::string ops = InsertDepartment(*pool_, "OPS");
  const std::string hr = InsertDepartment(*pool_, "HR");
  const std::string pos = MustExec(*pool_, "INSERT INTO positions (code, name) VALUES ('CLK', 'Clerk') RETURNING id")[0][0]
                              .c_str();
  Json e1 = EmployeeBody("E1", ops);
  e1["clock_user_code"] = "11";
  // A mixed-case address lets the search case (example.COM) show that matching ignores case.
  e1["work_email"] = "one@Example.com";
  CreateEmployee(e1);
  Json e2 = EmployeeBody("E2", ops);
  e2["employment_type"] = "casual";
  e2["position_id"] = pos;
  CreateEmployee(e2);
  Json x = EmployeeBody("X_9", hr);
  x["first_name"] = "Percy";
  // Percy's last name "100%" is the only data holding a percent sign, which the %25 cases
  // exercise.
  x["last_name"] = "100%";
  x["status"] = "inactive";
  CreateEmployee(x);
  // A mapping that ended yesterday is no current clock code.
  const std::string e4 = CreateEmployee("E4", hr);
  // E4's only mapping ended yesterday, so it counts as unmapped and has no current clock code.
  InsertMapping(*pool_, "44", e4, std::nullopt, "2020-01-01", Today(-1));

  const struct {
    std::string query;
    std::string codes;
  } cases[] = {
      {"", "E1,E2,E4,X_9"},
      {"?clock_mapped=yes", "E1"},
      {"?clock_mapped=no", "E2,E4,X_9"},
      {"?clock_mapped=maybe", "E1,E2,E4,X_9"},
      {"?department_id=" + hr, "E4,X_9"},
      {"?department_id=not-a-uuid", "E1,E2,E4,X_9"},
      {"?department_id=urn:uuid:" + hr, "E4,X_9"},
      {"?position_id=" + pos, "E2"},
      {"?employment_type=casual", "E2"},
      {"?status=inactive", "X_9"},
      {"?status=Inactive", "null"},
      {"?search=example.COM", "E1"},
      {"?search=perc", "X_9"},
      {"?search=_9", "X_9"},
      {"?search=%25", "E1,E2,E4,X_9"},
      {"?search=0%25", "X_9"},
      {"?search=nobody", "null"},
      {"?department_id=" + ops + "&employment_type=full-time", "E1"},
  };
  // Each query must succeed and return exactly the listed codes; a case sensitive status
  // ("Inactive") or a search with no hit gives null.
  for (const auto& c : cases) {
    HttpResponse r = admin().Get("/api/v1/employees" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(Codes(r.JSON()), c.codes) << c.query;
  }
  // List items carry the current clock code and the position's name.
  Json list = admin().Get("/api/v1/employees?clock_mapped=yes").JSON();
  EXPECT_EQ(list[0]["clock_user_code"], "11");
  EXPECT_EQ(admin().Get("/api/v1/employees?position_id=" + pos).JSON()[0]["position_name"], "Clerk");
}

// The paged list for a manager of OPS and HR. Z9 sits in another department and stays out. E2 and
// E4 get an empty clock code, which leaves them unmapped. Sorting by name orders on first names:
// Adam (E2), Max_1 (E3), Maxa (E4), Zoe (E1).
TEST_F(EmployeeRoutes, PagedListFiltersSortsAndCounts) {
  const std::string ops = InsertDepartment(*pool_, "OPS");
  const std::string hr = InsertDepartment(*pool_, "HR");
  const std::string other = InsertDepartment(*pool_, "Other");
  const struct {
    const char* code;
    const char* first;
    std::string dept;
    const char* status;
    const char* clock;
  } rows[] = {
      {"E1", "Zoe", ops, "active", "11"},
      {"E2", "Adam", ops, "inactive", ""},
      {"E3", "Max_1", hr, "active", "33"},
      {"E4", "Maxa", hr, "active", ""},
  };
  for (const auto& r : rows) {
    Json b = EmployeeBody(r.code, r.dept);
    b["first_name"] = r.first;
    b["status"] = r.status;
    b["clock_user_code"] = r.clock;
    CreateEmployee(b);
  }
  CreateEmployee("Z9", other);
  HttpClient m = api_->Manager({ops, hr});

  // Every call asks for page 1, so the answer has the paged shape with items, total, counts and
  // options.
  const auto page = [&](const std::string& q) {
    HttpResponse r = m.Get("/api/v1/employees?page=1" + q);
    EXPECT_EQ(r.status, 200) << q << " " << r.body;
    return r.JSON();
  };
  Json all = page("");
  EXPECT_EQ(Codes(all["items"]), "E1,E2,E3,E4");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["page"], 1);
  // The default page size is 25.
  EXPECT_EQ(all["page_size"], 25);
  // Counts cover the whole scope: 4 employees, 3 of them active (E2 is inactive), and 2 without a
  // clock code (E2, E4).
  EXPECT_EQ(all["counts"].dump(), R"({"total":4,"active":3,"unmapped":2})") << "the scope's employees";
  EXPECT_EQ(all["options"]["department"].dump(), R"(["HR","OPS"])");
  EXPECT_EQ(all["options"]["clock"].dump(), R"(["Mapped","Unmapped"])");
  EXPECT_EQ(all["options"]["status"].dump(), R"(["active","inactive"])");
  EXPECT_EQ(all["items"][0]["clock_user_code"], "11");
  EXPECT_EQ(all["items"][0]["clock"], "Mapped");
  EXPECT_EQ(all["items"][0]["department_name"], "OPS");
  EXPECT_EQ(all["items"][1]["clock"], "Unmapped");

  // In these cases the direction must be exactly "desc", so "DESC" sorts ascending. An unknown
  // sort key falls back to code order, and with desc that gives E4..E1. In the search an
  // underscore matches any one character and a backslash makes it literal: max_ finds Max_1 and
  // Maxa, max\_ only Max_1. The search is also trimmed, so "  zo " finds Zoe.
  const struct {
    std::string query;
    std::string codes;
    int total;
  } cases[] = {
      {"&filter_clock=Unmapped", "E2,E4", 2},
      {"&filter_department=HR&filter_status=active", "E3,E4", 2},
      {"&sort=name", "E2,E3,E4,E1", 4},
      {"&sort=name&dir=desc", "E1,E4,E3,E2", 4},
      {"&sort=name&dir=DESC", "E2,E3,E4,E1", 4},
      {"&sort=clock&filter_department=HR", "E3,E4", 2},
      {"&sort=clock&dir=desc&filter_department=OPS", "E2,E1", 2},
      {"&sort=nonsense&dir=desc", "E4,E3,E2,E1", 4},
      {"&search=max_", "E3,E4", 2},
      {"&search=max%5C_", "E3", 1},
      {"&search=%25", "E1,E2,E3,E4", 4},
      {"&search=%20%20zo%20", "E1", 1},
      {"&page_size=3&sort=code", "E1,E2,E3", 4},
  };
  for (const auto& c : cases) {
    Json r = page(c.query);
    EXPECT_EQ(Codes(r["items"]), c.codes) << c.query;
    EXPECT_EQ(r["total"], c.total) << c.query;
  }
  Json narrowed = page("&filter_clock=Mapped");
  EXPECT_EQ(narrowed["options"]["clock"].dump(), R"(["Mapped","Unmapped"])") << "options come from every base row";
  // A filter narrows the items but not the counts, which still report all 4 employees in scope.
  EXPECT_EQ(narrowed["counts"]["total"], 4);
  EXPECT_EQ(Codes(m.Get("/api/v1/employees?page=2&page_size=3").JSON()["items"]), "E4");
  // page 0 is out of range and answers with the bounds of page and page_size.
  EXPECT_EQ(m.Get("/api/v1/employees?page=0").body,
            R"({"error":"page must be between 1 and 1000000 and page_size between 1 and 200"})");
  // An administrator's page covers every department, so Z9 appears.
  EXPECT_EQ(Codes(admin().Get("/api/v1/employees?page=1").JSON()["items"]), "E1,E2,E3,E4,Z9");
}

// The figures cover today and the 14 days before it. Those are days 0, 3 and 14: 480+470+455 =
// 1405 minutes, and 1405/60 = 23.41666… hours. Both the "late" day and the day with 7 late minutes
// count as late, giving 2. The absence on day 20 is outside the window, and only the open
// exception counts.
TEST_F(EmployeeRoutes, FiguresAndAttendanceOfTheLastDays) {
  const std::string dept = InsertDepartment(*pool_, "OPS");
  const std::string id = CreateEmployee("E1", dept);
  // Inserts one attendance day for E1 dated `back` days before today.
  const auto day = [&](int back, const char* status, int worked, int late, bool absent) {
    MustExec(*pool_,
             "INSERT INTO attendance_days (employee_id, work_date, day_status, worked_minutes, late_minutes, is_absent) "
             "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
             id, Today(-back), status, worked, late, absent);
  };
  day(0, "present", 480, 0, false);
  day(3, "late", 470, 0, false);
  day(14, "present", 455, 7, false);
  day(15, "present", 600, 9, false);  // older than 14 days: left out of the figures
  day(20, "absent", 0, 0, true);
  day(40, "present", 1, 0, false);    // outside the default attendance window
  // The day-3 row's id, which both exceptions below hang from.
  const std::string d3 = MustExec(*pool_, "SELECT id FROM attendance_days WHERE work_date = $1", Today(-3))[0][0].c_str();
  MustExec(*pool_,
           "INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity, status) "
           "VALUES ($1, $2, $3, 'MISSED_OUT', 'warning', 'open'), ($1, $2, $3, 'LATE_IN', 'info', 'resolved')",
           d3, id, Today(-3));

  HttpResponse stats = admin().Get("/api/v1/employees/" + id + "/stats");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.body,
            R"({"worked_minutes":1405,"worked_hours":23.416666666666668,"late_count":2,"absent_count":0,)"
            R"("open_exceptions_count":1})");

  // The attendance list defaults to the last 30 days and returns the newest first: days 0, 3, 14,
  // 15 and 20. Day 40 is left out.
  Json days = admin().Get("/api/v1/employees/" + id + "/attendance").JSON();
  ASSERT_EQ(days.size(), 5u) << days.dump();
  EXPECT_EQ(days[0]["work_date"], Midnight(Today()));
  EXPECT_EQ(days[0]["employee_code"], "E1");
  EXPECT_EQ(days[0]["employee_name"], "First E1 Last E1");
  EXPECT_EQ(days[0]["department_name"], "OPS");
  EXPECT_EQ(days[4]["work_date"], Midnight(Today(-20)));
  // Both ends of an explicit window are inclusive: days 3, 14 and 15 give 3 rows.
  const std::string window = "?start_date=" + Today(-15) + "&end_date=" + Today(-3);
  EXPECT_EQ(admin().Get("/api/v1/employees/" + id + "/attendance" + window).JSON().size(), 3u);
  // A start date that is not year-month-day keeps the 30-day default.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + id + "/attendance?start_date=" + Today(-45) + "T00:00:00Z").JSON().size(),
            5u);
  // A date without zero padding is also not year-month-day, so the default window stays.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + id + "/attendance?start_date=2000-1-1").JSON().size(), 5u);
  // With only an end date long past, the window holds no days and the answer is null.
  EXPECT_EQ(admin().Get("/api/v1/employees/" + id + "/attendance?end_date=2000-01-01").body, "null");
}

}  // namespace
}  // namespace kestrelon::testing
