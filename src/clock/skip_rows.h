// Lists that skip rows which do not decode: one bad row (a value that does
// not convert) costs that row, never the whole list.
#pragma once

#include <functional>
#include <pqxx/pqxx>
#include <type_traits>
#include <vector>

namespace kestrelon::clock {

template <class Scan>
auto ScanRowsSkipping(const pqxx::result& rows, Scan&& scan)
    -> std::vector<std::remove_cvref_t<std::invoke_result_t<Scan&, const pqxx::row&>>> {
  std::vector<std::remove_cvref_t<std::invoke_result_t<Scan&, const pqxx::row&>>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    try {
      out.push_back(std::invoke(scan, row));
    } catch (const std::exception&) {
      // skipped
    }
  }
  return out;
}

}  // namespace kestrelon::clock
