/*
 * Validates and serves the security rules of the caller's organization. Create goes through a
 * typed request DTO and is validated into a command in a fixed order. Update reads the raw JSON
 * value so it can tell an absent member from a null one: "pattern": null clears the pattern, while
 * leaving the member out keeps it. Listing pages by rule id, with the page size clamped. Plain
 * reads go straight to the rule repository and writes go through the admin service. Repository
 * errors are converted to admin errors and answered through the shared mapping.
 */
#include "api/routes/admin_policy/security_rule_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/dto/list_queries.hpp"
#include "api/json/any_value.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_policy/policy_common.hpp"
#include "common/unicode.hpp"

namespace kestro::api {

namespace security_rule_routes_local {
namespace {

// Used when the query gives no limit. The limit is then clamped into 1..200, so 0 becomes 1 and
// 500 becomes 200.
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 200;

constexpr std::string_view kMsgFamily =
    "Family inválida. Esperado: pii | prompt_injection | content_safety | "
    "rag_exfiltration | "
    "output_policy.";
constexpr std::string_view kMsgSeverity =
    "Severity inválida. Esperado: info | low | medium | high | critical.";
constexpr std::string_view kMsgEmpty = "El valor no puede estar vacío.";
constexpr std::string_view kMsgTooLong = "El valor supera el largo máximo de 200 caracteres.";
constexpr std::string_view kMsgBodyNotObject = "El body debe ser un objeto JSON.";
constexpr std::string_view kMsgNameType = "name debe ser string.";
constexpr std::string_view kMsgPatternType = "pattern debe ser string o null.";
constexpr std::string_view kMsgSeverityType = "severity debe ser string.";
constexpr std::string_view kMsgEnabledType = "enabled debe ser boolean.";
constexpr std::string_view kMsgCursor = "Cursor inválido.";

// Trimmed, 1 to 200 characters.
std::expected<std::string, ApiError> validate_rule_name_field(std::string_view name) {
  // Trimming comes before both checks. An all-space name is refused as empty, and surrounding
  // spaces do not count toward kSecurityRuleNameMaxChars. Length is counted in code points, not
  // bytes.
  const std::string_view trimmed = common::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(ApiError::invalid_field("name", kMsgEmpty));
  if (common::count_code_points(trimmed) > app::kSecurityRuleNameMaxChars) {
    return std::unexpected(ApiError::invalid_field("name", kMsgTooLong));
  }
  return std::string(trimmed);
}

// Always reports the field "family". It serves both the create body and the list filter, so a bad
// family in the query string is reported under that name too.
std::expected<domain::SecurityRuleFamily, ApiError> parse_family(std::string_view text) {
  auto family = domain::SecurityRuleFamily::parse(text);
  if (!family) return std::unexpected(ApiError::invalid_field("family", kMsgFamily));
  return *family;
}

std::expected<domain::Severity, ApiError> parse_severity(std::string_view text) {
  auto severity = domain::Severity::parse(text);
  if (!severity) return std::unexpected(ApiError::invalid_field("severity", kMsgSeverity));
  return *severity;
}

// A missing or malformed rule_id is answered 404, the same as an unknown rule, never 400.
std::expected<domain::SecurityRuleId, ApiError> path_rule_id(const HttpRequest& req) {
  auto parsed = domain::SecurityRuleId::parse(req.path_param("rule_id").value_or(""));
  if (!parsed) return std::unexpected(admin_access::resource_not_found());
  return std::move(*parsed);
}

}  // namespace
}  // namespace security_rule_routes_local

// Checks run in this order: family, name, config, severity, then U+0000 in name or pattern. When
// several fields are bad, the first in that order answers; for example, a bad family and a bad
// name report family.
std::expected<app::CreateSecurityRuleCommand, ApiError> validate_create_security_rule(
    CreateSecurityRuleRequestDto body, app::AdminActorContext actor) {
  app::CreateSecurityRuleCommand command{.actor = std::move(actor)};
  auto family = security_rule_routes_local::parse_family(body.family);
  if (!family) return std::unexpected(std::move(family.error()));
  command.family = *family;
  auto name = security_rule_routes_local::validate_rule_name_field(body.name);
  if (!name) return std::unexpected(std::move(name.error()));
  command.name = std::move(*name);
  // A null config is treated as absent and leaves command.config at its default.
  if (body.config && !body.config->is_null()) {
    auto text = admin_policy::serialize_security_json("config", *body.config);
    if (!text) return std::unexpected(std::move(text.error()));
    command.config = std::move(*text);
  }
  auto severity = security_rule_routes_local::parse_severity(body.severity);
  if (!severity) return std::unexpected(std::move(severity.error()));
  command.severity = *severity;
  command.enabled = body.enabled.value_or(true);
  // PostgreSQL text cannot hold U+0000.
  if (admin_access::holds_nul(command.name) ||
      (body.pattern && admin_access::holds_nul(*body.pattern))) {
    return std::unexpected(admin_access::invalid_json_body());
  }
  // The pattern is moved only after the NUL check. An absent pattern stays nullopt.
  command.pattern = std::move(body.pattern);
  return command;
}

// An empty object passes this check and yields a patch with nothing set. Members are checked in a
// fixed order, and the first bad one answers.
std::expected<app::SecurityRulePatch, ApiError> validate_security_rule_patch(
    const boost::json::value& body) {
  if (!body.is_object())
    return std::unexpected(
        ApiError::invalid_field("body", security_rule_routes_local::kMsgBodyNotObject));
  const boost::json::object& members = body.as_object();
  app::SecurityRulePatch patch;
  if (const auto* name = members.if_contains("name")) {
    if (!name->is_string())
      return std::unexpected(
          ApiError::invalid_field("name", security_rule_routes_local::kMsgNameType));
    auto trimmed = security_rule_routes_local::validate_rule_name_field(name->as_string());
    if (!trimmed) return std::unexpected(std::move(trimmed.error()));
    if (admin_access::holds_nul(*trimmed))
      return std::unexpected(admin_access::invalid_json_body());
    patch.name = std::move(*trimmed);
  }
  if (const auto* pattern = members.if_contains("pattern")) {
    // Three cases: null clears the stored pattern, a string replaces it, and any other type
    // answers 400. Leaving the member out leaves the pattern alone.
    if (pattern->is_null()) {
      patch.pattern = app::Clearable<std::string>::clear();
    } else if (pattern->is_string()) {
      std::string text(pattern->as_string());
      if (admin_access::holds_nul(text)) return std::unexpected(admin_access::invalid_json_body());
      patch.pattern = app::Clearable<std::string>::set(std::move(text));
    } else {
      return std::unexpected(
          ApiError::invalid_field("pattern", security_rule_routes_local::kMsgPatternType));
    }
  }
  // Unlike create, a null config is not skipped here. serialize_security_json refuses it as a
  // non-object with 400 on "config".
  if (const auto* config = members.if_contains("config")) {
    auto text = admin_policy::serialize_security_json("config", *config);
    if (!text) return std::unexpected(std::move(text.error()));
    patch.config = std::move(*text);
  }
  if (const auto* severity = members.if_contains("severity")) {
    // The type is checked before parsing, so a number gets the type message rather than the list
    // of severity names.
    if (!severity->is_string()) {
      return std::unexpected(
          ApiError::invalid_field("severity", security_rule_routes_local::kMsgSeverityType));
    }
    auto parsed = security_rule_routes_local::parse_severity(severity->as_string());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    patch.severity = *parsed;
  }
  if (const auto* enabled = members.if_contains("enabled")) {
    if (!enabled->is_bool()) {
      return std::unexpected(
          ApiError::invalid_field("enabled", security_rule_routes_local::kMsgEnabledType));
    }
    patch.enabled = enabled->as_bool();
  }
  return patch;
}

// The cursor is the id of the last rule on the previous page, taken from next_cursor.
std::expected<std::optional<domain::SecurityRuleId>, ApiError> parse_security_rule_cursor(
    const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  auto parsed = domain::SecurityRuleId::parse(*cursor);
  if (!parsed)
    return std::unexpected(
        ApiError::invalid_field("cursor", security_rule_routes_local::kMsgCursor));
  return std::optional<domain::SecurityRuleId>(std::move(*parsed));
}

SecurityRuleDto security_rule_to_dto(domain::SecurityRule rule) {
  return SecurityRuleDto{
      std::move(rule.id),
      rule.family,
      std::move(rule.name),
      std::move(rule.pattern),
      admin_policy::parse_persisted_json_object(rule.config, "security_rule.config_json"),
      rule.severity,
      rule.enabled,
      rule.created_at,
      rule.updated_at};
}

app::Awaitable<HttpResponse> list_security_rules(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<SecurityRuleListQuery>(req.query());
  // A bad query string is answered with from_plain directly, not through caller->fail as the other
  // errors here are.
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  auto cursor = parse_security_rule_cursor(query->cursor);
  if (!cursor) co_return caller->fail(std::move(cursor.error()));
  app::SecurityRuleQuery filter;
  filter.after = std::move(*cursor);
  if (query->family) {
    auto family = security_rule_routes_local::parse_family(*query->family);
    if (!family) co_return caller->fail(std::move(family.error()));
    filter.family = *family;
  }
  filter.enabled = query->enabled;
  // Example: limit=0 becomes 1, limit=1000 becomes 200, and no limit becomes 50.
  filter.limit = std::clamp(query->limit.value_or(security_rule_routes_local::kDefaultPageSize),
                            std::uint32_t{1}, security_rule_routes_local::kMaxPageSize);
  // A copy is kept because filter is moved into the list call below.
  const std::uint32_t limit = filter.limit;

  auto rules =
      co_await state->security_rules->list(caller->user.organization_id, std::move(filter));
  if (!rules) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(
        app::security_rule_error_from_repository(rules.error())));
  }
  json::CursorPage<SecurityRuleDto> page;
  // A full page may have more behind it; the client learns otherwise from an
  // empty next page.
  if (rules->size() == limit) {
    page.has_more = true;
    // Example: with limit 50 and 50 rows back, has_more is true and the cursor is the 50th rule's
    // id. With 49 rows back, neither is set.
    page.next_cursor = rules->back().id.str();
  }
  page.data.reserve(rules->size());
  for (auto& rule : *rules) page.data.push_back(security_rule_to_dto(std::move(rule)));
  co_return admin_access::json_answer(200, page);
}

