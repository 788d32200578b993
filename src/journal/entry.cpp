#include <limits>

#include "common/json.h"
#include "common/text.h"
#include "common/uuid.h"
#include "journal/journal.h"

namespace kestrelon::journal {

namespace {

Error FieldError(std::string_view key, std::string_view want) {
  return Error::Plain("cannot decode \"" + std::string(key) + "\": want " + std::string(want));
}

Status DecodeText(const nlohmann::ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};  // null leaves the field as it was
  if (!v.is_string()) return Fail(FieldError(key, "text"));
  out = v.get<std::string>();
  return {};
}

Status DecodeTime(const nlohmann::ordered_json& v, std::string_view key, Instant& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(FieldError(key, "an RFC 3339 time"));
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(Error::Plain("parsing time " + Quote(v.get_ref<const std::string&>()) + " as RFC 3339"));
  out = *t;
  return {};
}

// A clock's wall time: the date and time fields as written in the text, in
// the text's own offset, carried as if they were UTC. A line the system wrote
// says "Z"; a hand-edited or foreign line may carry an offset, which must not
// move the wall time (the site zone gives it its instant, as for the poller).
Status DecodeWallTime(const nlohmann::ordered_json& v, std::string_view key, Instant& out) {
  Instant t = out;
  if (auto st = DecodeTime(v, key, t); !st || v.is_null()) return st;
  const std::string& text = v.get_ref<const std::string&>();
  const char last = text.back();
  if (!IsZero(t) && last != 'Z' && last != 'z') {
    // ParseRFC3339 accepted it, so it ends in "+HH:MM" or "-HH:MM".
    const std::string_view offset = std::string_view(text).substr(text.size() - 6);
    const int hh = (offset[1] - '0') * 10 + (offset[2] - '0');
    const int mm = (offset[4] - '0') * 10 + (offset[5] - '0');
    const std::chrono::seconds east{(hh * 3600 + mm * 60) * (offset[0] == '-' ? -1 : 1)};
    t += east;
  }
  out = t;
  return {};
}

Status DecodeUnsigned(const nlohmann::ordered_json& v, std::string_view key, uint64_t max, uint64_t& out) {
  if (v.is_null()) return {};
  // Only integer literals fit an unsigned field: no sign, fraction or exponent.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    return Fail(FieldError(key, "an unsigned integer up to " + std::to_string(max)));
  }
  out = v.get<uint64_t>();
  return {};
}

Status DecodeAnviz(const nlohmann::ordered_json& v, std::optional<Anviz>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return Fail(FieldError("anviz", "an object"));
  if (!out) out.emplace();
  for (const auto& [key, val] : v.items()) {
    Status st;
    uint64_t n;
    if (EqualFold(key, "user_code")) {
      n = out->UserCode;
      st = DecodeUnsigned(val, "user_code", std::numeric_limits<uint64_t>::max(), n);
      out->UserCode = n;
    } else if (EqualFold(key, "punched_at")) {
      st = DecodeWallTime(val, "punched_at", out->PunchedAt);
    } else if (EqualFold(key, "backup")) {
      n = out->Backup;
      st = DecodeUnsigned(val, "backup", 255, n);
      out->Backup = static_cast<uint8_t>(n);
    } else if (EqualFold(key, "type")) {
      n = out->Type;
      st = DecodeUnsigned(val, "type", 255, n);
      out->Type = static_cast<uint8_t>(n);
    }
    if (!st) return st;
  }
  return {};
}

std::string ParseErrorText(const std::exception& e) {
  std::string_view s = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (HasPrefix(s, "[json.exception.")) {
    if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace

std::string FileNameFor(Instant t) { return FormatDate(DateOfUTC(t)) + ".jsonl"; }

Result<std::string> EncodeEntry(const Entry& e) {
  Json j = Json::object();
  j["received_at"] = FormatRFC3339(e.ReceivedAt);
  j["device_id"] = e.DeviceID;
  j["protocol"] = e.Protocol;
  if (e.Anviz) {
    Json a = Json::object();
    a["user_code"] = e.Anviz->UserCode;
    a["punched_at"] = FormatRFC3339(e.Anviz->PunchedAt);
    a["backup"] = e.Anviz->Backup;
    a["type"] = e.Anviz->Type;
    j["anviz"] = std::move(a);
  }
  if (!e.ZKLine.empty()) j["zk_line"] = e.ZKLine;
  try {
    return EncodeEscaped(j);
  } catch (const std::exception& ex) {
    return Fail(Error::Plain(ParseErrorText(ex)));
  }
}

Result<Entry> DecodeEntry(std::string_view line) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(line);
  } catch (const std::exception& ex) {
    return Fail(Error::Plain(ParseErrorText(ex)));
  }
  Entry e;
  if (j.is_null()) return e;
  if (!j.is_object())
    return Fail(Error::Plain("cannot decode a journal entry from a JSON " + std::string(j.type_name())));
  // Keys are taken in input order, a later spelling of a key replacing an
  // earlier one, and matched without regard to letter case.
  for (const auto& [key, val] : j.items()) {
    Status st;
    if (EqualFold(key, "received_at")) {
      st = DecodeTime(val, "received_at", e.ReceivedAt);
    } else if (EqualFold(key, "device_id")) {
      std::string text;
      st = DecodeText(val, "device_id", text);
      if (st && !val.is_null()) {
        auto id = ParseUUID(text);
        if (id) {
          e.DeviceID = *id;
        } else {
          st = Fail(Error::Plain("invalid UUID " + Quote(text)));
        }
      }
    } else if (EqualFold(key, "protocol")) {
      st = DecodeText(val, "protocol", e.Protocol);
    } else if (EqualFold(key, "anviz")) {
      st = DecodeAnviz(val, e.Anviz);
    } else if (EqualFold(key, "zk_line")) {
      st = DecodeText(val, "zk_line", e.ZKLine);
    }
    if (!st) return Fail(st.error());
  }
  if (e.DeviceID.empty()) e.DeviceID = "00000000-0000-0000-0000-000000000000";
  return e;
}

}  // namespace kestrelon::journal
