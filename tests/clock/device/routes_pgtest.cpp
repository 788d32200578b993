// The device routes over real HTTP on the assembled API, against simulated
// clocks over real TCP: registration and editing with their checks, the
// active flag, probe and time synchronisation results (also when the clock
// fails), collection on demand with its durability order and the device lock,
// and a device's outage, enrolled-user and punch lists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "clock/device_lock.h"
#include "clock/store.h"
#include "clockpoller/poller.h"
#include "clocksim/sim.h"
#include "journal/journal.h"
#include "support/temp_dir.h"
#include "support/api_fixture.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::clock {
namespace {

using namespace std::chrono;
using kestrelon::testing::At;
using kestrelon::testing::HttpClient;
using kestrelon::testing::HttpResponse;
using kestrelon::testing::MustExec;

constexpr char kSite[] = "America/Jamaica";
// The status and text the API gives for an unexpected failure.
constexpr char kServerError[] = "500 something went wrong; please try again";
// A well-formed UUID that no device has, to reach "not found" rather than "invalid id".
constexpr char kMissingID[] = "6f1c0d5e-8a8e-4c1e-9d55-1a2b3c4d5e6f";
constexpr char kBusy[] = "device is busy; retry after the current collection finishes";

// Joins status and error text, e.g. "404 device not found", so one string comparison checks both.
std::string Answer(const HttpResponse& r) { return std::to_string(r.status) + " " + r.ErrorText(); }

// N punches of users 101.., one a minute from 08:00 on 2024-06-01 (clock wall time).
std::vector<anviz::Record> Punches(int n) {
  std::vector<anviz::Record> out;
  for (int i = 0; i < n; ++i) {
    anviz::Record r;
    r.UserCode = 101 + static_cast<uint64_t>(i);
    r.PunchedAt = At("2024-06-01T08:00:00Z") + minutes(i);
    // Types alternate 0, 1, 0, ..., starting with user 101.
    r.Type = static_cast<uint8_t>(i % 2);
    out.push_back(r);
  }
  return out;
}

// A spec that fails to parse fails the test and falls back to a default Fault, so the test can
// still run on.
clocksim::Fault MakeFault(std::string_view spec) {
  auto f = clocksim::Fault::Parse(spec);
  EXPECT_TRUE(f.has_value()) << spec;
  return f.value_or(clocksim::Fault{});
}

// One API server, database and journal directory serve the suite. Each test truncates the device,
// audit, attendance and staff tables and removes the journal. The simulated clocks live in
// server_, which TearDown stops after every test.
class DeviceRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testing::TempDir();
    config::Config cfg = kestrelon::testing::ApiTestConfig();
    cfg.JournalDir = JournalDir();
    api_ = new kestrelon::testing::ApiServer(
        kestrelon::testing::OpenPool(kestrelon::testing::FreshDatabase("clock_device_routes")), cfg,
        *Zone::Load(kSite));
    admin_ = new HttpClient(api_->Admin());
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete api_;
    delete tmp_;
  }
  void SetUp() override {
    MustExec(Pool(), "TRUNCATE devices, audit_events, attendance_days, employees, departments CASCADE");
    std::filesystem::remove_all(JournalDir());
  }
  void TearDown() override { server_.Stop(); }

  static db::Pool& Pool() { return api_->pool(); }
  static HttpClient& Admin() { return *admin_; }
  static std::string JournalDir() { return *tmp_ / "journal"; }

  struct Sim {
    clocksim::Clock* clock;
    std::string id;
  };
  // A simulated clock in the site zone, registered through the API as active
  // (or, with switched_on false, without "is_active").
  Sim AddClock(const std::string& name, clocksim::ClockConfig cfg = {}, bool switched_on = true) {
    cfg.zone = kSite;
    // A device_code of 1 is replaced with 7; the port the simulator actually bound goes into the
    // registration body.
    if (cfg.device_code == 1) cfg.device_code = 7;
    auto clock = server_.Add(std::move(cfg));
    EXPECT_TRUE(clock.has_value());
    Json body = {{"name", name},
                 {"ip_address", "127.0.0.1"},
                 {"tcp_port", (*clock)->port()},
                 {"device_code", (*clock)->config().device_code}};
    if (switched_on) body["is_active"] = true;
    HttpResponse r = Admin().PostJSON("/api/v1/devices", body);
    EXPECT_EQ(r.status, 200) << r.body;
    // The id is empty when the response carries none, and later calls on it then fail visibly.
    return {*clock, r.JSON().value("id", "")};
  }
  Json Device(const std::string& id) { return Admin().Get("/api/v1/devices/" + id).JSON(); }
  int64_t Count(const std::string& sql) { return MustExec(Pool(), sql)[0][0].as<int64_t>(); }
  int64_t Ledger() { return Count("SELECT count(*) FROM clock_raw_punches"); }
  size_t Journaled() {
    // Reads from the earliest instant, so every entry written so far is counted.
    auto r = journal::Read(JournalDir(), At("1970-01-01T00:00:00Z"));
    EXPECT_FALSE(r.error.has_value());
    return r.entries.size();
  }
  // Joins every device row as text with the audit event count, so any change stored in either
  // shows up as a different string.
  std::string Fingerprint() {
    return MustExec(Pool(),
                    "SELECT concat_ws('|', (SELECT string_agg(d::text, ';' ORDER BY d.id) FROM devices d), "
                    "(SELECT count(*) FROM audit_events))")[0][0]
        .c_str();
  }

  static inline testing::TempDir* tmp_ = nullptr;
  static inline kestrelon::testing::ApiServer* api_ = nullptr;
  static inline HttpClient* admin_ = nullptr;
  clocksim::Server server_;
};

