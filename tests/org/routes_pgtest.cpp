// The department and position routes over real HTTP on the assembled API:
// creation as given, normalised updates, the department scope of managers,
// the guards, and that a refused or failed write leaves nothing behind.
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::testing {
namespace {

// Joins the status code and the error text into one string such as "400 invalid department id", so
// one comparison checks both against the expected refusal.
std::string Refusal(const HttpResponse& r) { return std::to_string(r.status) + " " + r.ErrorText(); }

// Lists the keys in the order the object yields them. The expected key lists below are not
// alphabetical, so these checks compare the order in which the fields arrive in the response.
std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The names of a listed array, in order (none for null).
std::vector<std::string> Names(const HttpResponse& r) {
  std::vector<std::string> names;
  // A body of null parses to a non-array, so an empty listing gives an empty vector instead of
  // failing.
  const Json list = r.JSON();
  if (list.is_array()) {
    for (const Json& d : list) names.push_back(d["name"]);
  }
  return names;
}

// The generic refusal expected when a write fails inside the database, for example on a reference
// to a row that does not exist. It carries no detail of the cause.
constexpr char kServerError[] = "500 something went wrong; please try again";
// A well-formed UUID that the tests rely on matching no department or position, so requests get
// past id parsing and reach the database.
constexpr char kMissingID[] = "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";

class OrgRoutes : public ::testing::Test {
 protected:
  // Every test in the suite shares one database and one server, so rows persist from test to test.
  // Later assertions therefore look for specific names or ids rather than exact totals.
  static void SetUpTestSuite() {
    api_ = new ApiServer(OpenPool(FreshDatabase("org_routes")));
    admin_ = new HttpClient(api_->Admin());
  }
  static void TearDownTestSuite() {
    // The client is deleted before the server it was obtained from.
    delete admin_;
    delete api_;
  }

  static db::Pool& Pool() { return api_->pool(); }
  static HttpClient& Admin() { return *admin_; }

  // Uses the name as both code and name and returns the new id. If creation fails, the failure is
  // recorded as a non-fatal expectation and an empty id is returned, so the calling test carries
  // on.
  static std::string CreateDepartment(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    Json body = {{"code", name}, {"name", name}};
    if (parent) body["parent_id"] = *parent;
    HttpResponse r = Admin().PostJSON("/api/v1/departments", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON().value("id", "");
  }
  static void SetActive(const std::string& path, bool active) {
    // Expects the exact body {"status":"ok"}, not just a 200 status.
    HttpResponse r = Admin().PutJSON(path + "/active", {{"is_active", active}});
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }

  // Renders every department and position row as text, ordered by id, and appends the audit event
  // count. Two equal fingerprints show that no row was added, changed or removed and no audit
  // event was written in between.
  static std::string Fingerprint() {
    return MustExec(Pool(),
                    "SELECT concat_ws('|', (SELECT string_agg(d::text, ';' ORDER BY d.id) FROM departments d), "
                    "(SELECT string_agg(p::text, ';' ORDER BY p.id) FROM positions p), "
                    "(SELECT count(*) FROM audit_events))")[0][0]
        .c_str();
  }

  static inline ApiServer* api_ = nullptr;
  static inline HttpClient* admin_ = nullptr;
};

// The JSON literal null, not an empty array, is what an empty listing returns. This holds only
// while no department or position exists yet, so with the shared database it relies on running
// before the other tests.
TEST_F(OrgRoutes, EmptyListsAreNull) {
  EXPECT_EQ(Admin().Get("/api/v1/departments").body, "null");
  EXPECT_EQ(Admin().Get("/api/v1/positions").body, "null");
}

TEST_F(OrgRoutes, CreationStoresAsGivenUpdateNormalises) {
  // Creation stores code and name exactly as sent, including spaces and lowercase. An explicit
  // null parent_id is accepted and means no parent.
  HttpResponse r = Admin().PostJSON("/api/v1/departments", {{"code", " ops "}, {"name", "Operations "}, {"parent_id", nullptr}});
  ASSERT_EQ(r.status, 200) << r.body;
  // With no parent, the response leaves out parent_id altogether, which gives six keys.
  EXPECT_EQ(Keys(r.JSON()), (std::vector<std::string>{"id", "code", "name", "is_active", "created_at", "updated_at"}));
  EXPECT_EQ(r.JSON()["code"], " ops ");
  EXPECT_EQ(r.JSON()["name"], "Operations ");
  EXPECT_EQ(r.JSON()["is_active"], true);
  const std::string id = r.JSON()["id"];

  // An update trims both fields and upper-cases the code: " ops " becomes "OPS" and "  Operations
  // " becomes "Operations". created_at keeps its value from creation.
  HttpResponse u = Admin().PutJSON("/api/v1/departments/" + id, {{"code", " ops "}, {"name", "  Operations "}});
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.JSON()["code"], "OPS");
  EXPECT_EQ(u.JSON()["name"], "Operations");
  EXPECT_EQ(u.JSON()["created_at"], r.JSON()["created_at"]);

  const std::string child = CreateDepartment("Ops child", id);
  // An update that sends the same parent again keeps it.
  HttpResponse c = Admin().PutJSON("/api/v1/departments/" + child, {{"code", "och"}, {"name", "Ops child"}, {"parent_id", id}});
  EXPECT_EQ(c.JSON()["parent_id"], id);
  // Without parent_id the department moves to the top.
  c = Admin().PutJSON("/api/v1/departments/" + child, {{"code", "och"}, {"name", "Ops child"}});
  EXPECT_FALSE(c.JSON().contains("parent_id"));

  // Each write leaves one audit event, and ordering by id gives the create before the update. The
  // create event records the code as sent and the update records the normalised code. The third
  // column shows that previous_values is null on the update event.
  auto ev = MustExec(Pool(),
                     "SELECT action, new_values ->> 'code', previous_values IS NULL FROM audit_events "
                     "WHERE entity_type = 'department' AND entity_id = $1 ORDER BY id",
                     id);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "department.create");
  EXPECT_EQ(std::string(ev[0][1].c_str()), " ops ");
  EXPECT_EQ(std::string(ev[1][0].c_str()), "department.update");
  EXPECT_EQ(std::string(ev[1][1].c_str()), "OPS");
  EXPECT_TRUE(ev[1][2].as<bool>());
}

TEST_F(OrgRoutes, RefusalsChangeNothing) {
  const std::string dept = CreateDepartment("Refusals");
  HttpResponse p = Admin().PostJSON("/api/v1/positions", {{"code", "clerk"}, {"name", "Clerk"}});
  ASSERT_EQ(p.status, 200);
  const std::string position = p.JSON()["id"];
  // Held as a std::string so the paths below can be built with +.
  const std::string missing = kMissingID;
  struct Case {
    std::string method, path, body, want;
  };
  // Each case is a method, a path under /api/v1, a raw body and the expected "status text". Blank
  // or whitespace-only fields are refused after trimming, and so are absent fields, ids that are
  // not UUIDs and bodies that are malformed or of the wrong type. Well-formed references to
  // missing rows pass validation and fail in the database with the generic 500.
  const std::vector<Case> cases = {
      {"PUT", "/departments/" + dept, R"({"code": "R", "name": "   "})", "400 code and name are required"},
      {"PUT", "/departments/" + dept, R"({"code": " ", "name": "R"})", "400 code and name are required"},
      {"PUT", "/departments/" + dept, R"({"name": "R"})", "400 code and name are required"},
      {"PUT", "/departments/abc", R"({"code": "R", "name": "R"})", "400 invalid department id"},
      {"PUT", "/departments/abc/active", R"({"is_active": true})", "400 invalid department id"},
      {"PUT", "/departments/" + missing, R"({"code": "R", "name": "R"})", kServerError},
      {"PUT", "/departments/" + missing + "/active", R"({"is_active": true})", kServerError},
      {"PUT", "/departments/" + dept + "/active", R"({"is_active": "no"})", "400 invalid request body"},
      {"POST", "/departments", "{", "400 invalid request body"},
      {"POST", "/departments", R"({"code": "R", "name": "R", "parent_id": "not-a-uuid"})", "400 invalid request body"},
      {"POST", "/departments", R"({"code": "R", "name": "R", "parent_id": ""})", "400 invalid request body"},
      {"POST", "/departments", R"({"code": "R", "name": "R", "parent_id": ")" + missing + "\"}", kServerError},
      {"PUT", "/departments/" + dept, R"({"code": "R", "name": "R", "parent_id": ")" + missing + "\"}", kServerError},
      {"PUT", "/positions/" + position, R"({"code": "", "name": "Clerk"})", "400 code and name are required"},
      {"PUT", "/positions/1", R"({"code": "C", "name": "C"})", "400 invalid position id"},
      {"PUT", "/positions/1/active", R"({"is_active": false})", "400 invalid position id"},
      {"PUT", "/positions/" + missing, R"({"code": "C", "name": "C"})", kServerError},
      {"POST", "/positions", R"({"code": "C", "name": "C", "department_id": ")" + missing + "\"}", kServerError},
      {"POST", "/positions", R"({"code": 1, "name": "C"})", "400 invalid request body"},
  };
  // Taken once, after the setup writes, so only the requests in the table are measured.
  const std::string before = Fingerprint();
  for (const auto& c : cases) {
    // Do sends the body unchanged, so malformed JSON such as "{" reaches the server as written.
    HttpResponse r = Admin().Do(c.method, "/api/v1" + c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), c.want) << c.method << " " << c.path << " " << c.body;
  }
  // No refused or failed request may leave a row or an audit event behind.
  EXPECT_EQ(Fingerprint(), before);
}

