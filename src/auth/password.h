// The password rules shared by sign-in, user administration and the
// first-administrator tool: the policy check, temporary passwords and bcrypt.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrelon::auth {

inline constexpr int kMinPasswordChars = 12;
inline constexpr int kMaxPasswordBytes = 72;
inline constexpr int kBcryptCost = 10;
inline constexpr int kTemporaryPasswordLength = 16;

// The 56 characters temporary passwords are drawn from: no l, o, I, O, 0 or 1.
inline constexpr std::string_view kTemporaryAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Checks a candidate password for the account with the given user name. A
// failure is a PolicyError: a plain error whose text is the policy sentence.
[[nodiscard]] Status ValidatePassword(std::string_view password, std::string_view username);

// A 16-character password from kTemporaryAlphabet that passes the policy for
// the user name. Fails only when the random source fails.
[[nodiscard]] Result<std::string> GenerateTemporaryPassword(std::string_view username);

// bcrypt at cost 10.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);
// True when the password matches the bcrypt hash.
bool CheckPassword(std::string_view password, const std::string& hash);
// Spends the same bcrypt work as CheckPassword against a real hash and always
// answers false, so an unknown user name cannot be told apart by timing.
void SpendPasswordCheck(std::string_view password);

// The user-name rule of accounts: ^[a-z0-9][a-z0-9._-]{2,49}$.
bool ValidUsername(std::string_view s);

}  // namespace kestrelon::auth