std::vector<std::string> Keys(const Json& obj) {
  std::vector<std::string> keys;
  // Keys come in iteration order; the expectations compare whole lists, so member order is checked
  // too.
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// An empty list answers "null", not "[]". Registration trims the name but not location_label, and
// ignores serial_number and last_error in the body. A body without is_active stores an inactive
// device, and an audit event records the acting admin.
TEST_F(DeviceRoutes, RegisterEchoesTheSettingsAndAudits) {
  EXPECT_EQ(Admin().Get("/api/v1/devices").body, "null");

  HttpResponse r = Admin().PostJSON("/api/v1/devices", {{"name", " Gate "},
                                                        {"ip_address", "10.0.0.5"},
                                                        {"tcp_port", 5010},
                                                        {"device_code", 3},
                                                        {"location_label", " Lobby "},
                                                        {"serial_number", "ignored"},
                                                        {"last_error", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = r.JSON();
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"id", "name", "ip_address", "tcp_port", "device_code", "location_label",
                                               "is_active", "time_drift_seconds", "user_count", "record_count",
                                               "created_at", "updated_at"}));
  EXPECT_EQ(d["name"], "Gate");
  EXPECT_EQ(d["location_label"], " Lobby ");
  EXPECT_EQ(d["is_active"], false) << "registered without is_active: inactive";

  const Json stored = Device(d["id"]);
  EXPECT_EQ(stored, d);
  HttpResponse list = Admin().Get("/api/v1/devices");
  ASSERT_TRUE(list.JSON().is_array());
  EXPECT_EQ(list.JSON().size(), 1u);

  auto ev = MustExec(Pool(),
                     "SELECT actor_username, entity_type, entity_id, new_values->>'name', new_values->>'is_active' "
                     "FROM audit_events WHERE action = 'device.register'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), "admin");
  EXPECT_EQ(ev[0][1].as<std::string>(), "device");
  EXPECT_EQ(ev[0][2].as<std::string>(), d["id"].get<std::string>());
  EXPECT_EQ(ev[0][3].as<std::string>(), "Gate");
  EXPECT_EQ(ev[0][4].as<std::string>(), "false");
}

// RunCycle never dials an inactive clock. After the flag is switched on, one cycle stores all
// three records and acknowledges them, leaving none new on the clock.
TEST_F(DeviceRoutes, ADeviceRegisteredWithoutTheFlagIsNotPolledUntilSwitchedOn) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(3);
  auto off = AddClock("Gate", cfg, false);
  EXPECT_EQ(Device(off.id)["is_active"], false);

  // The poller program's cycle over the same database.
  clockpoller::Poller program(api_->router().pool, Service(api_->router().pool, *Zone::Load(kSite)), nullptr, 60);
  program.RunCycle();
  EXPECT_TRUE(off.clock->Requests().empty()) << "an inactive clock is never dialled";
  EXPECT_EQ(Ledger(), 0);

  ASSERT_EQ(Admin().PutJSON("/api/v1/devices/" + off.id + "/active", {{"is_active", true}}).status, 200);
  program.RunCycle();
  EXPECT_EQ(Ledger(), 3);
  EXPECT_EQ(off.clock->NewCount(), 0u);
}

// Each bad member is sent both as an update and as a registration and must draw the same 400. A
// string where a number or bool belongs is a body error rather than a field error. The unchanged
// Fingerprint shows no refused request stored anything.
TEST_F(DeviceRoutes, SettingsAreCheckedBeforeAnythingIsStored) {
  HttpResponse created = Admin().PostJSON(
      "/api/v1/devices", {{"name", "Gate"}, {"ip_address", "10.0.0.5"}, {"tcp_port", 5010}, {"device_code", 3}});
  const std::string id = created.JSON()["id"];
  const Json good = {{"name", "Gate"}, {"ip_address", "10.0.0.5"}, {"tcp_port", 5010}, {"device_code", 3}};
  struct Case {
    std::string member;
    Json value;
    std::string want;
  } cases[] = {
      {"name", "   ", "400 device name is required"},
      {"ip_address", "10.0.0.300", "400 invalid IP address"},
      {"ip_address", "clock.example.com", "400 invalid IP address"},
      {"tcp_port", 0, "400 invalid TCP port"},
      {"tcp_port", 65536, "400 invalid TCP port"},
      {"device_code", -1, "400 invalid device code"},
      {"tcp_port", "5010", "400 invalid request body"},
      {"is_active", "yes", "400 invalid request body"},
  };
  const std::string before = Fingerprint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member + " " + c.value.dump());
    Json body = good;
    body[c.member] = c.value;
    EXPECT_EQ(Answer(Admin().PutJSON("/api/v1/devices/" + id, body)), c.want);
    EXPECT_EQ(Answer(Admin().PostJSON("/api/v1/devices", body)), c.want);
  }
  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices", "{")), "400 invalid request body");
  EXPECT_EQ(Fingerprint(), before) << "a refused request stores nothing";

  // A well-formed unknown id answers 404, while a malformed one answers 400 before any lookup.
  EXPECT_EQ(Answer(Admin().PutJSON("/api/v1/devices/" + std::string(kMissingID), good)), "404 device not found");
  EXPECT_EQ(Answer(Admin().PutJSON("/api/v1/devices/x", good)), "400 invalid device id");
  EXPECT_EQ(Answer(Admin().Get("/api/v1/devices/" + std::string(kMissingID))), "404 device not found");
  EXPECT_EQ(Answer(Admin().Get("/api/v1/devices/12")), "400 invalid device id");
}