TEST_F(OrgRoutes, AnEmptyBodyDeactivates) {
  const std::string dept = CreateDepartment("Deactivated");
  const std::string path = "/api/v1/departments/" + dept + "/active";
  // An empty object leaves is_active unset, and the route stores that as false. Sending it a
  // second time is still answered with ok.
  for (int i = 0; i < 2; ++i) {  // the same flag again is accepted and audited
    HttpResponse r = Admin().PutJSON(path, Json::object());
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  EXPECT_FALSE(MustExec(Pool(), "SELECT is_active FROM departments WHERE id = $1", dept)[0][0].as<bool>());
  // Both requests are audited even though the second changes nothing, and the later event records
  // false.
  auto ev = MustExec(Pool(),
                     "SELECT new_values ->> 'is_active' FROM audit_events "
                     "WHERE action = 'department.set_active' AND entity_id = $1",
                     dept);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(std::string(ev[1][0].c_str()), "false");
}

TEST_F(OrgRoutes, ManagersSeeTheirScope) {
  // Site: North > North East > North East Yard; North > North West (inactive)
  // > North West Depot; South.
  const std::string north = CreateDepartment("North");
  const std::string northEast = CreateDepartment("North East", north);
  CreateDepartment("North East Yard", northEast);
  const std::string northWest = CreateDepartment("North West", north);
  CreateDepartment("North West Depot", northWest);
  const std::string south = CreateDepartment("South");
  // A manager's scope is the assigned department and its active descendants. North West is
  // inactive, so neither it nor its child North West Depot, which is itself active, appears for
  // the manager of North.
  SetActive("/api/v1/departments/" + northWest, false);

  HttpClient manager = api_->Manager({north});
  EXPECT_EQ(Names(manager.Get("/api/v1/departments")),
            (std::vector<std::string>{"North", "North East", "North East Yard"}));
  HttpClient southern = api_->Manager({south});
  EXPECT_EQ(Names(southern.Get("/api/v1/departments")), (std::vector<std::string>{"South"}));
  // A manager with no departments gets null, just as for an empty table.
  HttpClient none = api_->Manager({});
  EXPECT_EQ(none.Get("/api/v1/departments").body, "null");

  // A deactivated department drops out of its manager's scope at once.
  SetActive("/api/v1/departments/" + south, false);
  // The same client is used, and the scope is read again on this request. The answer is an empty
  // listing with status 200, not a refusal.
  HttpResponse gone = southern.Get("/api/v1/departments");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "null");

  // Administrators see every department, active or not, by name.
  std::vector<std::string> all = Names(Admin().Get("/api/v1/departments"));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  for (const char* name : {"North", "North West", "North West Depot", "South"}) {
    EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
  }
}

