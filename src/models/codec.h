// JSON building blocks of the shared records: zero-safe time values, the
// record decoder (case-insensitive keys, unknown keys ignored, a wrong type is
// an error) and the list helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace kestrelon::models {

// The zero calendar date of the records (written as 0001-01-01T00:00:00Z).
inline constexpr Date kZeroDate{std::chrono::year{1} / std::chrono::January / 1};

// Timestamps as RFC 3339 text; the zero instant is written as
// "0001-01-01T00:00:00Z". Calendar dates are written as midnight UTC.
Json TimeValue(Instant t);
Json DateValue(Date d);
// null when absent.
Json TimeValue(const std::optional<Instant>& t);
Json DateValue(const std::optional<Date>& d);
Json TextValue(const std::optional<std::string>& s);
Json IntValue(const std::optional<int64_t>& v);

// Decoding a record from a request body. Records the API receives specialise
// this (declared beside each record).
template <class T>
Result<T> FromJson(const Json& j);

// Reads the members of one JSON object into a record's fields. A member that
// is missing leaves the field as it is; null leaves a plain field as it is and
// makes an optional one absent; a member of the wrong type is an error (the
// first one is kept), and so is a text holding a NUL.
class Decoder {
 public:
  // null decodes as a record of zero values; any other non-object is an error.
  explicit Decoder(const Json& obj);

  void Text(std::string_view key, std::string& out);
  void Text(std::string_view key, std::optional<std::string>& out);
  void Int(std::string_view key, int& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, std::optional<int64_t>& out);
  void Bool(std::string_view key, bool& out);
  void Bool(std::string_view key, std::optional<bool>& out);
  // A UUID in any accepted form, kept in canonical lower-case text.
  void Uuid(std::string_view key, std::string& out);
  void Uuid(std::string_view key, std::optional<std::string>& out);
  // RFC 3339 text.
  void Time(std::string_view key, Instant& out);
  void Time(std::string_view key, std::optional<Instant>& out);
  // RFC 3339 text; the calendar date written in it (a date alone is refused).
  void Day(std::string_view key, Date& out);
  void Day(std::string_view key, std::optional<Date>& out);
  // A list of UUIDs (null gives an empty list), each kept in canonical
  // lower-case text; one that does not parse is an error.
  void UuidList(std::string_view key, std::vector<std::string>& out);
  // A list of texts (null gives an empty list).
  void TextList(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, passed through unchanged (null included).
  void Raw(std::string_view key, std::optional<Json>& out);
  // An array of records; null gives an empty list.
  template <class T>
  void List(std::string_view key, std::vector<T>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Wrong(key, "a list");
    std::vector<T> items;
    for (const auto& e : *v) {
      auto item = FromJson<T>(e);
      if (!item) {
        if (!err_) err_ = item.error();
        return;
      }
      items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  // The decoded record, or the first error.
  template <class T>
  Result<T> Finish(T record) {
    if (err_) return Fail(*err_);
    return record;
  }

 private:
  // The member (any letter case), or nullptr when missing or after an error.
  const Json* Find(std::string_view key);
  void Wrong(std::string_view key, std::string_view expected);

  const Json& obj_;
  std::optional<Error> err_;
};

// An array of records; null gives an empty list, anything else not an array
// is an error.
template <class T>
Result<std::vector<T>> FromJsonList(const Json& j) {
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(Error::Plain("expected a list"));
  for (const auto& e : j) {
    auto item = FromJson<T>(e);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// A JSON array of records (empty when the list is).
template <class T>
Json ToJsonList(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(ToJson(x));
  return a;
}

}  // namespace kestrelon::models