// An update trims name and ip_address but not location_label. Leaving out is_active keeps the
// stored flag. The audit event stores old and new values, the new side without members the request
// does not set, such as id, and with updated_at equal to the response's.
TEST_F(DeviceRoutes, UpdateKeepsTheFlagUnlessGivenAndAuditsBothSides) {
  HttpResponse created = Admin().PostJSON("/api/v1/devices", {{"name", "Gate"},
                                                              {"ip_address", "10.0.0.5"},
                                                              {"tcp_port", 5010},
                                                              {"device_code", 3},
                                                              {"is_active", true}});
  const std::string id = created.JSON()["id"];

  HttpResponse r = Admin().PutJSON("/api/v1/devices/" + id, {{"name", " Back door "},
                                                             {"ip_address", " fe80::2 "},
                                                             {"tcp_port", 5011},
                                                             {"device_code", 4},
                                                             {"location_label", " Yard"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["name"], "Back door");
  EXPECT_EQ(r.JSON()["ip_address"], "fe80::2");
  EXPECT_EQ(r.JSON()["location_label"], " Yard");
  EXPECT_EQ(r.JSON()["is_active"], true) << "no is_active: the stored flag stays";
  EXPECT_EQ(r.JSON(), Device(id));

  auto ev = MustExec(Pool(),
                     "SELECT previous_values->>'name', new_values->>'name', new_values->>'is_active', "
                     "new_values->>'id', new_values->>'updated_at' = $1 FROM audit_events WHERE action = 'device.update'",
                     r.JSON()["updated_at"].get<std::string>());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), "Gate");
  EXPECT_EQ(ev[0][1].as<std::string>(), "Back door");
  EXPECT_EQ(ev[0][2].as<std::string>(), "true");
  EXPECT_EQ(ev[0][3].as<std::string>(), "") << "members the request does not set stay empty";
  EXPECT_TRUE(ev[0][4].as<bool>());

  r = Admin().PutJSON("/api/v1/devices/" + id, {{"name", "Back door"},
                                                {"ip_address", "10.0.0.6"},
                                                {"tcp_port", 5011},
                                                {"device_code", 4},
                                                {"is_active", false}});
  EXPECT_EQ(r.JSON()["is_active"], false);
}

TEST_F(DeviceRoutes, ActiveFlag) {
  HttpResponse created = Admin().PostJSON(
      "/api/v1/devices", {{"name", "Gate"}, {"ip_address", "10.0.0.5"}, {"tcp_port", 5010}, {"device_code", 3}});
  const std::string id = created.JSON()["id"];
  const std::string path = "/api/v1/devices/" + id + "/active";

  // A missing or null member, a body that is not JSON and the string "true" all get the same
  // answer: only a JSON boolean is accepted.
  EXPECT_EQ(Answer(Admin().PutJSON(path, Json::object())), "400 is_active is required");
  EXPECT_EQ(Answer(Admin().PutJSON(path, {{"is_active", nullptr}})), "400 is_active is required");
  EXPECT_EQ(Answer(Admin().Do("PUT", path, "not json")), "400 is_active is required");
  EXPECT_EQ(Answer(Admin().PutJSON(path, {{"is_active", "true"}})), "400 is_active is required");
  EXPECT_EQ(Answer(Admin().PutJSON("/api/v1/devices/x/active", {{"is_active", true}})), "400 invalid device id");
  EXPECT_EQ(Answer(Admin().PutJSON("/api/v1/devices/" + std::string(kMissingID) + "/active", {{"is_active", true}})),
            "404 device not found");

  EXPECT_EQ(Admin().PutJSON(path, {{"is_active", true}}).body, R"({"status":"updated","is_active":true})");
  EXPECT_EQ(Device(id)["is_active"], true);
  // Setting the value it already has still writes the row and the event.
  EXPECT_EQ(Admin().PutJSON(path, {{"IS_ACTIVE", true}}).body, R"({"status":"updated","is_active":true})");
  auto ev = MustExec(Pool(),
                     "SELECT previous_values::text, new_values::text FROM audit_events "
                     "WHERE action = 'device.set_active' ORDER BY id");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0][0].as<std::string>(), R"({"is_active": false})");
  EXPECT_EQ(ev[1][0].as<std::string>(), R"({"is_active": true})");
  EXPECT_EQ(ev[1][1].as<std::string>(), R"({"is_active": true})");
}

