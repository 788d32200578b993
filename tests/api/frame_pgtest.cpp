// The frame against a real database: readiness and the paged listing
// (bounds, search wildcards, filters and their options, counts, sorting with
// its fallback and tie-break, parameters only).
#include <gtest/gtest.h>

#include "api/paged.h"
#include "api/respond.h"
#include "api/router.h"
#include "http/testserver.h"
#include "support/pg.h"

namespace kestrelon::api {
namespace {

using testing::HttpClient;
using testing::HttpResponse;

// 30 people; number 30 is "archived" and left out of the base rows by its
// parameter, so the listings see 29. Names 6 to 10 are all "Zed" (a tie that
// the id decides).
constexpr std::string_view kSchema = R"sql(
CREATE TABLE people (
  id uuid PRIMARY KEY,
  code text NOT NULL,
  first_name text NOT NULL,
  dept text,
  status text NOT NULL,
  clock_user_code text
);
INSERT INTO people
SELECT ('00000000-0000-0000-0000-' || lpad(g::text, 12, '0'))::uuid,
       'E' || lpad(g::text, 3, '0'),
       CASE g WHEN 1 THEN 'Ann' WHEN 2 THEN 'ANNA' WHEN 3 THEN 'Ahn' WHEN 4 THEN '50% Off'
              WHEN 5 THEN 'snake_case' ELSE CASE WHEN g <= 10 THEN 'Zed' ELSE 'Person' || g END END,
       CASE g % 4 WHEN 0 THEN NULL WHEN 1 THEN 'Ops' WHEN 2 THEN 'Sales' ELSE '' END,
       CASE WHEN g = 30 THEN 'archived' WHEN g % 3 = 0 THEN 'inactive' ELSE 'active' END,
       CASE g % 5 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE g::text END
FROM generate_series(1, 30) g;
)sql";

// The placeholder $1 is bound from the listing's args ("archived"), so row 30 drops out and every
// unfiltered total below is 29.
constexpr std::string_view kBase =
    "SELECT id, code, first_name, dept, status, clock_user_code FROM people WHERE status <> $1";

// Builds the database once per suite, then gives each test its own pool, routes and server over
// that shared data.
class PagedTest : public ::testing::Test {
 protected:
  // Creates an empty database and loads the schema and rows in one committed transaction. The
  // setup pool is closed afterwards; each test opens its own pool in SetUp.
  static void SetUpTestSuite() {
    url_ = new std::string(kestrelon::testing::EmptyDatabase("api_frame"));
    auto pool = kestrelon::testing::OpenPool(*url_);
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->ExecMulti(kSchema));
    ASSERT_TRUE(tx->Commit());
    pool->Close();
  }
  // The URL lives on the heap behind a static pointer so that it outlives every test in the suite.
  // It is freed only here.
  static void TearDownTestSuite() { delete url_; }

  // router_.pool must be set before RegisterRoutes and the handlers run. The lambdas read it
  // through this at request time, while each PagedQuery is captured by value.
  void SetUp() override {
    router_.pool = kestrelon::testing::OpenPool(*url_);
    ASSERT_TRUE(RegisterRoutes(app_, router_));
    PagedQuery people;
    people.base = kBase;
    people.args = {"archived"};
    // Maps a query key (filter_dept) to its column. Sorts map a key to an SQL expression, so
    // sort=first_name is not accepted even though it names a column.
    people.filters = {{"dept", "dept"}, {"status", "status"}};
    people.sorts = {{"code", "code"}, {"name", "lower(first_name)"}};
    people.search = {"code", "first_name"};
    // Used when the sort key is unknown. The tests show the order is code ascending in that case.
    people.defaultSort = "code";
    app_.Get("/people", [this, people](http::Context& c) { pagedQuery(c, *router_.pool, people); });
    // A copy with one extra filter on clock_user_code. Only this route's listing returns non-empty
    // counts.
    PagedQuery withClock = people;
    withClock.filters.emplace_back("clock", "clock_user_code");
    app_.Get("/people-clock", [this, withClock](http::Context& c) { pagedQuery(c, *router_.pool, withClock); });
    // Still references $1, so the single "archived" argument fits, but the table is missing and
    // the query fails at run time.
    PagedQuery broken = people;
    broken.base = "SELECT id FROM no_such_table WHERE $1::text IS NOT NULL";
    app_.Get("/broken", [this, broken](http::Context& c) { pagedQuery(c, *router_.pool, broken); });
    // Started last, after every route is registered on app_.
    server_ = std::make_unique<kestrelon::testing::TestServer>(app_);
  }
  // The server is stopped before the pool its handlers use is closed.
  void TearDown() override {
    server_.reset();
    router_.pool->Close();
  }

