#pragma once

// API-key authentication of the public API. `bearer_api_key_middleware` wraps the API-key route
// group: it reads "Authorization: Bearer <prefix>.<secret>", looks the key up by prefix, verifies
// the secret, checks status, expiry, the key's IP allow-list and its per-minute limit, stamps the
// last use and attaches AuthenticatedApiKey. Handlers then check their scope with
// `require_api_key_scope`. Every refusal except a missing credential and the internal failures
// is recorded (security event, and audit entry once the key is known) before it is answered.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_state.hpp"
#include "api/http/handler.hpp"
#include "api/http_errors.hpp"
#include "application/ports/secret_bytes.hpp"
#include "domain/api_key.hpp"
#include "domain/ids.hpp"
#include "domain/net.hpp"

namespace kestro::api {

// Attached to a request that passed the API-key layer.
struct AuthenticatedApiKey {
  domain::ApiKeyId key_id;
  domain::OrgId organization_id;
  domain::UserId owner_user_id;
  std::shared_ptr<const std::vector<std::string>> scopes;  // stored order
  std::shared_ptr<const domain::ApiKey> key;               // the record as loaded
};

enum class BearerProblem : std::uint8_t {
  Missing,    // no usable "Bearer " credential at all (another scheme counts as missing)
  Malformed,  // a bearer token that is not "<ak_...>.<secret>"
};

struct BearerApiKey {
  std::string prefix;       // begins "ak_"
  app::SecretBytes secret;  // everything after the first "."; never empty
};

using BearerParseResult = std::expected<BearerApiKey, BearerProblem>;

// The first Authorization header as "Bearer "/"bearer " and a token "<prefix>.<secret>".
[[nodiscard]] BearerParseResult parse_bearer_api_key(const HttpHeaders& headers);

// True for an empty list; otherwise whether `ip` lies in one of the CIDR entries (entries that do
// not parse are skipped; families never cross). IPv4-mapped addresses match as IPv4.
bool ip_allowlist_contains(const std::optional<domain::IpAddress>& ip,
                           const std::vector<std::string>& allowlist);

// The request layer over the rest of the chain. `state` must hold the API-key repository, the
// CPU pool and, in `auth`, the clock, API-key hasher, rate limiter and both sinks.
Handler bearer_api_key_middleware(std::shared_ptr<const AppState> state, Handler inner);

using ScopeCheckResult = std::expected<void, ApiError>;

// Passes when `key` holds every required scope (exact, case-sensitive; none required passes).
// Otherwise records "scope_denied" on `route_template` and returns 403 "SCOPE_DENIED". `state`,
// `key` and the required texts are borrowed: await it before they go.
app::Awaitable<ScopeCheckResult> require_api_key_scope(const AppState& state,
                                                       std::optional<std::string> request_id,
                                                       std::string route_template,
                                                       const AuthenticatedApiKey& key,
                                                       std::vector<std::string_view> required);

// A copy of the request's AuthenticatedApiKey, or the 500 answer for a route that was not put
// behind the API-key layer.
std::expected<AuthenticatedApiKey, HttpResponse> extract_authenticated_api_key(
    const HttpRequest& req);

}  // namespace kestro::api