// A manager scoped to a department gets 403 on every device route; each request sends a JSON body,
// so the refusal cannot come from body parsing.
TEST_F(DeviceRoutes, OnlyAdministrators) {
  auto dept = kestrelon::testing::InsertDepartment(Pool(), "OPS");
  HttpClient manager = api_->Manager({dept});
  const std::string id = kestrelon::testing::InsertDevice(Pool(), "Gate");
  const std::string dev = "/api/v1/devices/" + id;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/v1/devices"},
      {"POST", "/api/v1/devices"},
      {"GET", dev},
      {"PUT", dev},
      {"PUT", dev + "/active"},
      {"POST", dev + "/probe"},
      {"POST", dev + "/sync-time"},
      {"POST", dev + "/collect"},
      {"GET", dev + "/outages"},
      {"GET", dev + "/users"},
      {"GET", dev + "/punches"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Answer(manager.Do(method, path, "{}", {{"Content-Type", "application/json"}})), "403 forbidden");
  }
}

// A successful probe reports the clock's counters and serial and stores them on the device, with
// both poll times set to the same instant. It acknowledges nothing, so all 12 records stay new. In
// each failure case the answer is still 200, with success false and a zero clock_time.
// error_message becomes last_error, and only last_polled_at is set.
TEST_F(DeviceRoutes, ProbeAnswersTheClockOrItsFailure) {
  clocksim::ClockConfig healthy;
  healthy.records = Punches(12);
  for (uint64_t code : {1, 2}) {
    clocksim::StaffEntry s;
    s.user_code = code;
    s.name = "User " + std::to_string(code);
    healthy.staff.push_back(s);
  }
  auto gate = AddClock("Gate", healthy);

  HttpResponse r = Admin().Post("/api/v1/devices/" + gate.id + "/probe");
  ASSERT_EQ(r.status, 200) << r.body;
  Json p = r.JSON();
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"success", "serial_number", "firmware_version", "user_count",
                                               "record_count", "clock_time", "time_drift_seconds"}));
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["serial_number"], "SIM7");
  EXPECT_EQ(p["firmware_version"], "");
  EXPECT_EQ(p["user_count"], 2);
  EXPECT_EQ(p["record_count"], 12);
  EXPECT_LE(std::abs(p["time_drift_seconds"].get<int>()), 1);
  Json d = Device(gate.id);
  EXPECT_EQ(d["serial_number"], "SIM7");
  EXPECT_EQ(d["user_count"], 2);
  EXPECT_EQ(d["record_count"], 12);
  EXPECT_EQ(d["last_polled_at"], d["last_successful_poll_at"]);
  EXPECT_EQ(d["clock_time"], p["clock_time"]);
  EXPECT_EQ(gate.clock->NewCount(), 12u) << "a probe downloads nothing";

  struct Case {
    std::string name;
    std::string fault;
    std::string message;
  } cases[] = {
      {"refusing", "refuse", "connection refused"},
      {"wrong device code", "code@0x38", "unable to read clock time: device id mismatch: got 8 want 7"},
      {"counters", "error:0x05@0x3c", "unable to read record counts: device returned error code 0x05"},
      {"serial", "error:0x05@0x24", "unable to read serial number: device returned error code 0x05"},
      {"foreign", "foreign@0x38", "unable to read clock time: bad STX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clock with the refuse fault is bound but never listens.
    clocksim::ClockConfig cfg;
    cfg.faults = {MakeFault(c.fault)};
    auto sim = AddClock(c.name, cfg);
    r = Admin().Post("/api/v1/devices/" + sim.id + "/probe");
    ASSERT_EQ(r.status, 200) << r.body;
    p = r.JSON();
    EXPECT_EQ(p["success"], false);
    EXPECT_EQ(p["clock_time"], "0001-01-01T00:00:00Z");
    const std::string message = p.value("error_message", "");
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    d = Device(sim.id);
    EXPECT_EQ(d["last_error"], message) << "the failure is recorded on the device";
    EXPECT_TRUE(d.contains("last_polled_at"));
    EXPECT_FALSE(d.contains("last_successful_poll_at"));
  }

  // Settings that cannot be dialled are refused before any connection.
  auto bad = AddClock("Bad address");
  // Set directly in the database to get past the registration check; the probe refuses the host
  // name before dialling, so the clock sees no request.
  MustExec(Pool(), "UPDATE devices SET ip_address = 'localhost' WHERE id = $1", bad.id);
  EXPECT_EQ(Admin().Post("/api/v1/devices/" + bad.id + "/probe").JSON()["error_message"], "invalid IP address");
  EXPECT_TRUE(bad.clock->Requests().empty());

  // A missing device on probe falls through to the generic 500, unlike sync-time's 404, and a
  // malformed id here reads "invalid id" rather than "invalid device id".
  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/" + std::string(kMissingID) + "/probe")), kServerError);
  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/x/probe")), "400 invalid id");
}

