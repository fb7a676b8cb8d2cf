#pragma once

// GET and PUT /v1/admin/security/policy: the caller's organization's guardrail
// modes and settings object. The first read creates the default policy.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/app_state.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "domain/security_policy.hpp"

namespace kestro::api {

// nullopt for an absent member; one of the four names exactly; else 400 naming
// `field`.
std::expected<std::optional<domain::SecurityPolicyMode>, ApiError> parse_security_policy_mode(
    std::string_view field, const std::optional<std::string>& text);

// The five modes in member order, then settings; the first failure answers.
std::expected<app::SecurityPolicyPatch, ApiError> validate_put_security_policy(
    const PutSecurityPolicyRequestDto& body);

SecurityPolicyDto security_policy_to_dto(domain::SecurityPolicy policy);

app::Awaitable<HttpResponse> get_security_policy(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);
app::Awaitable<HttpResponse> put_security_policy(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);

}  // namespace kestro::api
