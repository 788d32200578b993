/*
 * Finds migration files and runs them against the database in name order. ListMigrations returns
 * the sorted paths of the non-directory *.sql entries of one directory. Apply reads each file
 * whole, sends its text as one command on a pooled connection, and reports each success through
 * the applied callback. The first read, connection or execution failure stops Apply, and files
 * already applied stay applied.
 */
#include "migrate/migrate.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace kestrelon::migrate {

namespace fs = std::filesystem;

std::vector<std::string> ListMigrations(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A listing error ends the loop quietly, returning whatever was listed before it, possibly
  // nothing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (HasSuffix(name, ".sql") && !it->is_directory()) out.push_back(it->path().string());
  }
  // Paths sort as byte strings, so "002_x.sql" runs before "010_y.sql", but "10_y.sql" runs before
  // "2_x.sql".
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, Failure> Apply(db::Pool& pool, const std::vector<std::string>& files,
                                   const std::function<void(const std::string&)>& applied) {
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in.good() && !in.eof()) {
      return std::unexpected(Failure{"read migration", path, Error::Plain("cannot read " + path)});
    }
    if (!in.is_open()) {
      return std::unexpected(Failure{"read migration", path, Error::Plain("open " + path + ": cannot open file")});
    }
    auto conn = pool.Acquire();
    if (!conn) return std::unexpected(Failure{"apply migration", path, conn.error()});
    try {
      // One multi-statement command: the server runs it as one implicit
      // transaction unless the file manages its own.
      pqxx::nontransaction tx(**conn);
      tx.exec(buf.str());
    } catch (...) {
      return std::unexpected(Failure{"apply migration", path, db::CurrentError()});
    }
    // applied receives only the base name, and only after the server accepted the whole file.
    applied(fs::path(path).filename().string());
  }
  return {};
}

}  // namespace kestrelon::migrate
