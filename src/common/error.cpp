/*
 * Builds Error values through factories and links wrapped errors into a chain of shared, immutable
 * causes. sqlstate, Is and FieldError each walk that chain from the outermost error inward and
 * stop at the first match.
 */
#include "common/error.h"

namespace kestrelon {

Error Error::Plain(std::string text) { return Error(ErrorKind::kPlain, std::move(text)); }

Error Error::Field(std::string field, std::string text) {
  Error e(ErrorKind::kPlain, std::move(text));
  e.field_ = std::move(field);
  return e;
}

Error Error::Sentinel(std::string text) {
  Error e(ErrorKind::kSentinel, std::move(text));
  // Copies share this heap tag, so its address identifies one sentinel through every copy, and two
  // sentinels with the same text still differ.
  e.sentinel_tag_ = std::make_shared<int>(0);
  e.sentinel_id_ = e.sentinel_tag_.get();
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += cause.text();
  return WrapText(std::move(text), std::move(cause));
}

Error Error::WrapText(std::string text, Error cause) {
  Error e(ErrorKind::kWrapped, std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::Database(std::string text, std::string sqlstate) {
  Error e(ErrorKind::kDatabase, std::move(text));
  e.sqlstate_ = std::move(sqlstate);
  return e;
}

Error Error::NoRows() { return Error(ErrorKind::kNoRows, "no rows in result set"); }

std::string Error::sqlstate() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == ErrorKind::kDatabase) return e->sqlstate_;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // A sentinel target matches by tag address only, a NoRows target matches by kind, and any
    // other target never matches.
    if (target.sentinel_id_ != nullptr) {
      if (e->sentinel_id_ == target.sentinel_id_) return true;
    } else if (target.kind_ == ErrorKind::kNoRows && e->kind_ == ErrorKind::kNoRows) {
      return true;
    }
  }
  return false;
}

const Error* FieldError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->field().empty()) return e;
  }
  return nullptr;
}

const Error& ErrNoRows() {
  // It is built once on first call and shared, so every caller compares against the same instance.
  static const Error e = Error::NoRows();
  return e;
}

}  // namespace kestrelon
