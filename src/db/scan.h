// Reading query results into records. Every record read from the database has
// a column-list constant and one Scan function (row -> record); these helpers
// run the query, scan its rows and turn any library exception (a failed query,
// a value that does not convert) into an Error in one place.
#pragma once

#include <functional>
#include <optional>
#include <pqxx/pqxx>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.h"

namespace kestrelon::db {

namespace scan_detail {

template <class T>
struct Unwrap {
  using type = T;
  static constexpr bool kFallible = false;
};
template <class T>
struct Unwrap<std::expected<T, Error>> {
  using type = T;
  static constexpr bool kFallible = true;
};
template <class T>
struct Unwrap<Result<T>> : Unwrap<std::expected<T, Error>> {};

template <class Scan>
using Returned = std::remove_cvref_t<std::invoke_result_t<Scan&, const pqxx::row&>>;

}  // namespace scan_detail

// The record a Scan function produces. A Scan function may return the record
// itself or a Result of it (a stored value that does not decode); a failed
// Result ends the scan with its error.
template <class Scan>
using Scanned = typename scan_detail::Unwrap<scan_detail::Returned<Scan>>::type;

// Scans every row of a result.
template <class Scan>
Result<std::vector<Scanned<Scan>>> ScanRows(const pqxx::result& rows, Scan&& scan) {
  std::vector<Scanned<Scan>> out;
  try {
    out.reserve(rows.size());
    for (const auto& row : rows) {
      if constexpr (scan_detail::Unwrap<scan_detail::Returned<Scan>>::kFallible) {
        auto record = std::invoke(scan, row);
        if (!record) return Fail(record.error());
        out.push_back(std::move(*record));
      } else {
        out.push_back(std::invoke(scan, row));
      }
    }
  } catch (...) {
    return Fail(CurrentError());
  }
  return out;
}

// Runs sql (a text or a db::Prepared) with args on a transaction, a pool or a
// connection (anything with Exec) and scans every row:
// db::ScanAll(tx, kSelectX, ScanX, id).
template <class Source, class Sql, class Scan, class... Args>
Result<std::vector<Scanned<Scan>>> ScanAll(Source& src, const Sql& sql, Scan&& scan, Args&&... args) {
  auto rows = src.Exec(sql, std::forward<Args>(args)...);
  if (!rows) return Fail(rows.error());
  return ScanRows(*rows, std::forward<Scan>(scan));
}

// The first row, if any: none when the query returned no row.
template <class Source, class Sql, class Scan, class... Args>
Result<std::optional<Scanned<Scan>>> ScanFirst(Source& src, const Sql& sql, Scan&& scan, Args&&... args) {
  auto rows = src.Exec(sql, std::forward<Args>(args)...);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<Scanned<Scan>>();
  try {
    if constexpr (scan_detail::Unwrap<scan_detail::Returned<Scan>>::kFallible) {
      auto record = std::invoke(scan, (*rows)[0]);
      if (!record) return Fail(record.error());
      return std::optional<Scanned<Scan>>(std::move(*record));
    } else {
      return std::optional<Scanned<Scan>>(std::invoke(scan, (*rows)[0]));
    }
  } catch (...) {
    return Fail(CurrentError());
  }
}

// Exactly one row expected: no row is Error::NoRows() ("no rows in result
// set"), which callers test with Is(err, ErrNoRows()).
template <class Source, class Sql, class Scan, class... Args>
Result<Scanned<Scan>> ScanOne(Source& src, const Sql& sql, Scan&& scan, Args&&... args) {
  auto first = ScanFirst(src, sql, std::forward<Scan>(scan), std::forward<Args>(args)...);
  if (!first) return Fail(first.error());
  if (!*first) return Fail(Error::NoRows());
  return std::move(**first);
}

}  // namespace kestrelon::db
