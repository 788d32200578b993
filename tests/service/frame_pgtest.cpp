// The services' start-up and shutdown frame, driven through the real programs.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/text.h"
#include "db/connect.h"
#include "log/log.h"
#include "support/pg.h"
#include "support/process.h"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { url_ = new std::string(testing::FreshDatabase("service_frame")); }
  static std::string Worker() { return testing::BinaryDir() + "/cmd/worker/worker"; }
  static std::string* url_;
};
std::string* FrameTest::url_ = nullptr;

TEST_F(FrameTest, WorkerStartsAndStopsOnSigterm) {
  auto p = testing::Process::Start(Worker(), {}, {{"DATABASE_URL", *url_}});
  ASSERT_TRUE(p.WaitForStderr("Successfully connected to PostgreSQL database pool", 15s)) << p.Stderr();
  std::this_thread::sleep_for(200ms);
  p.Signal(SIGTERM);
  auto st = p.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  const std::string err = p.Stderr();
  for (const char* m :
       {"Starting Brindlemar Kestrelon Recalculation Worker", "Shutting down worker...", "Worker stopped gracefully"}) {
    EXPECT_NE(err.find(m), std::string::npos) << m << "\n" << err;
  }
  // Services write "time" as whole Unix seconds.
  auto first = Json::parse(err.substr(0, err.find('\n')));
  EXPECT_TRUE(first["time"].is_number_integer());
  EXPECT_EQ(first["level"], "info");
}

TEST_F(FrameTest, RefusesUnknownZoneAndUnreachableDatabase) {
  auto zone = testing::Run(Worker(), {}, {{"DATABASE_URL", *url_}, {"SITE_TIMEZONE", "Mars/Olympus"}});
  EXPECT_EQ(zone.status, 1);
  EXPECT_NE(zone.err.find(R"("message":"Invalid SITE_TIMEZONE")"), std::string::npos) << zone.err;
  EXPECT_NE(zone.err.find(R"("timezone":"Mars/Olympus")"), std::string::npos) << zone.err;

  auto down = testing::Run(Worker(), {}, {{"DATABASE_URL", "postgres://postgres@127.0.0.1:1/none?sslmode=disable"}});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find(R"("message":"Database connection failed")"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find("unable to ping database: "), std::string::npos) << down.err;
}

TEST_F(FrameTest, ConnectErrorsAndPoolLimit) {
  auto bad = db::Connect(5s, "postgres://admin:hunter2@[::1/db");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().text(), "unable to parse database url: ")) << bad.error().text();
  EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << bad.error().text();

  std::string big = *url_ + "&pool_max_conns=50&pool_min_conns=40";
  auto pool = db::Connect(10s, big);
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ((*pool)->options().max_conns, 25);
  EXPECT_EQ((*pool)->options().min_conns, 5);
  std::vector<db::Conn> held;
  for (int i = 0; i < 25; ++i) {
    auto c = (*pool)->Acquire();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  EXPECT_EQ((*pool)->open_count(), 25);
  held.clear();
  (*pool)->Close();
}

}  // namespace
}  // namespace kestrelon