  // Checks the status and JSON content type non-fatally, so the test still gets the parsed body to
  // inspect.
  Json List(const std::string& target, int wantStatus = 200) {
    HttpResponse r = server_->Client().Get(target);
    EXPECT_EQ(r.status, wantStatus) << target << ": " << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << target;
    return r.JSON();
  }
  // Returns the code of each item, in page order.
  static std::vector<std::string> Codes(const Json& page) {
    std::vector<std::string> out;
    for (const auto& item : page["items"]) out.push_back(item["code"].get<std::string>());
    return out;
  }

  static std::string* url_;
  Router router_;
  http::App app_;
  std::unique_ptr<kestrelon::testing::TestServer> server_;
};

std::string* PagedTest::url_ = nullptr;

TEST_F(PagedTest, ReadyWithTheDatabase) {
  HttpResponse r = server_->Client().Get("/readyz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ready"})");
}

// Every malformed, fractional, signed, blank-prefixed or out-of-range value gets the same 400
// body.
TEST_F(PagedTest, PageBounds) {
  const std::string refused = R"({"error":"page must be between 1 and 1000000 and page_size between 1 and 200"})";
  for (const std::string q : {"page=0", "page=1000001", "page=1&page_size=0", "page=1&page_size=201", "page=abc",
                              "page=1.5", "page=%201", "page=1&page_size=%2B5x", "page=-1"}) {
    HttpResponse r = server_->Client().Get("/people?" + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, refused) << q;
  }
  // A page far past the end is still valid: it returns an empty item list with the full total.
  Json far = List("/people?page=1000000&page_size=200");
  EXPECT_EQ(far["items"], Json::array());
  EXPECT_EQ(far["total"], 29);
  EXPECT_EQ(far["page"], 1000000);
  EXPECT_EQ(far["page_size"], 200);
  // An empty page_size reads as the default.
  EXPECT_EQ(List("/people?page=1&page_size=")["page_size"], 25);
}

TEST_F(PagedTest, EnvelopeAndPageWindow) {
  Json first = List("/people?page=1");
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The envelope keys come in this fixed order.
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "page", "page_size", "options", "counts"}));
  EXPECT_EQ(first["total"], 29);
  EXPECT_EQ(first["page_size"], 25);
  ASSERT_EQ(first["items"].size(), 25u);
  // Row 1 has 1 % 4 == 1, giving dept "Ops", and 1 % 5 == 1, giving clock_user_code ''.
  EXPECT_EQ(first["items"][0], (Json{{"id", "00000000-0000-0000-0000-000000000001"},
                                     {"code", "E001"},
                                     {"first_name", "Ann"},
                                     {"dept", "Ops"},
                                     {"status", "active"},
                                     {"clock_user_code", ""}}));
  // Item 3 is E004; since 4 % 4 == 0, its dept is NULL and appears as JSON null.
  EXPECT_EQ(first["items"][3]["dept"], nullptr);
  EXPECT_EQ(first["counts"], Json::object());

  // 29 rows at 25 per page leave rows 26 to 29 for page 2.
  Json second = List("/people?page=2&page_size=25");
  EXPECT_EQ(Codes(second), (std::vector<std::string>{"E026", "E027", "E028", "E029"}));
}

TEST_F(PagedTest, SearchIsAPatternMatch) {
  struct Case {
    std::string search;  // already URL-encoded
    std::vector<std::string> codes;
  };
  // "50%25" decodes to "50%" and "e%25c" to "e%c"; the "%" then acts as a wildcard. "E02" matches
  // E020 to E029, because E030 is archived.
  const std::vector<Case> cases = {
      {"ann", {"E001", "E002"}},           // letter case ignored
      {"%20%20ann%09", {"E001", "E002"}},  // trimmed
      {"a_n", {"E001", "E002", "E003"}},   // "_" is any one character: Ann, ANNA, Ahn
      {"50%25", {"E004"}},                 // "%" is a wildcard too
      {"e%25c", {"E005"}},                 // snake_case
      {"E02", {"E020", "E021", "E022", "E023", "E024", "E025", "E026", "E027", "E028", "E029"}},
      {"'%3B%20DROP%20TABLE%20people%3B%20--", {}},
  };
  for (const auto& tc : cases) {
    Json page = List("/people?page=1&page_size=200&search=" + tc.search);
    EXPECT_EQ(Codes(page), tc.codes) << tc.search;
    EXPECT_EQ(page["total"], tc.codes.size()) << tc.search;
  }
  // A lone "%" matches every row.
  EXPECT_EQ(List("/people?page=1&search=%25")["total"], 29);
}

