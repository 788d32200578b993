#include "support/pg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "migrate/migrate.h"

namespace kestrelon::testing {

namespace {

std::string EnvOrDie(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run the tests through scripts/test.sh\n", name);
    std::abort();
  }
  return v;
}

std::string WithDatabase(const std::string& base, const std::string& db) {
  // base: postgres://user@host:port/postgres?query
  auto q = base.find('?');
  std::string head = base.substr(0, q);
  std::string query = q == std::string::npos ? "" : base.substr(q);
  auto slash = head.rfind('/');
  return head.substr(0, slash + 1) + db + query;
}

}  // namespace

std::string SourceDir() { return EnvOrDie("KS_SOURCE_DIR"); }
std::string BinaryDir() { return EnvOrDie("KS_BINARY_DIR"); }

std::string EmptyDatabase(const std::string& name) {
  const std::string base = EnvOrDie("KS_TEST_DATABASE_URL");
  const std::string db = name + "_test";
  try {
    pqxx::connection c(base);
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
    tx.exec("CREATE DATABASE " + tx.quote_name(db));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create test database %s: %s\n", db.c_str(), e.what());
    std::abort();
  }
  return WithDatabase(base, db);
}

std::string FreshDatabase(const std::string& name) {
  const std::string url = EmptyDatabase(name);
  auto pool = OpenPool(url);
  auto files = migrate::ListMigrations(SourceDir() + "/migrations");
  auto ok = migrate::Apply(*pool, files, [](const std::string&) {});
  if (!ok) {
    std::fprintf(stderr, "migration %s failed: %s\n", ok.error().file.c_str(), ok.error().error.text().c_str());
    std::abort();
  }
  pool->Close();
  return url;
}

std::shared_ptr<db::Pool> OpenPool(const std::string& url) {
  auto ci = db::ParseURL(url);
  if (!ci) {
    std::fprintf(stderr, "bad test url: %s\n", ci.error().text().c_str());
    std::abort();
  }
  db::PoolOptions opts;
  opts.min_conns = 0;
  auto pool = db::Pool::Open(*ci, opts, std::chrono::seconds(10));
  if (!pool) {
    std::fprintf(stderr, "cannot open pool: %s\n", pool.error().text().c_str());
    std::abort();
  }
  return *pool;
}

}  // namespace kestrelon::testing
