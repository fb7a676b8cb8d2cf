/*
 * Reads and updates the organization's security policy. The read route loads the policy through
 * the loader use case with the caller's actor. The update route reads the JSON body, validates it
 * into a patch of optional modes and optional settings text, and passes the patch to the update
 * use case with a service built from the application state. Both routes answer with the policy as
 * a DTO, whose stored settings text is parsed back into an object. Use-case errors go through the
 * shared policy error mapping.
 */
#include "api/routes/admin_policy/security_policy_routes.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_policy/policy_common.hpp"
#include "application/usecases/admin/security_policies.hpp"
#include "application/usecases/admin/security_policy_loader.hpp"

namespace kestro::api {

namespace security_policy_routes_local {
namespace {
// Lists the four accepted names, shown in the 400 for any mode member.
constexpr std::string_view kMsgInvalidMode = "Modo inválido. Esperado: off | log | block | redact.";
}  // namespace
}  // namespace security_policy_routes_local

// An absent member yields nullopt, so the patch leaves that mode unchanged. A present member that
// does not parse answers 400 naming the member; for example "pii_mode": "warn" fails on pii_mode.
std::expected<std::optional<domain::SecurityPolicyMode>, ApiError> parse_security_policy_mode(
    std::string_view field, const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto mode = domain::SecurityPolicyMode::parse(*text);
  if (!mode)
    return std::unexpected(
        ApiError::invalid_field(field, security_policy_routes_local::kMsgInvalidMode));
  return *mode;
}

std::expected<app::SecurityPolicyPatch, ApiError> validate_put_security_policy(
    const PutSecurityPolicyRequestDto& body) {
  app::SecurityPolicyPatch patch;
  // Pairs each request member name with its DTO field. The targets array must list the patch
  // fields in the same order, because entry i of one is written from entry i of the other. A new
  // mode needs an entry at the same position in both.
  const std::pair<std::string_view, const std::optional<std::string>*> modes[] = {
      {"pii_mode", &body.pii_mode},
      {"prompt_injection_mode", &body.prompt_injection_mode},
      {"content_safety_mode", &body.content_safety_mode},
      {"rag_exfiltration_mode", &body.rag_exfiltration_mode},
      {"output_policy_mode", &body.output_policy_mode}};
  std::optional<domain::SecurityPolicyMode>* targets[] = {
      &patch.pii_mode, &patch.prompt_injection_mode, &patch.content_safety_mode,
      &patch.rag_exfiltration_mode, &patch.output_policy_mode};
  // Stops at the first bad mode, and the partly filled patch is dropped.
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    auto mode = parse_security_policy_mode(modes[i].first, *modes[i].second);
    if (!mode) return std::unexpected(std::move(mode.error()));
    *targets[i] = *mode;
  }
  // A null settings member reads as a null value: absent for the patch.
  if (body.settings && !body.settings->is_null()) {
    // Settings are serialized only when present and not null. A non-object answers 400 naming
    // "settings", and text holding U+0000 answers as an unreadable body.
    auto text = admin_policy::serialize_security_json("settings", *body.settings);
    if (!text) return std::unexpected(std::move(text.error()));
    patch.settings = std::move(*text);
  }
  return patch;
}

// Stored settings text that is not a JSON object is shown as {} rather than failing the response.
SecurityPolicyDto security_policy_to_dto(domain::SecurityPolicy policy) {
  return SecurityPolicyDto{
      policy.pii_mode,
      policy.prompt_injection_mode,
      policy.content_safety_mode,
      policy.rag_exfiltration_mode,
      policy.output_policy_mode,
      admin_policy::parse_persisted_json_object(policy.settings, "security_policy.settings"),
      policy.created_at,
      policy.updated_at};
}

app::Awaitable<HttpResponse> get_security_policy(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The caller's actor is what ties the load to the caller's organization.
  auto policy = co_await app::load_security_policy(*state->security_policies,
                                                   caller->actor());
  if (!policy) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(policy.error()));
  }
  co_return admin_access::json_answer(200, security_policy_to_dto(std::move(*policy)));
}

app::Awaitable<HttpResponse> put_security_policy(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<PutSecurityPolicyRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // Validation runs before the service is built, so an invalid body never reaches a repository.
  auto patch = validate_put_security_policy(*body);
  if (!patch) co_return caller->fail(std::move(patch.error()));

  const app::SecurityPolicyAdminService service =
      admin_policy::security_policy_admin_service(*state);
  auto stored = co_await app::update_security_policy(service, caller->actor(),
                                                     std::move(*patch));
  if (!stored) {
    co_return caller->fail(admin_policy::security_policy_admin_error_response(stored.error()));
  }
  co_return admin_access::json_answer(200, security_policy_to_dto(std::move(*stored)));
}

}  // namespace kestro::api
