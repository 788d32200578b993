// Errors as values: the Error type every fallible function returns through Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrelon {

enum class ErrorKind {
  kPlain,     // a user-facing validation sentence (the API answers 400 with it)
  kWrapped,   // a failed step's prefix in front of a cause
  kDatabase,  // a database failure; keeps the SQLSTATE
  kNoRows,    // a query that had to return a row returned none
  kSentinel,  // a named error that callers compare with Is()
};

class Error {
 public:
  // A user-facing sentence.
  static Error Plain(std::string text);
  // A user-facing sentence about one input field: a plain error that also
  // names the field, so that an answer can point at it (see FieldError).
  static Error Field(std::string field, std::string text);
  // A named error; keep one instance (see KS_SENTINEL) and compare with Is().
  static Error Sentinel(std::string text);
  // "prefix" + cause text, as in "failed to create department: <cause>".
  static Error Wrap(std::string_view prefix, Error cause);
  // A wrapping error whose whole text is given (for "%w" not at the end).
  static Error WrapText(std::string text, Error cause);
  static Error Database(std::string text, std::string sqlstate);
  static Error NoRows();

  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The field a Field error names; empty for every other error.
  const std::string& field() const { return field_; }

  // The SQLSTATE of the first database error in the chain, or empty.
  std::string sqlstate() const;
  // True when this error or any cause is the given sentinel (or, for a
  // sentinel-less target such as NoRows, has the same kind).
  bool Is(const Error& target) const;

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::string sqlstate_;
  std::string field_;
  std::shared_ptr<const Error> cause_;
  const void* sentinel_id_ = nullptr;
  std::shared_ptr<int> sentinel_tag_;
};

// A value or the Error that prevented it. [[nodiscard]]: a call whose result is
// dropped does not build warning-free, so a failure cannot pass unseen. Where
// dropping one is right, cast it to void and say why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using base = std::expected<T, Error>;
  using base::base;
  Result() = default;
  // A plain std::expected (as from a library call) converts without ceremony.
  Result(const base& b) : base(b) {}
  Result(base&& b) : base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause)));
}
inline std::unexpected<Error> PlainError(std::string text) {
  return std::unexpected<Error>(Error::Plain(std::move(text)));
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// The first Field error in err's chain (err itself or a cause), or nullptr.
const Error* FieldError(const Error& err);

// Error sentinels shared across packages.
const Error& ErrNoRows();

}  // namespace kestrelon
