// pagedQuery: the opt-in paged listing of list routes, computed by one SQL
// statement and answered as the envelope {"items", "total", "page",
// "page_size", "options", "counts"}.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "http/context.h"

namespace kestrelon::api {

// Column expressions are SQL written in the code (fixed tables), never taken
// from the request; every value from the request travels as a parameter.
struct PagedQuery {
  // Yields rows with an `id` column; may use $1..$n for args.
  std::string base;
  std::vector<std::optional<std::string>> args;  // text parameters, nullopt for NULL
  // Filter key -> column expression; the query parameter "filter_<key>"
  // selects rows whose column, as text, equals it. May be empty.
  std::vector<std::pair<std::string, std::string>> filters;
  // Sort key -> column expression, chosen by the query parameter "sort".
  std::vector<std::pair<std::string, std::string>> sorts;
  // Expressions matched case-insensitively by the "search" text (ILIKE, the
  // text's own % and _ acting as wildcards), joined by OR.
  std::vector<std::string> search;
  std::string defaultSort;  // used when "sort" is absent or unknown
};

inline constexpr std::string_view kPageBoundsText =
    "page must be between 1 and 1000000 and page_size between 1 and 200";

// Reads page, page_size, search, filter_*, sort and dir from the request,
// runs the listing and answers 200 with the envelope, 400 with kPageBoundsText
// for bad page numbers, or serverError on a database failure. Callers use it
// only when the request carries a non-empty "page".
void pagedQuery(http::Context& c, db::Pool& pool, const PagedQuery& q);

}  // namespace kestrelon::api
