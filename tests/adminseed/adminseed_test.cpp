// The adminseed program end to end against the test PostgreSQL.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/password.h"
#include "common/json.h"
#include "support/pg.h"
#include "support/process.h"
#include "support/seed.h"

namespace kestrelon {
namespace {

// Exit status plus the captured standard output and standard error of one adminseed run.
struct Run {
  int status;
  std::string out, err;
};

// Runs adminseed with arguments, standard input and environment overrides.
Run Seed(const std::vector<std::string>& args, const std::string& stdin_text, const std::string& url,
         std::map<std::string, std::string> env = {}) {
  // The counter gives every call its own standard input file, so two runs in one test never read
  // each other's input.
  static int n = 0;
  const std::string in = ::testing::TempDir() + "adminseed_stdin_" + std::to_string(n++);
  std::ofstream(in, std::ios::binary) << stdin_text;
  // The shell gets the binary path as $0 and the test's arguments as "$@". It then execs the
  // binary with standard input redirected from the file named in KS_STDIN, so no pipe has to be
  // fed while the process runs.
  std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" < \"$KS_STDIN\"",
                                 testing::BinaryDir() + "/cmd/adminseed/adminseed"};
  sh.insert(sh.end(), args.begin(), args.end());
  env.emplace("KS_STDIN", in);
  // emplace leaves an existing key alone, so a case's own ENV or DATABASE_URL passed in env
  // overrides these defaults.
  env.emplace("ENV", "production");
  env.emplace("SESSION_SECRET", "test-secret");
  env.emplace("DATABASE_URL", url);
  auto r = testing::Run("/bin/sh", sh, env);
  return Run{r.status, r.out, r.err};
}

// The fatal line's message and error members.
std::pair<std::string, std::string> Fatal(const std::string& err) {
  // Only the first line of stderr is parsed, with exceptions turned off, so text that is not JSON
  // gives a discarded value instead of a throw.
  auto line = Json::parse(err.substr(0, err.find('\n')), nullptr, false);
  // Putting the whole stderr into the message makes a failed comparison print everything the
  // program wrote.
  if (line.is_discarded()) return {"<not json: " + err + ">", ""};
  EXPECT_EQ(line.value("level", ""), "fatal");
  return {line.value("message", ""), line.value("error", "")};
}

class Adminseed : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh database named after the test, so the row counts see only that test's
    // runs.
    url_ = testing::FreshDatabase("adminseed_" +
                                  std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    pool_ = testing::OpenPool(url_);
  }
  void TearDown() override { pool_->Close(); }
  int64_t Count(const std::string& sql) { return testing::CountRows(*pool_, sql); }
  std::string url_;
  std::shared_ptr<db::Pool> pool_;
};

// A password that meets the policy; the tests feed it with and without a line ending.
constexpr char kGood[] = "Strong-Passw0rd!";

TEST_F(Adminseed, CreatesTheDefaultAdministratorOnce) {
  auto r = Seed({"bootstrap"}, std::string(kGood) + "\r\n", url_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "created production administrator \"admin\"\n");

  auto row = pool_->Exec("SELECT id::text, password_hash, full_name, role, status, first_login FROM users");
  ASSERT_TRUE(row && row->size() == 1);
  const std::string id = (*row)[0][0].c_str();
  EXPECT_TRUE(auth::CheckPassword(kGood, (*row)[0][1].c_str()));  // "\r\n" removed
  EXPECT_EQ(std::string((*row)[0][2].c_str()), "admin");
  EXPECT_EQ(std::string((*row)[0][3].c_str()), "admin");
  EXPECT_EQ(std::string((*row)[0][4].c_str()), "active");
  // The new administrator starts with first_login false.
  EXPECT_FALSE((*row)[0][5].as<bool>());

  // The seed must write exactly one audit event for the new user. It has no actor id and the actor
  // name "system", and both its previous and new values are NULL.
  auto ev = pool_->Exec(
      "SELECT actor_id IS NULL, actor_username, entity_type, entity_id, reason, previous_values IS NULL, "
      "new_values IS NULL FROM audit_events WHERE action = 'appliance.adminseed'");
  ASSERT_TRUE(ev && ev->size() == 1);
  EXPECT_TRUE((*ev)[0][0].as<bool>());
  EXPECT_EQ(std::string((*ev)[0][1].c_str()), "system");
  EXPECT_EQ(std::string((*ev)[0][2].c_str()), "user");
  EXPECT_EQ(std::string((*ev)[0][3].c_str()), id);
  EXPECT_EQ(std::string((*ev)[0][4].c_str()), "first production administrator created by local appliance command");
  EXPECT_TRUE((*ev)[0][5].as<bool>() && (*ev)[0][6].as<bool>());

  // A second run changes nothing.
  r = Seed({"bootstrap", "another"}, std::string(kGood) + "\n", url_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "an active administrator already exists; no changes made\n");
  // Still one user and one audit event: the second run, even with another username, wrote nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 1);
}