// The probe of the slowed clock runs on another client. A device list started 300 ms later must
// finish within 900 ms, so the probe holds nothing the list needs while it talks to the clock.
TEST_F(DeviceRoutes, ASlowProbeHoldsNoOtherRequest) {
  clocksim::ClockConfig slow;
  slow.faults = {MakeFault("slow:1s")};
  auto sim = AddClock("Slow", slow);

  HttpResponse probe;
  const auto start = steady_clock::now();
  std::thread t([&] {
    HttpClient other = api_->Admin();
    probe = other.Post("/api/v1/devices/" + sim.id + "/probe");
  });
  std::this_thread::sleep_for(milliseconds(300));
  const auto before_list = steady_clock::now();
  HttpResponse list = Admin().Get("/api/v1/devices");
  const auto list_took = steady_clock::now() - before_list;
  t.join();
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(list_took, milliseconds(900)) << "the list waited for the probe";
  EXPECT_EQ(probe.JSON()["success"], true) << probe.body;
  EXPECT_GE(steady_clock::now() - start, seconds(3)) << "three slow exchanges";
}

TEST_F(DeviceRoutes, SyncTimeSetsTheClockToTheSiteTime) {
  clocksim::ClockConfig fast;
  // The simulated clock runs 7 min 3 s ahead of the site's wall time.
  fast.offset = minutes(7) + seconds(3);
  auto sim = AddClock("Gate", fast);

  HttpResponse r = Admin().Post("/api/v1/devices/" + sim.id + "/sync-time");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json s = r.JSON();
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"success", "clock_time", "time_drift_seconds"}));
  EXPECT_EQ(s["success"], true);
  EXPECT_LE(std::abs(s["time_drift_seconds"].get<int>()), 1);
  // The clock's wall time, read in the site zone, must land within 2 s of system time, which shows
  // the clock was set to site local time rather than to UTC.
  const Instant site_now = Zone::Load(kSite)->FromLocal(sim.clock->WallNow());
  EXPECT_LE(abs(site_now - SystemNow()), seconds(2)) << "the clock now shows the site's wall time";
  Json d = Device(sim.id);
  EXPECT_EQ(d["clock_time"], s["clock_time"]);
  EXPECT_FALSE(d.contains("last_polled_at")) << "a synchronisation is not a poll";
  auto ev = MustExec(Pool(),
                     "SELECT entity_id, new_values->>'clock_time' FROM audit_events WHERE action = 'device.sync_time'");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0][0].as<std::string>(), sim.id);
  EXPECT_EQ(ev[0][1].as<std::string>(), s["clock_time"].get<std::string>());

  // Clock failures are answered inside the result and change no device column.
  struct Case {
    std::string fault;
    std::string message;
  } cases[] = {
      {"refuse", "connection refused"},
      {"error:0x05@0x39", "failed to set device time: device returned error code 0x05"},
      {"error:0x05@0x38", "failed to verify device time: device returned error code 0x05"},
  };
  // Failures answer 200 with success false, and the device's JSON stays identical: no column
  // changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    clocksim::ClockConfig cfg;
    cfg.faults = {MakeFault(c.fault)};
    auto other = AddClock("Failing " + c.fault, cfg);
    const Json before = Device(other.id);
    r = Admin().Post("/api/v1/devices/" + other.id + "/sync-time");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON()["success"], false);
    EXPECT_NE(r.JSON().value("error_message", "").find(c.message), std::string::npos) << r.body;
    EXPECT_EQ(Device(other.id), before);
  }

  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/" + std::string(kMissingID) + "/sync-time")), "404 device not found");
  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/x/sync-time")), "400 invalid id");
}

// One collect stores all 30 records as pending ledger rows, journals them and acknowledges them on
// the clock, and records a successful poll with both timestamps equal.
TEST_F(DeviceRoutes, CollectStoresJournalsThenAcknowledges) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(30);
  auto sim = AddClock("Gate", cfg);

  EXPECT_EQ(Admin().Post("/api/v1/devices/" + sim.id + "/collect").body, R"({"status":"collected"})");
  EXPECT_EQ(Ledger(), 30);
  EXPECT_EQ(Count("SELECT count(*) FROM clock_raw_punch_state WHERE compilation_status = 'pending'"), 30);
  EXPECT_EQ(Journaled(), 30u);
  EXPECT_EQ(sim.clock->NewCount(), 0u);
  const Json d = Device(sim.id);
  EXPECT_EQ(d["last_polled_at"], d["last_successful_poll_at"]);
  EXPECT_EQ(d["record_count"], 30);

  // Nothing new: still a successful collection.
  EXPECT_EQ(Admin().Post("/api/v1/devices/" + sim.id + "/collect").status, 200);
  EXPECT_EQ(Ledger(), 30);
}