app::Awaitable<HttpResponse> create_security_rule(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateSecurityRuleRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto command = validate_create_security_rule(std::move(*body), caller->actor());
  if (!command) co_return caller->fail(std::move(command.error()));

  const app::SecurityPolicyAdminService service =
      admin_policy::security_policy_admin_service(*state);
  auto created = co_await app::create_security_rule(service, std::move(*command));
  if (!created) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(created.error()));
  }
  // A created rule answers 201, not 200.
  co_return admin_access::json_answer(201, security_rule_to_dto(std::move(*created)));
}

app::Awaitable<HttpResponse> get_security_rule(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto rule_id = security_rule_routes_local::path_rule_id(req);
  if (!rule_id) co_return caller->fail(std::move(rule_id.error()));
  // Looked up with the caller's organization id. An empty result answers the same 404 as a
  // malformed id.
  auto found =
      co_await state->security_rules->find(caller->user.organization_id, std::move(*rule_id));
  if (!found) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(
        app::security_rule_error_from_repository(found.error())));
  }
  // The outer failure was handled above, so an empty inner value means no rule was found.
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, security_rule_to_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> update_security_rule(std::shared_ptr<const AppState> state,
                                                  HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // Read as a raw value so validate_security_rule_patch can tell absent members from null ones.
  auto body = co_await admin_access::read_json_request<boost::json::value>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // A malformed id is answered before the members are looked at.
  auto rule_id = security_rule_routes_local::path_rule_id(req);
  if (!rule_id) co_return caller->fail(std::move(rule_id.error()));
  auto patch = validate_security_rule_patch(*body);
  if (!patch) co_return caller->fail(std::move(patch.error()));

  const app::SecurityPolicyAdminService service =
      admin_policy::security_policy_admin_service(*state);
  // The rule id and the patch are both moved in. Not-found and duplicate-name cases come back as
  // admin errors and go through the shared mapping.
  auto updated = co_await app::update_security_rule(service, caller->actor(),
                                                    std::move(*rule_id), std::move(*patch));
  if (!updated) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(updated.error()));
  }
  co_return admin_access::json_answer(200, security_rule_to_dto(std::move(*updated)));
}

}  // namespace kestro::api