TEST_F(Adminseed, NormalisesTheNameKeepsBlanksInThePasswordAndIgnoresDisabledAdmins) {
  // A disabled admin row comes first. The seed still creates an administrator, so only an active
  // one stops it.
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO users (username, password_hash, full_name, role, status, first_login) "
                  "VALUES ('old-admin', 'x', 'Old', 'admin', 'disabled', false)"));
  // No newline at the end of input is accepted; the trailing blank stays.
  auto r = Seed({"bootstrap", "  Ops.Admin "}, "Another Secret 1 ", url_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Surrounding blanks are trimmed from the username and it is lowercased before it is printed and
  // stored.
  EXPECT_EQ(r.out, "created production administrator \"ops.admin\"\n");
  auto hash = pool_->Exec("SELECT password_hash FROM users WHERE username = 'ops.admin'");
  ASSERT_TRUE(hash && hash->size() == 1);
  EXPECT_TRUE(auth::CheckPassword("Another Secret 1 ", (*hash)[0][0].c_str()));
  // The hash does not match the password without its trailing blank, which proves the blank was
  // hashed and not trimmed.
  EXPECT_FALSE(auth::CheckPassword("Another Secret 1", (*hash)[0][0].c_str()));
}

TEST_F(Adminseed, Refusals) {
  const std::string usage = "usage: kestrelon-admin bootstrap [username]";
  const std::string badName = "username must be 3 to 50 lowercase letters, digits, dots, dashes or underscores";
  const std::string policy = "administrator password does not meet policy";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    std::map<std::string, std::string> env;
    std::string message, error;
  };
  // A case whose error is empty checks only the message. "Production" differs from the required
  // value only in case and is still refused. Port 1 on loopback makes the database connection
  // fail.
  const Case cases[] = {
      {"not production",
       {"bootstrap"},
       kGood,
       {{"ENV", "Production"}},
       "adminseed is for production appliance provisioning only",
       ""},
      {"no arguments", {}, kGood, {}, usage, ""},
      {"wrong word", {"seed"}, kGood, {}, usage, ""},
      {"three arguments", {"bootstrap", "a-b-c", "x"}, kGood, {}, usage, ""},
      {"two characters", {"bootstrap", "ab"}, kGood, {}, badName, ""},
      {"leading dot", {"bootstrap", ".admin"}, kGood, {}, badName, ""},
      {"short password", {"bootstrap"}, "short\n", {}, policy, "Password must be at least 12 characters"},
      {"empty input", {"bootstrap"}, "", {}, policy, "Password must be at least 12 characters"},
      {"contains name",
       {"bootstrap", "keeper"},
       "my-Keeper-pass-1\n",
       {},
       policy,
       "Password must not contain the username"},
      {"no database",
       {"bootstrap"},
       kGood,
       {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/x?sslmode=disable"}},
       "connect to database",
       ""},
  };
  for (const Case& c : cases) {
    auto r = Seed(c.args, c.stdin_text, url_, c.env);
    // Every refusal exits with status 1 and prints nothing on standard output.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    auto [message, error] = Fatal(r.err);
    EXPECT_EQ(message, c.message) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    // Nothing reveals the password typed.
    EXPECT_EQ(r.err.find("my-Keeper-pass-1"), std::string::npos) << c.name;
  }
  // All cases share one database, and none of them may leave a user or audit row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit_events"), 0);
}

}  // namespace
}  // namespace kestrelon