// Each case breaks one step of collection and expects 502 with the message prefixed by "Gate: ".
// last_error stores it without those 6 characters. The clock keeps all 30 records as new. In the
// ledger case, users 101 and 102 are stored before 103 is refused, yet the journal already holds
// all 30. The retry fills the ledger without duplicate raw_hash values, journals the batch again
// and leaves no open outage.
TEST_F(DeviceRoutes, AFaultDuringCollectLosesAndDoublesNothing) {
  MustExec(Pool(), R"sql(
    CREATE OR REPLACE FUNCTION refuse_103() RETURNS trigger LANGUAGE plpgsql AS
    $$ BEGIN IF NEW.clock_user_code = '103' THEN RAISE EXCEPTION 'ledger refused'; END IF; RETURN NEW; END $$)sql");
  struct Case {
    std::string step;
    std::string fault;
    std::string message;  // after "Gate: "
    int64_t stored;
    size_t journaled;
  } cases[] = {
      {"download", "drop@0x40+1#1", "record download failed (clock not acknowledged): ", 0, 0},
      {"ledger", "", "ledger insert failed; clock not acknowledged: ERROR: ledger refused", 2, 30},
      {"acknowledge", "error:0x05@0x4e#1",
       "acknowledge failed (records are safe; will be re-read idempotently): device returned error code 0x05", 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Each case starts with a new device and an empty journal, so the counts belong to that case
    // alone.
    MustExec(Pool(), "TRUNCATE devices CASCADE");
    std::filesystem::remove_all(JournalDir());
    clocksim::ClockConfig cfg;
    cfg.records = Punches(30);
    auto sim = AddClock("Gate", cfg);
    if (!c.fault.empty()) sim.clock->AddFault(MakeFault(c.fault));
    if (c.step == "ledger") {
      MustExec(Pool(),
               "CREATE TRIGGER refuse_103 BEFORE INSERT ON clock_raw_punches FOR EACH ROW EXECUTE FUNCTION refuse_103()");
    }

    HttpResponse r = Admin().Post("/api/v1/devices/" + sim.id + "/collect");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_TRUE(r.ErrorText().starts_with("Gate: " + c.message)) << r.body;
    EXPECT_EQ(Device(sim.id)["last_error"], r.ErrorText().substr(6));
    EXPECT_EQ(sim.clock->NewCount(), 30u) << "the clock still holds every record as new";
    EXPECT_EQ(Ledger(), c.stored);
    EXPECT_EQ(Journaled(), c.journaled);

    if (c.step == "ledger") MustExec(Pool(), "DROP TRIGGER refuse_103 ON clock_raw_punches");
    r = Admin().Post("/api/v1/devices/" + sim.id + "/collect");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Ledger(), 30);
    EXPECT_EQ(Count("SELECT count(DISTINCT raw_hash) FROM clock_raw_punches"), 30);
    EXPECT_EQ(Journaled(), c.journaled + 30) << "the journal holds a re-read batch twice";
    EXPECT_EQ(sim.clock->NewCount(), 0u);
    EXPECT_EQ(Count("SELECT count(*) FROM device_poll_outages WHERE ended_at IS NULL"), 0);
  }
}

// While LockDevice holds the device, collect and sync-time answer 409 within 2 s without reaching
// the clock; the lock is released when the inner scope ends. An inactive device, and a port of 0
// written straight to the database, are refused with 502 before any dialling.
TEST_F(DeviceRoutes, CollectRefusals) {
  clocksim::ClockConfig cfg;
  cfg.records = Punches(5);
  auto sim = AddClock("Gate", cfg);
  const std::string path = "/api/v1/devices/" + sim.id + "/collect";

  // While another poll holds the clock the answer is at once, and the clock
  // is never spoken to by a second connection.
  {
    auto lock = LockDevice(Pool(), sim.id);
    ASSERT_TRUE(lock);
    const auto start = steady_clock::now();
    EXPECT_EQ(Answer(Admin().Post(path)), std::string("409 ") + kBusy);
    EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/" + sim.id + "/sync-time")), std::string("409 ") + kBusy);
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    EXPECT_TRUE(sim.clock->Requests().empty());
  }
  EXPECT_EQ(Admin().Post(path).status, 200) << "released";

  Admin().PutJSON("/api/v1/devices/" + sim.id + "/active", {{"is_active", false}});
  EXPECT_EQ(Answer(Admin().Post(path)), "502 device is inactive");
  Admin().PutJSON("/api/v1/devices/" + sim.id + "/active", {{"is_active", true}});

  MustExec(Pool(), "UPDATE devices SET tcp_port = 0 WHERE id = $1", sim.id);
  sim.clock->ClearRequests();
  EXPECT_EQ(Answer(Admin().Post(path)), "502 Gate: invalid TCP port");
  EXPECT_TRUE(sim.clock->Requests().empty());

  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/" + std::string(kMissingID) + "/collect")), "404 device not found");
  EXPECT_EQ(Answer(Admin().Post("/api/v1/devices/x/collect")), "400 invalid device id");
}

