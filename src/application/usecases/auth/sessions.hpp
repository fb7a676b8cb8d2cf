#pragma once

// Refresh and logout of a console session. A refresh hands back a new access token for the same
// session and the refresh token as presented, and slides the refresh window; logout revokes the
// session of an access token and never tells the client why nothing happened.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/usecases/auth/auth_common.hpp"

namespace kestro::app {

struct RefreshError {
  enum class Kind : std::uint8_t { SessionInvalid, SessionExpired, Backend };
  Kind kind = Kind::Backend;
  std::string backend_text{};
};

Awaitable<std::expected<LoginSession, RefreshError>> refresh_session(
    const AuthPorts& ports, SecretBytes refresh_token, std::optional<std::string> request_id);

// Nothing to revoke (no token, no session, revoked meanwhile) is a success too. The error is the
// backend text.
Awaitable<std::expected<void, std::string>> logout(const AuthPorts& ports,
                                                   std::optional<std::string_view> access_token,
                                                   std::optional<std::string> request_id);

}  // namespace kestro::app