TEST_F(OrgRoutes, Positions) {
  const std::string dept = CreateDepartment("Positions dept");
  // department_id is optional. When it is absent, the key is left out of the response, as
  // parent_id is for departments.
  HttpResponse a = Admin().PostJSON("/api/v1/positions", {{"code", "zk"}, {"name", "Zookeeper"}, {"department_id", dept}});
  HttpResponse b = Admin().PostJSON("/api/v1/positions", {{"code", "AC"}, {"name", "Accountant"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  // A position carries seven keys, department_id among them, in this order.
  EXPECT_EQ(Keys(a.JSON()), (std::vector<std::string>{"id", "code", "name", "department_id", "is_active", "created_at",
                                                      "updated_at"}));
  EXPECT_EQ(a.JSON()["department_id"], dept);
  EXPECT_EQ(a.JSON()["code"], "zk");
  EXPECT_FALSE(b.JSON().contains("department_id"));
  const std::string zk = a.JSON()["id"];

  // Position updates normalise as department updates do: " zk " becomes "ZK" and " Zoo keeper "
  // becomes "Zoo keeper".
  HttpResponse u = Admin().PutJSON("/api/v1/positions/" + zk, {{"code", " zk "}, {"name", " Zoo keeper "}, {"department_id", dept}});
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(u.JSON()["code"], "ZK");
  EXPECT_EQ(u.JSON()["name"], "Zoo keeper");
  HttpResponse off = Admin().PutJSON("/api/v1/positions/" + zk + "/active", {{"is_active", false}});
  EXPECT_EQ(off.body, R"({"status":"ok"})");

  // Every position, inactive ones too, by name; managers read them as well.
  HttpClient manager = api_->Manager({});
  HttpResponse list = manager.Get("/api/v1/positions");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names = Names(list);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "Zoo keeper"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Accountant"), names.end());

  // One audit event for each of the three writes, in the order the writes were made.
  auto ev = MustExec(Pool(),
                     "SELECT action FROM audit_events WHERE entity_type = 'position' AND entity_id = $1 ORDER BY id", zk);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(std::string(ev[0][0].c_str()), "position.create");
  EXPECT_EQ(std::string(ev[1][0].c_str()), "position.update");
  EXPECT_EQ(std::string(ev[2][0].c_str()), "position.set_active");
}

TEST_F(OrgRoutes, ManagersNeverWrite) {
  const std::string dept = CreateDepartment("Guarded");
  HttpClient manager = api_->Manager({dept});
  const std::string before = Fingerprint();
  // Every write route, some naming ids that would fail later or bodies missing fields a route
  // reads. Each must still get 403, which shows the permission check happens before the body is
  // read or any lookup is made.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/departments"},  {"PUT", "/departments/" + dept},  {"PUT", "/departments/" + dept + "/active"},
      {"POST", "/positions"},    {"PUT", std::string("/positions/") + kMissingID},
      {"PUT", std::string("/positions/") + kMissingID + "/active"},
  };
  for (const auto& [method, path] : writes) {
    HttpResponse r = manager.Do(method, "/api/v1" + path, R"({"code": "X", "name": "X"})",
                                {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), "403 forbidden") << method << " " << path;
  }
  EXPECT_EQ(Fingerprint(), before);
  // Reading needs reference.read.
  EXPECT_EQ(manager.Get("/api/v1/departments").status, 200);
  // The only user linked to this new department is the manager created above.
  const std::string managerID =
      MustExec(Pool(), "SELECT user_id::text FROM user_departments WHERE department_id = $1", dept)[0][0].c_str();
  // An explicit denial row for reference.read turns the manager's earlier 200 into 403 on both
  // list routes.
  MustExec(Pool(), "INSERT INTO user_permissions (user_id, permission, allowed) VALUES ($1, 'reference.read', false)",
           managerID);
  EXPECT_EQ(Refusal(manager.Get("/api/v1/departments")), "403 forbidden");
  EXPECT_EQ(Refusal(manager.Get("/api/v1/positions")), "403 forbidden");
}

TEST_F(OrgRoutes, AFailedAuditWriteLeavesNothing) {
  const std::string dept = CreateDepartment("Audit");
  HttpResponse p = Admin().PostJSON("/api/v1/positions", {{"code", "AUD"}, {"name", "Auditor"}});
  ASSERT_EQ(p.status, 200);
  const std::string position = p.JSON()["id"];
  // A trigger that raises on every insert into audit_events makes each write fail at its audit
  // step. An unchanged fingerprint afterwards shows that the entity change is committed only
  // together with its audit event.
  MustExec(Pool(),
           "CREATE OR REPLACE FUNCTION refuse_audit() RETURNS trigger LANGUAGE plpgsql AS "
           "$$BEGIN RAISE EXCEPTION 'audit refused'; END$$");
  MustExec(Pool(), "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_events FOR EACH ROW EXECUTE FUNCTION refuse_audit()");
  const std::string before = Fingerprint();
  // One body serves all six routes: code and name for creates and updates, is_active false for the
  // active routes. Every route therefore gets past validation and fails only at the audit insert,
  // giving the generic 500.
  const std::string body = R"({"code": "NEW", "name": "New", "is_active": false})";
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/departments"}, {"PUT", "/departments/" + dept}, {"PUT", "/departments/" + dept + "/active"},
      {"POST", "/positions"},   {"PUT", "/positions/" + position}, {"PUT", "/positions/" + position + "/active"},
  };
  for (const auto& [method, path] : writes) {
    HttpResponse r = Admin().Do(method, "/api/v1" + path, body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(Refusal(r), kServerError) << method << " " << path;
  }
  // The trigger is dropped so the tests that follow can write audit events again. The fingerprint
  // query that comes next only reads.
  MustExec(Pool(), "DROP TRIGGER refuse_audit ON audit_events");
  EXPECT_EQ(Fingerprint(), before);
}

}  // namespace
}  // namespace kestrelon::testing
