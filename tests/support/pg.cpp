#include "support/pg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/crypto.h"
#include "migrate/migrate.h"
#include "support/temp_dir.h"

namespace kestrelon::testing {

namespace {

// The migrated database every FreshDatabase copies. Its comment records the
// digest of the migration files it was built from.
constexpr char kTemplate[] = "kestrelon_template";

std::string EnvOrDie(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run the tests through scripts/test.sh\n", name);
    std::abort();
  }
  return v;
}

// Names and contents of the migration files: a change to any of them, a new
// file or a renamed one gives another digest.
std::string MigrationsDigest(const std::vector<std::string>& files) {
  std::string all;
  for (const auto& f : files) {
    all += std::filesystem::path(f).filename().string();
    all += '\0';
    all += Sha256Hex(Slurp(f));
    all += '\0';
  }
  return "migrations " + Sha256Hex(all);
}

// Builds the template unless it already holds these migrations. The caller
// holds the template lock, so concurrent test programs build it once.
void EnsureTemplate(pqxx::nontransaction& tx) {
  const auto files = migrate::ListMigrations(SourceDir() + "/migrations");
  const std::string digest = MigrationsDigest(files);
  auto have = tx.exec_params("SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1",
                             std::string(kTemplate));
  if (!have.empty() && !have[0][0].is_null() && have[0][0].as<std::string>() == digest) return;

  tx.exec(std::string("DROP DATABASE IF EXISTS ") + kTemplate + " WITH (FORCE)");
  tx.exec(std::string("CREATE DATABASE ") + kTemplate);
  {
    auto pool = OpenPool(DatabaseURL(kTemplate));
    auto ok = migrate::Apply(*pool, files, [](const std::string&) {});
    if (!ok) {
      std::fprintf(stderr, "migration %s failed: %s\n", ok.error().file.c_str(), ok.error().error.text().c_str());
      std::abort();
    }
    pool->Close();
  }
  // Nobody may connect to it: a connection would make copying it fail. The
  // digest goes last, so a build cut short is built again.
  tx.exec(std::string("ALTER DATABASE ") + kTemplate + " WITH ALLOW_CONNECTIONS false");
  tx.exec(std::string("COMMENT ON DATABASE ") + kTemplate + " IS " + tx.quote(digest));
}

// Drops NAME_test and creates it again, empty or as a copy of the template.
std::string CreateDatabase(const std::string& name, bool migrated) {
  const std::string db = name + "_test";
  try {
    pqxx::connection c(ClusterURL());
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(db) + " WITH (FORCE)");
    if (!migrated) {
      tx.exec("CREATE DATABASE " + tx.quote_name(db));
    } else {
      // Test programs run side by side (ctest -j): one builds the template,
      // the others wait here. The lock goes with the session.
      tx.exec("SELECT pg_advisory_lock(hashtext('kestrelon_template'))");
      EnsureTemplate(tx);
      // A file copy of a template this small takes about half the time of the
      // default strategy, which writes every block to the WAL.
      tx.exec("CREATE DATABASE " + tx.quote_name(db) + " TEMPLATE " + kTemplate + " STRATEGY FILE_COPY");
      tx.exec("SELECT pg_advisory_unlock(hashtext('kestrelon_template'))");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot create test database %s: %s\n", db.c_str(), e.what());
    std::abort();
  }
  return DatabaseURL(db);
}

}  // namespace

std::string SourceDir() { return EnvOrDie("KS_SOURCE_DIR"); }
std::string ClusterURL() { return EnvOrDie("KS_TEST_DATABASE_URL"); }

std::string DatabaseURL(const std::string& db) {
  // postgres://user@host:port/postgres?query
  const std::string base = ClusterURL();
  const auto q = base.find('?');
  const std::string head = base.substr(0, q);
  const std::string query = q == std::string::npos ? "" : base.substr(q);
  return head.substr(0, head.rfind('/') + 1) + db + query;
}
std::string BinaryDir() { return EnvOrDie("KS_BINARY_DIR"); }

std::string EmptyDatabase(const std::string& name) { return CreateDatabase(name, false); }

std::string FreshDatabase(const std::string& name) { return CreateDatabase(name, true); }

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