TEST_F(DeviceRoutes, ProductionWithoutAJournalHasNoPoller) {
  config::Config cfg = kestrelon::testing::ApiTestConfig();
  cfg.Environment = "production";
  // A journal directory of only spaces counts as none, so the production server is built without a
  // poller.
  cfg.JournalDir = "   ";
  kestrelon::testing::ApiServer prod(api_->router().pool, cfg, *Zone::Load(kSite));
  HttpClient admin = prod.Admin();
  const std::string id = kestrelon::testing::InsertDevice(Pool(), "Gate");
  EXPECT_EQ(Answer(admin.Post("/api/v1/devices/" + id + "/collect")), "500 poller not configured");
}

// Outages come newest first. The open one, 90 s old, reports whole minutes, so 1. The closed one
// runs from 04:30 to 04:00 three days later, 3 × 1440 − 30 = 4290 minutes. Of the four work dates,
// only the second and third fall inside its site dates, so it counts 2 CLOCK_GAP exceptions. An
// empty last_error is left out.
TEST_F(DeviceRoutes, Outages) {
  const std::string id = kestrelon::testing::InsertDevice(Pool(), "Gate");
  EXPECT_EQ(Admin().Get("/api/v1/devices/" + id + "/outages").body, "null");

  // A closed outage over 1-3 March (site dates) and an open one from 90 seconds ago.
  MustExec(Pool(),
           "INSERT INTO device_poll_outages (device_id, started_at, ended_at, last_error) VALUES "
           "($1, '2026-03-01T04:30:00Z', '2026-03-04T04:00:00Z', 'gone'), ($1, now() - interval '90 seconds', NULL, '')",
           id);
  const std::string dept = kestrelon::testing::InsertDepartment(Pool(), "OPS");
  const std::string emp = kestrelon::testing::InsertEmployee(Pool(), dept, "E1");
  // Work dates 28 Feb .. 4 Mar: the outage's site dates are 28 Feb (04:30 UTC
  // is 23:30 the day before) to 3 Mar.
  for (const char* date : {"2026-02-27", "2026-02-28", "2026-03-03", "2026-03-04"}) {
    MustExec(Pool(), R"sql(
      WITH day AS (INSERT INTO attendance_days (employee_id, work_date, day_status) VALUES ($1, $2, 'present') RETURNING id)
      INSERT INTO attendance_exceptions (attendance_day_id, employee_id, work_date, exception_code, severity)
      SELECT id, $1, $2, 'CLOCK_GAP', 'warning' FROM day)sql",
             emp, std::string(date));
  }

  HttpResponse r = Admin().Get("/api/v1/devices/" + id + "/outages");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.JSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["is_open"], true);
  EXPECT_EQ(list[0]["duration_minutes"], 1);
  EXPECT_FALSE(list[0].contains("ended_at"));
  EXPECT_FALSE(list[0].contains("last_error"));
  EXPECT_EQ(list[1]["is_open"], false);
  EXPECT_EQ(list[1]["duration_minutes"], 3 * 24 * 60 - 30);
  EXPECT_EQ(list[1]["last_error"], "gone");
  EXPECT_EQ(list[1]["clock_gap_exceptions"], 2);
  EXPECT_EQ(Keys(list[1]), (std::vector<std::string>{"id", "device_id", "started_at", "ended_at", "duration_minutes",
                                                     "is_open", "last_error", "clock_gap_exceptions"}));
  EXPECT_EQ(Answer(Admin().Get("/api/v1/devices/x/outages")), "400 invalid device id");
}

