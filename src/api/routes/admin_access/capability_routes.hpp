#pragma once

// A member's capabilities and its per-user overrides:
//   GET    /v1/admin/users/{user_id}/capabilities
//   POST   /v1/admin/users/{user_id}/capability-overrides
//   DELETE /v1/admin/users/{user_id}/capability-overrides/{capability_key}
// Changes are audited and drop the member's cached capability set (both fail-soft). Nobody below
// the owner changes its own overrides, and nobody changes those of a member ranked above it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/app_state.hpp"
#include "api/dto/org_requests.hpp"
#include "api/dto/org_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "api/middleware/console_session.hpp"
#include "application/ports/capability_override_repo.hpp"
#include "domain/capability_override.hpp"
#include "domain/user.hpp"

namespace kestro::api {

// The longest override reason the store takes, in code points.
inline constexpr std::size_t kOverrideReasonLimit = 500;

// The target user of the caller's organization and its base role; 404 for a missing or deleted
// user, another organization's user or a user without membership; 500 (logged) when a lookup
// fails.
app::Awaitable<std::expected<std::pair<domain::User, domain::Role>, ApiError>>
load_override_target(const AppState& state, domain::OrgId organization_id,
                     domain::UserId user_id);

CapabilityOverrideDto capability_override_to_dto(domain::CapabilityOverride override_);

// Compact JSON, keys in ascending byte order: capability_key, effect, expires_at (null when
// none), granted_by, id, reason.
std::string override_audit_json(const domain::CapabilityOverride& override_);

// Appends the override audit entry (resource type "user_capability_override", resource id the
// target user); a failure is logged, never returned.
app::Awaitable<void> record_capability_override_audit(
    const AppState& state, const AuthenticatedUser& caller, std::string resource_id,
    std::string_view action, std::string request_id,
    std::optional<domain::CapabilityOverride> previous,
    std::optional<domain::CapabilityOverride> created);

// Drops the member's cached capability sets; the resolver logs its own failures.
app::Awaitable<void> invalidate_capability_cache(const AppState& state,
                                                 domain::OrgId organization_id,
                                                 domain::UserId user_id);

// The self and rank rules of override changes: a caller below owner acting on itself is 409, a
// target ranked above the caller is 403. nullopt when the change may go on.
std::optional<ApiError> check_override_actor(const AuthenticatedUser& caller,
                                             const domain::UserId& target_id,
                                             domain::Role target_role);

// The body's checks in order: capability, effect, base role of a grant, the actor rules above,
// reason, expiry. Calls no port.
std::expected<app::NewCapabilityOverride, ApiError> validate_capability_override(
    const AuthenticatedUser& caller, const domain::UserId& target_id, domain::Role target_role,
    CreateCapabilityOverrideRequestDto body, domain::Timestamp now);

app::Awaitable<HttpResponse> get_user_capabilities(std::shared_ptr<const AppState> state,
                                                   HttpRequest req);
app::Awaitable<HttpResponse> create_capability_override(std::shared_ptr<const AppState> state,
                                                        HttpRequest req);
app::Awaitable<HttpResponse> delete_capability_override(std::shared_ptr<const AppState> state,
                                                        HttpRequest req);

}  // namespace kestro::api
