/*
 * Writes audit_events rows. Encode turns each optional value into canonical JSON text through
 * Sorted, and StoredName bounds the actor name and entity id. LogTx runs the insert on the
 * caller's transaction, and LogPool wraps that same call in a transaction of its own.
 */
#include "audit/audit.h"

#include <cmath>

namespace kestrelon::audit {

namespace {

constexpr std::string_view kInsertEvent = R"sql(
INSERT INTO audit_events (actor_id, actor_username, action, entity_type, entity_id,
                          previous_values, new_values, reason, request_id, ip_address)
VALUES ($1::uuid, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8, $9, $10))sql";

// The stored form keeps object keys sorted; numbers that JSON cannot hold
// (NaN, infinities) are refused rather than silently written as null.
Result<nlohmann::json> Sorted(const Json& v) {
  // Rebuilds the value member by member, recursing into objects and arrays; the first member that
  // fails ends the walk and its error is returned unchanged, so no partial value is kept.
  switch (v.type()) {
    case Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto member = Sorted(it.value());
        if (!member) return member;
        out[it.key()] = std::move(*member);
      }
      return out;
    }
    case Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) {
        auto item = Sorted(e);
        if (!item) return item;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Only floats can be non-finite; the error names which case, so 1.0/0.0 reports "+Inf" and
      // -1.0/0.0 reports "-Inf".
      if (!std::isfinite(d)) {
        return Fail(
            Error::Plain(std::string("unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"))));
      }
      return nlohmann::json(d);
    }
    case Json::value_t::string:
      return nlohmann::json(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return nlohmann::json(v.get<bool>());
    case Json::value_t::number_integer:
      return nlohmann::json(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return nlohmann::json(v.get<uint64_t>());
    case Json::value_t::null:
      return nlohmann::json(nullptr);
    // Any other value type, such as binary or discarded, is refused.
    default:
      return Fail(Error::Plain("unsupported value"));
  }
}

Result<std::optional<std::string>> Encode(const std::optional<Json>& v) {
  // An absent value is not encoded at all; the empty result passes through to the insert.
  if (!v) return std::optional<std::string>();
  auto sorted = Sorted(*v);
  if (!sorted) return Fail(sorted.error());
  return std::optional<std::string>(EncodeCanonical(*sorted));
}

}  // namespace

std::string StoredName(std::string_view s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Counting the bytes that start a character keeps the cut on a character
    // boundary.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // chars counts the character starts before this byte, so the cut falls at the start of the
    // 201st character: a 201-character ASCII name keeps its first 200 bytes plus the mark, while
    // one of exactly 200 comes back whole.
    if (chars++ == kMaxStoredName) return std::string(s.substr(0, i)) + std::string(kCutMark);
  }
  return std::string(s);
}

Status LogTx(db::Tx& tx, const Event& e) {
  auto prev = Encode(e.PreviousValues);
  if (!prev) return Fail("failed to marshal previous values: ", prev.error());
  auto next = Encode(e.NewValues);
  if (!next) return Fail("failed to marshal new values: ", next.error());
  // "system" replaces only an empty name; a given name is bounded, while Action, EntityType,
  // Reason, RequestID and IPAddress go in as given.
  const std::string actor = e.ActorUsername.empty() ? "system" : StoredName(e.ActorUsername);
  auto r = tx.Exec(kInsertEvent, e.ActorID, actor, e.Action, e.EntityType, StoredName(e.EntityID), *prev, *next,
                   e.Reason, e.RequestID, e.IPAddress);
  if (!r) return Fail("failed to insert audit event: ", r.error());
  return {};
}

Status LogPool(db::Pool& pool, const Event& e) {
  auto tx = pool.Begin();
  if (!tx) return Fail(tx.error());
  if (auto st = LogTx(*tx, e); !st) {
    // Rolling back on a failed insert leaves nothing of the event behind; on success the commit's
    // own status is returned.
    tx->Rollback();
    return st;
  }
  return tx->Commit();
}

}  // namespace kestrelon::audit