// Only this device's inventory is listed, ordered by code as text: "10", "100", "9". Code 10 has
// one row per current mapping, the device-specific one first. Code 9's mapping has ended, and code
// 100's is for the other device, so both are unmapped. A NULL and an empty name_on_clock are both
// left out.
TEST_F(DeviceRoutes, EnrolledUsersWithTheirCurrentMappings) {
  const std::string id = kestrelon::testing::InsertDevice(Pool(), "Gate");
  const std::string other = kestrelon::testing::InsertDevice(Pool(), "Other");
  EXPECT_EQ(Admin().Get("/api/v1/devices/" + id + "/users").body, "null");
  const std::string dept = kestrelon::testing::InsertDepartment(Pool(), "OPS");
  const std::string ann = kestrelon::testing::InsertEmployee(Pool(), dept, "E1");
  const std::string bob = kestrelon::testing::InsertEmployee(Pool(), dept, "E2");
  MustExec(Pool(),
           "INSERT INTO device_user_inventory (device_id, clock_user_code, name_on_clock, card_no, privilege, "
           "last_seen_at) VALUES ($1, '9', 'Nine', NULL, 0, now()), ($1, '10', NULL, '5001', 1, now()), "
           "($1, '100', '', NULL, 0, now()), ($2, '9', 'Elsewhere', NULL, 0, now())",
           id, other);
  kestrelon::testing::InsertMapping(Pool(), "10", ann, std::nullopt, "2020-01-01");
  kestrelon::testing::InsertMapping(Pool(), "10", bob, id, "2020-01-01");
  kestrelon::testing::InsertMapping(Pool(), "9", bob, std::nullopt, "2020-01-01", "2021-01-01");
  kestrelon::testing::InsertMapping(Pool(), "100", bob, other, "2020-01-01");

  HttpResponse r = Admin().Get("/api/v1/devices/" + id + "/users");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json list = r.JSON();
  ASSERT_EQ(list.size(), 4u) << r.body;
  std::vector<std::string> rows;
  for (const auto& u : list) {
    rows.push_back(u["clock_user_code"].get<std::string>() + " " + u.value("name_on_clock", "-") + " " +
                   (u["is_mapped"].get<bool>() ? u["employee_name"].get<std::string>() + "/" +
                                                     u["employee_code"].get<std::string>()
                                               : "unmapped"));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"10 - Test E2/E2", "10 - Test E1/E1", "100 - unmapped", "9 Nine unmapped"}));
  EXPECT_EQ(list[0]["card_no"], "5001");
  EXPECT_EQ(list[0]["privilege"], 1);
  EXPECT_EQ(list[0]["employee_id"], bob);
  EXPECT_FALSE(list[3].contains("employee_id"));
}

// Punches come newest first. The ignored one carries its error_reason but no employee, and the
// compiled one carries the employee's name. Members that are null are left out of each item.
// Adding page switches the answer to total plus items. search matches the employee name regardless
// of case, and page 0 is refused.
TEST_F(DeviceRoutes, LatestPunchesPlainAndPaged) {
  const std::string id = kestrelon::testing::InsertDevice(Pool(), "Gate");
  const std::string dept = kestrelon::testing::InsertDepartment(Pool(), "OPS");
  const std::string ann = kestrelon::testing::InsertEmployee(Pool(), dept, "E1");
  EXPECT_EQ(Admin().Get("/api/v1/devices/" + id + "/punches").body, "null");
  const int64_t first = kestrelon::testing::InsertRawPunch(Pool(), id, "77", At("2026-03-02T13:00:00Z"));
  const int64_t second = kestrelon::testing::InsertRawPunch(Pool(), id, "78", At("2026-03-02T14:00:00Z"), 1);
  MustExec(Pool(),
           "UPDATE clock_raw_punch_state SET compilation_status = 'compiled', employee_id = $2 WHERE raw_punch_id = $1",
           first, ann);
  MustExec(Pool(),
           "UPDATE clock_raw_punch_state SET compilation_status = 'ignored', error_reason = 'visitor' "
           "WHERE raw_punch_id = $1",
           second);

  const Json list = Admin().Get("/api/v1/devices/" + id + "/punches").JSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[0]["compilation_status"], "ignored");
  EXPECT_EQ(list[0]["error_reason"], "visitor");
  EXPECT_EQ(list[0]["punch_type"], 1);
  EXPECT_FALSE(list[0].contains("employee_name"));
  EXPECT_EQ(list[1]["employee_name"], "Test E1");
  EXPECT_EQ(list[1]["record_time"], "2026-03-02T13:00:00Z");
  EXPECT_EQ(Keys(list[1]), (std::vector<std::string>{"id", "device_id", "clock_user_code", "record_time", "punch_type",
                                                     "punch_state", "compilation_status", "employee_name",
                                                     "collected_at"}));

  HttpResponse paged = Admin().Get("/api/v1/devices/" + id + "/punches?page=1&page_size=1&sort=time&dir=desc");
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_EQ(paged.JSON()["total"], 2);
  ASSERT_EQ(paged.JSON()["items"].size(), 1u);
  EXPECT_EQ(paged.JSON()["items"][0]["id"], second);
  paged = Admin().Get("/api/v1/devices/" + id + "/punches?page=1&search=test%20e1");
  EXPECT_EQ(paged.JSON()["total"], 1);
  EXPECT_EQ(paged.JSON()["items"][0]["clock_user_code"], "77");
  EXPECT_EQ(Answer(Admin().Get("/api/v1/devices/" + id + "/punches?page=0")),
            "400 page must be between 1 and 1000000 and page_size between 1 and 200");
  EXPECT_EQ(Answer(Admin().Get("/api/v1/devices/x/punches")), "400 invalid device id");
}

}  // namespace
}  // namespace kestrelon::clock
