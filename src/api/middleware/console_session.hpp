#pragma once

// The console session layer. Every request passes it, directly inside the correlation layer; the
// console route policy says what the request needs. Routes that need no session pass untouched.
// For the others it authenticates the session token, loads the user and their role, requires a
// verified MFA enrolment of owners and admins, applies the console IP allow-list, checks the
// route's capability, and attaches the AuthenticatedUser for the handler. Every lookup fails
// closed; refusals for MFA, the allow-list and capabilities are recorded (fail-soft).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/http/handler.hpp"
#include "api/http/http_headers.hpp"
#include "api/http_errors.hpp"
#include "api/middleware/bearer_token.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"

namespace kestro::api {

// The console user a request acts as.
struct AuthenticatedUser {
  domain::UserId user_id;
  domain::OrgId organization_id;
  std::string email;  // as stored
  domain::Role role;  // in that organization

  friend bool operator==(const AuthenticatedUser&, const AuthenticatedUser&) = default;
};

enum class SessionError : std::uint8_t { NoToken, Invalid, Expired, Backend };

ApiError session_error_to_api_error(SessionError error);

// The layer. `state` lives as long as the server; the layer keeps one reference to it.
Handler console_session_policy(std::shared_ptr<const AppState> state, Handler inner);

// A copy of the attached user, or the 500 answer for a request that carries none (a route the
// policy lets through without a session).
std::expected<AuthenticatedUser, HttpResponse> extract_authenticated_user(const HttpRequest& req);

}  // namespace kestro::api
