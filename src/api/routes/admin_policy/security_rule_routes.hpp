#pragma once

// /v1/admin/security/rules: create, list, read and change the caller's
// organization's rules. No route deletes a rule; `enabled` switches one off.
// Patterns are stored, never compiled.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/app_state.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "api/http_errors.hpp"
#include "application/ports/security_rule_repo.hpp"
#include "application/usecases/admin/security_policies.hpp"
#include "domain/security_policy.hpp"

namespace kestro::api {

// family, name, config, severity, in that order; enabled defaults to true.
std::expected<app::CreateSecurityRuleCommand, ApiError> validate_create_security_rule(
    CreateSecurityRuleRequestDto body, app::AdminActorContext actor);

// Member by member: name, pattern, config, severity, enabled; others (family
// too) ignored.
std::expected<app::SecurityRulePatch, ApiError> validate_security_rule_patch(
    const boost::json::value& body);

// Absent: the first page; present, a well-formed rule id, else 400 "Cursor
// inválido.".
std::expected<std::optional<domain::SecurityRuleId>, ApiError> parse_security_rule_cursor(
    const std::optional<std::string>& cursor);

SecurityRuleDto security_rule_to_dto(domain::SecurityRule rule);

app::Awaitable<HttpResponse> list_security_rules(std::shared_ptr<const AppState> state,
                                                 HttpRequest req);
app::Awaitable<HttpResponse> create_security_rule(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);
app::Awaitable<HttpResponse> get_security_rule(std::shared_ptr<const AppState> state,
                                               HttpRequest req);
app::Awaitable<HttpResponse> update_security_rule(std::shared_ptr<const AppState> state,
                                                  HttpRequest req);

}  // namespace kestro::api
