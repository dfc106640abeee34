// The OAuth 2.0 token record and the token-source interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace oauth2 {

struct Token {
  std::string AccessToken;
  std::string TokenType;  // empty means "Bearer"
  std::string RefreshToken;
  base::Time Expiry;  // the zero time: no expiry known

  // "Bearer" when the provider named no type.
  std::string Type() const { return TokenType.empty() ? "Bearer" : TokenType; }
};

// Instants compared exactly, whatever their offsets; safe for the zero time, which lies outside the
// range of the system clock's time points.
bool timeBefore(const base::Time& a, const base::Time& b);
base::Time addSeconds(base::Time t, std::int64_t seconds);

// Anything that hands out tokens. The method shares the record's name, so code inside a token
// source spells the record `oauth2::Token`.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<oauth2::Token> Token() = 0;
};

}  // namespace oauth2
