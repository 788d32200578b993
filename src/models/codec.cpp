/*
 * Converts the records' times, dates and optional fields to JSON values, and implements Decoder,
 * which fills record fields from one JSON object. Each reader finds its key through Find, which
 * returns nothing once an error is stored. So after the first bad member, later calls leave their
 * fields alone and Finish reports only that first error. Time and date members both pass through
 * ParseTimeText. The plain overloads of Int, Bool, Uuid, Time and Day run their optional overload
 * into a local and copy it out only when a value arrived, so null keeps a plain field but clears
 * an optional one.
 */
#include "models/codec.h"

#include <limits>

#include "common/uuid.h"

namespace kestrelon::models {

namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Instants are held in nanoseconds, which reach only the years 1678 to 2261;
// the zero instant is the one value outside that range the records carry.
std::optional<Instant> ParseTimeText(std::string_view s) {
  // Matched as exact text before the year check, which would otherwise refuse year 1; a zero time
  // written with another offset, such as "+00:00", does not match here and falls to that check.
  if (s == kZeroTimeText) return ZeroInstant();
  // substr clamps its count, so a text shorter than ten characters does not throw here.
  auto day = ParseDate(s.substr(0, 10));
  if (!day) return std::nullopt;
  int y = static_cast<int>(std::chrono::year_month_day(*day).year());
  // The check works on whole years: a text in 1678 is refused, and a text in 2261 goes on to
  // ParseRFC3339.
  if (y < 1679 || y > 2261) return std::nullopt;
  return ParseRFC3339(s);
}

// A JSON text the database stores as given: the client library would cut a
// text parameter at a NUL ("Ann\u0000X" stored as "Ann").
bool IsStorableText(const Json& v) {
  // Also false for any non-string, so a number or object in a text member gets the same "a text"
  // error as an embedded NUL.
  return v.is_string() && v.get_ref<const std::string&>().find('\0') == std::string::npos;
}

}  // namespace

Json TimeValue(Instant t) {
  // Written as the exact text ParseTimeText matches first, so a zero instant decodes back to zero
  // instead of failing the year check.
  if (IsZero(t)) return std::string(kZeroTimeText);
  return FormatRFC3339(t);
}

// Decoder::Day keeps only the leading YYYY-MM-DD of this text, which is the date formatted here.
Json DateValue(Date d) { return FormatDate(d) + "T00:00:00Z"; }

Json TimeValue(const std::optional<Instant>& t) { return t ? TimeValue(*t) : Json(nullptr); }
Json DateValue(const std::optional<Date>& d) { return d ? DateValue(*d) : Json(nullptr); }
Json TextValue(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json IntValue(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Keeps a reference to obj, so the JSON must outlive the decoder and every reader call made on it.
Decoder::Decoder(const Json& obj) : obj_(obj) {
  if (!obj.is_object() && !obj.is_null()) err_ = Error::Plain("expected a JSON object");
}

// Returning nullptr after an error makes every reader stop at its first check, so fields read
// after the failing member keep their prior values.
const Json* Decoder::Find(std::string_view key) {
  if (err_) return nullptr;
  return FindMember(obj_, key);
}

void Decoder::Wrong(std::string_view key, std::string_view expected) {
  // Only the first failure is stored.
  if (!err_) err_ = Error::Plain("invalid value for " + std::string(key) + ": expected " + std::string(expected));
}

void Decoder::Text(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (!v || v->is_null()) return;
  // Returning Wrong's void result ends the call with out untouched.
  if (!IsStorableText(*v)) return Wrong(key, "a text");
  out = v->get<std::string>();
}

void Decoder::Text(std::string_view key, std::optional<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!IsStorableText(*v)) return Wrong(key, "a text");
  out = v->get<std::string>();
}

void Decoder::Int(std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  // v starts empty, and a null member resets only this local, so neither a missing key nor null
  // changes out.
  Int(key, v);
  if (v) out = *v;
}

void Decoder::Int(std::string_view key, int& out) {
  std::optional<int64_t> v;
  Int(key, v);
  if (!v) return;
  // Checked as int64_t before narrowing: 3000000000 exceeds the int maximum of 2147483647, so it
  // is refused and out keeps its value instead of wrapping.
  if (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return Wrong(key, "an integer in range");
  }
  out = static_cast<int>(*v);
}

void Decoder::Int(std::string_view key, std::optional<int64_t>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  // Unsigned storage is tested first, so a value above the int64_t maximum, such as
  // 18446744073709551615, is refused instead of being converted by get<int64_t>.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Wrong(key, "an integer in range");
    out = static_cast<int64_t>(u);
    return;
  }
  // A number with a fraction, such as 1.5, or a numeric string fails here; neither is rounded nor
  // parsed.
  if (!v->is_number_integer()) return Wrong(key, "an integer");
  out = v->get<int64_t>();
}

