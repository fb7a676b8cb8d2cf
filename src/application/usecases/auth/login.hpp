#pragma once

// Console sign-in with e-mail and password: a session, or, for a user with a verified TOTP
// enrolment, a five-minute MFA challenge. Every credential failure is the same refusal; the
// reason goes only to the "login.failed" security event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/ports/async.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/auth/auth_common.hpp"
#include "domain/net.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// Verified when no user matches, so an unknown e-mail costs what a known one does. Same
// parameters as the console password hasher.
inline constexpr std::string_view DUMMY_PASSWORD_HASH =
    "$argon2id$v=19$m=65536,t=3,p=4$a2VzdHJvLWR1bW15LXM$"
    "CGfeIV2fBSmmiUM/LQAOUY4Io6ZOSzWZ4w0HygSVfK4";

struct LoginInput {
  std::string email;
  SecretBytes password;
  std::optional<std::string> user_agent;
  std::optional<domain::IpAddress> client_address;  // counted in the address window only
  std::optional<std::string> request_id;
};

struct LoginChallenge {
  SecretBytes challenge_token;
  domain::Timestamp expires_at;
};

using LoginOutcome = std::variant<LoginSession, LoginChallenge>;

struct LoginError {
  enum class Kind : std::uint8_t { InvalidCredentials, RateLimited, RateLimiterUnavailable, Backend };
  Kind kind = Kind::Backend;
  std::uint32_t retry_after_secs = 0;  // RateLimited
  std::string backend_text{};          // Backend: for the log

  static LoginError of(Kind kind) { return {kind, 0, {}}; }
  static LoginError backend(std::string text) { return {Kind::Backend, 0, std::move(text)}; }
};

// The text the log shows for a failure.
std::string login_error_message(const LoginError& error);

Awaitable<std::expected<LoginOutcome, LoginError>> login(const AuthPorts& ports, LoginInput input);

}  // namespace kestro::app
