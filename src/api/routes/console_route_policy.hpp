#pragma once

// What a console request needs before its handler runs: a session, MFA (owners
// and admins must be enrolled; the console IP allow-list applies) and at most
// one capability. A pure function of the method and the raw path bytes, the
// same bytes the router matches, so no spelling of a path can reach a route
// under a weaker rule than the one written here.

#include <span>
#include <string_view>

#include "domain/role.hpp"

namespace kestro::api {

struct ConsoleRoutePolicy {
  bool requires_session = false;
  bool requires_mfa = false;
  std::span<const domain::Capability> required_capabilities{};  // static storage; 0 or 1 keys
};

// `path` is the request path without the query. Paths outside the console API,
// and console paths that need no session (login, refresh, logout, the MFA
// challenge), give all three empty.
ConsoleRoutePolicy console_route_policy(std::string_view method, std::string_view path);

}  // namespace kestro::api
