// The audit writer against the real schema: stored values, defaults, and that
// an event and the caller's change commit together or not at all.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "common/uuid.h"
#include "support/pg.h"
#include "support/seed.h"

namespace kestrelon::audit {
namespace {

using Row = std::vector<std::optional<std::string>>;

class AuditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("audit")); }
  static void TearDownTestSuite() { delete url_; }

  void SetUp() override {
    pool_ = testing::OpenPool(*url_);
    testing::ResetTables(*pool_, {"audit_events", "departments", "users"});
    user_id_ = testing::InsertUser(*pool_, {.username = "ann", .full_name = "Ann"});
  }
  void TearDown() override { pool_->Close(); }

  // Every stored column but id and created_at, JSON columns as text.
  std::vector<Row> Rows() {
    auto r = pool_->Exec(
        "SELECT actor_id::text, actor_username, action, entity_type, entity_id, previous_values::text, "
        "new_values::text, reason, request_id, ip_address FROM audit_events ORDER BY id");
    EXPECT_TRUE(r.has_value());
    std::vector<Row> rows;
    if (!r) return rows;
    for (const auto& row : *r) {
      Row out;
      for (const auto& f : row) out.push_back(f.is_null() ? std::nullopt : std::optional(f.as<std::string>()));
      rows.push_back(std::move(out));
    }
    return rows;
  }

  int64_t Count(const std::string& table) { return testing::CountRows(*pool_, "SELECT count(*) FROM " + table); }

  static std::string* url_;
  std::shared_ptr<db::Pool> pool_;
  std::string user_id_;
};

std::string* AuditTest::url_ = nullptr;

TEST_F(AuditTest, DefaultsAndEmptyValues) {
  Event e;
  e.Action = "device.sync_time";
  e.EntityType = "device";
  e.EntityID = "d1";
  e.NewValues = Json::object();
  ASSERT_TRUE(LogPool(*pool_, e).has_value());

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // No actor id is SQL null, no name is "system", no previous values is SQL
  // null, an empty map is {}, and empty texts stay empty texts.
  EXPECT_EQ(rows[0], (Row{std::nullopt, "system", "device.sync_time", "device", "d1", std::nullopt, "{}", "", "", ""}));
}

TEST(StoredName, CutAfter200CharactersOnACharacterBoundary) {
  const std::string mark = "\xe2\x80\xa6";
  std::string euros;
  for (int i = 0; i < 201; ++i) euros += "\xe2\x82\xac";  // three bytes each
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + mark},
      {euros.substr(0, 600), euros.substr(0, 600)},
      {euros, euros.substr(0, 600) + mark},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredName(c.in), c.want) << c.in.size();
}

TEST_F(AuditTest, ValuesAreStoredAsJson) {
  Event e;
  e.ActorID = user_id_;
  e.ActorUsername = "ann";
  e.Action = "department.update";
  e.EntityType = "department";
  e.EntityID = "x";
  e.PreviousValues = Json{{"name", "Old <&>"}, {"code", "OPS"}, {"tags", Json::array({1, 2.5, nullptr})}};
  e.NewValues = Json("just text");
  ASSERT_TRUE(LogPool(*pool_, e).has_value());

  auto r = pool_->Exec("SELECT previous_values = $1::jsonb, new_values #>> '{}', request_id FROM audit_events",
                       std::string(R"({"code":"OPS","name":"Old <&>","tags":[1,2.5,null]})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE((*r)[0][0].as<bool>());
  EXPECT_EQ((*r)[0][1].as<std::string>(), "just text");
  EXPECT_EQ((*r)[0][2].as<std::string>(), "");
}

TEST_F(AuditTest, UnencodableValuesNameTheirSide) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<Json> prev, next;
    std::string text;
  };
  std::vector<Case> cases = {
      {Json{{"minutes", nan}}, std::nullopt, "failed to marshal previous values: unsupported value: NaN"},
      {std::nullopt, Json::array({std::numeric_limits<double>::infinity()}),
       "failed to marshal new values: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Event e;
    e.Action = "overtime.review";
    e.PreviousValues = c.prev;
    e.NewValues = c.next;
    auto st = LogPool(*pool_, e);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(st.error().kind(), ErrorKind::kWrapped);
  }
  EXPECT_EQ(Count("audit_events"), 0);
}

TEST_F(AuditTest, RolledBackTransactionLeavesNothing) {
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO departments (code, name) VALUES ('OPS', 'Ops')").has_value());
    Event e;
    e.Action = "department.create";
    e.EntityType = "department";
    ASSERT_TRUE(LogTx(*tx, e).has_value());
    tx->Rollback();
  }
  EXPECT_EQ(Count("audit_events"), 0);
  EXPECT_EQ(Count("departments"), 0);
}

TEST_F(AuditTest, InsertFailureFailsTheCallersChange) {
  Event e;
  e.ActorID = NewUUID();  // no such user
  e.Action = "department.create";
  e.EntityType = "department";
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec("INSERT INTO departments (code, name) VALUES ('OPS', 'Ops')").has_value());
    auto st = LogTx(*tx, e);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().text().starts_with("failed to insert audit event: ")) << st.error().text();
    EXPECT_EQ(st.error().sqlstate(), "23503");
    // The failed insert spoils the transaction: even a caller that went on
    // to commit would not store its change.
    (void)tx->Commit();
  }
  auto st = LogPool(*pool_, e);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("failed to insert audit event: "));
  EXPECT_EQ(Count("departments"), 0);
  EXPECT_EQ(Count("audit_events"), 0);
}

TEST_F(AuditTest, PoolAndTransactionWriteIdenticalRows) {
  Event e;
  e.ActorID = user_id_;
  e.ActorUsername = "ann";
  e.Action = "user.login_success";
  e.EntityType = "user";
  e.EntityID = user_id_;
  e.PreviousValues = Json{{"failed_logins", 2}};
  e.NewValues = Json{{"z", true}, {"a", "b"}};
  e.Reason = "signed in";
  e.IPAddress = "10.0.0.9";

  ASSERT_TRUE(LogPool(*pool_, e).has_value());
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(LogTx(*tx, e).has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0][0], user_id_);
  EXPECT_EQ(rows[0][8], "");  // request_id
}

}  // namespace
}  // namespace kestrelon::audit
