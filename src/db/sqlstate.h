// Named SQLSTATE codes, for comparing with Error::sqlstate() instead of bare
// literals.
#pragma once

#include <string_view>

namespace kestrelon::db::sqlstate {

// Class 08: connection exception.
inline constexpr std::string_view kConnectionFailure = "08006";
// Class 22: data exception.
inline constexpr std::string_view kInvalidTextRepresentation = "22P02";
// Class 23: integrity constraint violation.
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kExclusionViolation = "23P01";
// Class 25: invalid transaction state (a statement after a failed one).
inline constexpr std::string_view kInFailedTransaction = "25P02";
// Class 40: transaction rollback.
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
// Class 55: object not in prerequisite state (NOWAIT, lock_timeout).
inline constexpr std::string_view kLockNotAvailable = "55P03";
// Class 57: operator intervention (statement_timeout, cancel request).
inline constexpr std::string_view kQueryCanceled = "57014";

}  // namespace kestrelon::db::sqlstate
