#pragma once

// Opaque console tokens (access, refresh, MFA challenge) and the digest under which they are
// stored; the database never holds a token itself. Synchronous. OpaqueTokenIssuer in production.

#include <string>
#include <string_view>

#include "application/ports/secret_bytes.hpp"

namespace kestro::app {

inline constexpr std::string_view kAccessTokenPrefix = "kestro_at_";
inline constexpr std::string_view kRefreshTokenPrefix = "kestro_rt_";
inline constexpr std::string_view kChallengeTokenPrefix = "kestro_ch_";

struct IssuedToken {
  SecretBytes token;  // the text handed to the client once: prefix and 43 base64url characters
  std::string hash;   // 64 lower-case hex digits, what the session row stores
};

class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;

  // A fresh token under its kind's prefix. Never fails.
  virtual IssuedToken issue_access() const = 0;
  virtual IssuedToken issue_refresh() const = 0;
  virtual IssuedToken issue_challenge() const = 0;
  // The digest of a presented token, equal to the `hash` it was issued with. Any text hashes;
  // one that is not an issued token gives a digest no session row holds. Never fails.
  virtual std::string hash(std::string_view token) const = 0;
};

}  // namespace kestro::app