TEST_F(PagedTest, FiltersNarrowTheRowsButNotTheOptions) {
  // Ops is g % 4 == 1: rows 1, 5, 9 and so on up to 29, which makes 8 rows.
  Json ops = List("/people?page=1&page_size=200&filter_dept=Ops");
  EXPECT_EQ(Codes(ops), (std::vector<std::string>{"E001", "E005", "E009", "E013", "E017", "E021", "E025", "E029"}));
  // Options come from the base rows, not the filtered ones. NULL and empty depts are left out, and
  // "archived" is absent because of $1.
  EXPECT_EQ(ops["options"], (Json{{"dept", {"Ops", "Sales"}}, {"status", {"active", "inactive"}}}));

  Json both = List("/people?page=1&page_size=200&filter_dept=Ops&filter_status=inactive&search=E0");
  // Ops rows that are also inactive (g % 3 == 0) are only 9 and 21. "E0" matches every code.
  EXPECT_EQ(Codes(both), (std::vector<std::string>{"E009", "E021"}));
  EXPECT_EQ(both["options"], ops["options"]);

  // Exact match only, values as parameters.
  EXPECT_EQ(List("/people?page=1&filter_dept=ops")["total"], 0);
  // The quote text is compared as a literal value, so it matches nothing.
  EXPECT_EQ(List("/people?page=1&filter_dept=x'%20OR%20'1'%3D'1")["total"], 0);
  EXPECT_EQ(List("/people?page=1&filter_dept=")["total"], 29);  // empty filter ignored
  // An unknown filter key is ignored.
  EXPECT_EQ(List("/people?page=1&filter_nosuchkey=1")["total"], 29);
}

TEST_F(PagedTest, CountsOnlyForTheClockListing) {
  Json page = List("/people-clock?page=1&filter_status=active");
  // Twenty active rows: 29 minus the nine multiples of 3 in 1 to 29.
  EXPECT_EQ(page["total"], 20);
  // Counts ignore filter_status. Unmapped is NULL (g % 5 == 0: 5 rows) plus '' (g % 5 == 1: 6
  // rows), giving 11 of 29. Among active rows alone it would be 8.
  EXPECT_EQ(page["counts"], (Json{{"total", 29}, {"active", 20}, {"unmapped", 11}}));
  EXPECT_TRUE(page["options"].contains("clock"));
}

TEST_F(PagedTest, SortingFallbackDirectionAndTieBreak) {
  auto firstCodes = [&](const std::string& q, size_t n) {
    auto codes = Codes(List("/people?page=1&page_size=200&" + q));
    codes.resize(std::min(n, codes.size()));
    return codes;
  };
  using V = std::vector<std::string>;
  // An unknown key falls back to the default code sort, ascending.
  EXPECT_EQ(firstCodes("sort=nosuch", 3), (V{"E001", "E002", "E003"}));
  EXPECT_EQ(firstCodes("sort=code&dir=desc", 3), (V{"E029", "E028", "E027"}));
  // dir is compared exactly, so "DESC" is read as ascending.
  EXPECT_EQ(firstCodes("sort=code&dir=DESC", 3), (V{"E001", "E002", "E003"}));
  EXPECT_EQ(firstCodes("sort=first_name&dir=desc", 3), (V{"E029", "E028", "E027"}));  // a column name is not a key
  // "Zed" five times: descending by name, the tie still goes by id ascending.
  EXPECT_EQ(firstCodes("sort=name&dir=desc", 6), (V{"E006", "E007", "E008", "E009", "E010", "E005"}));
  // lower() puts "ANNA" right after "ann". "50% Off" sorts before "ahn" in this expected order.
  EXPECT_EQ(firstCodes("sort=name", 4), (V{"E004", "E003", "E001", "E002"}));
}

TEST_F(PagedTest, DatabaseErrorIsAServerError) {
  HttpResponse r = server_->Client().Get("/broken?page=1");
  EXPECT_EQ(r.status, 500);
  // The database error text is not exposed; the body is a fixed message.
  EXPECT_EQ(r.body, R"({"error":"something went wrong; please try again"})");
}

}  // namespace
}  // namespace kestrelon::api