void Decoder::Bool(std::string_view key, bool& out) {
  std::optional<bool> v;
  Bool(key, v);
  if (v) out = *v;
}

void Decoder::Bool(std::string_view key, std::optional<bool>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  // Only JSON true or false; the strings "true" or "1" are errors.
  if (!v->is_boolean()) return Wrong(key, "a boolean");
  out = v->get<bool>();
}

void Decoder::Uuid(std::string_view key, std::string& out) {
  std::optional<std::string> v;
  Uuid(key, v);
  if (v) out = *v;
}

void Decoder::Uuid(std::string_view key, std::optional<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) return Wrong(key, "a UUID");
  // ParseUUID decides which spellings are accepted and yields the stored text; a string it rejects
  // is an error and is not copied as it is.
  auto id = ParseUUID(v->get_ref<const std::string&>());
  if (!id) return Wrong(key, "a UUID");
  out = std::move(*id);
}

void Decoder::UuidList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return Wrong(key, "a list of UUIDs");
  // Collected in a local and moved into out only after every element parses, so one bad entry
  // leaves out with its old contents, not a partial list.
  std::vector<std::string> ids;
  for (const Json& e : *v) {
    if (!e.is_string()) return Wrong(key, "a list of UUIDs");
    auto id = ParseUUID(e.get_ref<const std::string&>());
    if (!id) return Wrong(key, "a list of UUIDs");
    ids.push_back(std::move(*id));
  }
  out = std::move(ids);
}

void Decoder::TextList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return Wrong(key, "a list of texts");
  // Built aside for the same all-or-nothing result as UuidList.
  std::vector<std::string> items;
  for (const Json& e : *v) {
    if (!e.is_string()) return Wrong(key, "a list of texts");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
}

void Decoder::Time(std::string_view key, Instant& out) {
  std::optional<Instant> v;
  Time(key, v);
  if (v) out = *v;
}

void Decoder::Time(std::string_view key, std::optional<Instant>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) return Wrong(key, "an RFC 3339 time");
  auto t = ParseTimeText(v->get_ref<const std::string&>());
  if (!t) return Wrong(key, "an RFC 3339 time");
  out = *t;
}

void Decoder::Day(std::string_view key, Date& out) {
  std::optional<Date> v;
  Day(key, v);
  if (v) out = *v;
}

void Decoder::Day(std::string_view key, std::optional<Date>& out) {
  const Json* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  // The message names a time because the member must be a full RFC 3339 time, not a bare date.
  if (!v->is_string()) return Wrong(key, "an RFC 3339 time");
  const auto& s = v->get_ref<const std::string&>();
  // The date as written, whatever the offset: a time at local midnight
  // stands for that calendar date.
  if (!ParseTimeText(s)) return Wrong(key, "an RFC 3339 time");
  out = *ParseDate(std::string_view(s).substr(0, 10));
}

void Decoder::Raw(std::string_view key, std::optional<Json>& out) {
  const Json* v = Find(key);
  if (!v) return;
  // Copied whatever its type; a null member is stored as a present JSON null rather than resetting
  // out, unlike the other readers.
  out = *v;
}

}  // namespace kestrelon::models
