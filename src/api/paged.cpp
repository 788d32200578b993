/*
 * Checks the paging parameters, then builds one SQL statement from the caller's PagedQuery. The
 * statement has three parts: a base CTE, a filtered CTE narrowed by search and filter_*
 * conditions, and a page CTE with ORDER BY, LIMIT and OFFSET. Each value taken from the request is
 * appended to a copy of the caller's args and named by its $n placeholder, so request text never
 * enters the SQL. The database builds the whole envelope as one JSON text, which is sent to the
 * client without being parsed again.
 */
#include "api/paged.h"

#include "api/respond.h"
#include "common/text.h"

namespace kestrelon::api {

namespace {

// These bounds match kPageBoundsText; with both at their maximum the offset is about 2e11, far
// inside int64.
constexpr int64_t kMaxPage = 1'000'000;
constexpr int64_t kMaxPageSize = 200;

// A query parameter that is absent or empty reads as its default.
std::string QueryOr(const http::Context& c, std::string_view name, std::string_view def) {
  std::string v = c.Query(name);
  return v.empty() ? std::string(def) : v;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

}  // namespace

void pagedQuery(http::Context& c, db::Pool& pool, const PagedQuery& q) {
  // A missing or empty parameter falls back to its default. A non-numeric value parses to nullopt
  // and is answered 400.
  const auto page = ParseInt(QueryOr(c, "page", "1"));
  const auto pageSize = ParseInt(QueryOr(c, "page_size", "25"));
  if (!page || !pageSize || *page < 1 || *page > kMaxPage || *pageSize < 1 || *pageSize > kMaxPageSize) {
    return errorJSON(c, 400, kPageBoundsText);
  }

  std::vector<std::optional<std::string>> args = q.args;
  // Placeholders continue after the base query's own args. With two q.args, the first value pushed
  // here becomes $3, and the lambda returns the string "$3" for splicing.
  auto arg = [&args](std::optional<std::string> v) {
    args.push_back(std::move(v));
    return "$" + std::to_string(args.size());
  };

  std::vector<std::string> conds;
  const std::string search(TrimSpace(c.Query("search")));
  if (!search.empty()) {
    // One parameter serves every search column. With no search columns the condition is FALSE, so
    // a non-empty search matches nothing instead of everything.
    const std::string p = arg("%" + search + "%");
    std::vector<std::string> matches;
    for (const auto& col : q.search) matches.push_back("(" + col + ")::text ILIKE " + p);
    conds.push_back(matches.empty() ? "FALSE" : "(" + Join(matches, " OR ") + ")");
  }
  for (const auto& [key, col] : q.filters) {
    const std::string v = c.Query("filter_" + key);
    // An empty filter value adds no condition; a non-empty one compares the column's text form for
    // exact equality.
    if (!v.empty()) conds.push_back("(" + col + ")::text = " + arg(v));
  }

  std::string sort = q.defaultSort;
  for (const auto& [key, col] : q.sorts) {
    // The first sort key equal to the parameter wins; an absent or unknown key keeps defaultSort.
    if (key == c.Query("sort")) {
      sort = col;
      break;
    }
  }
  // Any dir other than exactly "desc" sorts ascending.
  const std::string dir = c.Query("dir") == "desc" ? "DESC" : "ASC";
  // The id tiebreaker keeps page boundaries stable when sort values repeat, which is why base must
  // yield an id column.
  const std::string order = "(" + sort + ") " + dir + ", id ASC";

  const std::string limit = arg(std::to_string(*pageSize));
  // Example: page 3, page_size 25 gives LIMIT 25 and OFFSET 50, rows 51 to 75.
  const std::string offset = arg(std::to_string((*page - 1) * *pageSize));
  const std::string pageArg = arg(std::to_string(*page));
  const std::string sizeArg = arg(std::to_string(*pageSize));

  std::string options = "'{}'::json";
  if (!q.filters.empty()) {
    std::vector<std::string> members;
    for (const auto& [key, col] : q.filters) {
      // Options come from base, not filtered. They hold each filter's distinct non-null, non-empty
      // values, sorted, so the choices do not shrink as filters are applied.
      members.push_back(arg(key) +
                        "::text, (SELECT COALESCE(json_agg(v ORDER BY v), '[]'::json) FROM (SELECT DISTINCT (" + col +
                        ") AS v FROM base) o WHERE v IS NOT NULL AND v::text <> '')");
    }
    options = "json_build_object(" + Join(members, ", ") + ")";
  }
  std::string counts = "'{}'::json";
  for (const auto& [key, col] : q.filters) {
    // Counts are built only when a filter keyed "clock" exists, and they read the status and
    // clock_user_code columns of base.
    if (key == "clock") {
      counts =
          "json_build_object('total', (SELECT count(*) FROM base), "
          "'active', (SELECT count(*) FROM base WHERE status = 'active'), "
          "'unmapped', (SELECT count(*) FROM base WHERE COALESCE(clock_user_code::text, '') = ''))";
    }
  }

  // The page is re-ordered inside the aggregate so the items keep the page
  // order without relying on the order of a sub-result.
  const std::string sql = "WITH base AS (" + q.base + "),\n" + "filtered AS (SELECT * FROM base" +
                          (conds.empty() ? std::string() : " WHERE " + Join(conds, " AND ")) + "),\n" +
                          "page AS (SELECT * FROM filtered ORDER BY " + order + " LIMIT " + limit + "::bigint OFFSET " +
                          offset + "::bigint)\n" +
                          "SELECT json_build_object("
                          "'items', COALESCE((SELECT json_agg(to_json(p) ORDER BY " +
                          order + ") FROM page p), '[]'::json), " + "'total', (SELECT count(*) FROM filtered), " +
                          "'page', " + pageArg + "::int, " + "'page_size', " + sizeArg + "::int, " + "'options', " +
                          options + ", " + "'counts', " + counts + ")::text";

  std::vector<const char*> params;
  params.reserve(args.size());
  // nullopt becomes a null pointer, which the driver sends as SQL NULL.
  for (const auto& a : args) params.push_back(a ? a->c_str() : nullptr);
  auto r = pool.Exec(sql, pqxx::prepare::make_dynamic_params(params));
  if (!r) return serverError(c, r.error());
  // No row, or a NULL result, is treated as a server failure rather than an empty page.
  if (r->empty() || (*r)[0][0].is_null()) return serverError(c, Error::NoRows());
  c.RawJSON(200, (*r)[0][0].c_str());
}

}  // namespace kestrelon::api
