/*
 * Builds the /v1/admin router and serves the dependency health route. Every row binds a handler
 * function from the included route headers to the shared AppState, so the handler receives the
 * state pointer and the moved request. get_admin_health runs all readiness probes and keeps only
 * those that produced a result. It sorts them by name and turns each into a check. The overall
 * verdict is computed from the checks' status texts, not taken from the probes themselves.
 */
#include "api/routes/admin.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/json/body.hpp"
#include "api/middleware/console_session.hpp"
#include "api/routes/admin_access/capability_routes.hpp"
#include "api/routes/admin_access/catalog_routes.hpp"
#include "api/routes/admin_access/organization_routes.hpp"
#include "api/routes/admin_access/user_routes.hpp"
#include "api/routes/admin_catalog/catalog_routes.hpp"
#include "api/routes/admin_keys/api_key_routes.hpp"
#include "api/routes/admin_logs/admin_logs.hpp"
#include "api/routes/admin_money/admin_money.hpp"
#include "api/routes/admin_policy/onboarding_routes.hpp"
#include "api/routes/admin_policy/security_policy_routes.hpp"
#include "api/routes/admin_policy/security_rule_routes.hpp"
#include "api/routes/admin_policy/system_config_routes.hpp"
#include "api/routes/auth/auth_router.hpp"
#include "api/routes/probe_tasks.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/readiness_probe.hpp"
#include "domain/time.hpp"

namespace kestro::api {
namespace admin_local {
namespace {

// One probe's line in the health body: status is the probe's status text, and latency_ms is the
// latency the probe reported.
struct AdminHealthCheck {
  std::string name;
  std::string status;
  std::optional<std::string> message;  // left out when ok
  std::uint64_t latency_ms = 0;
};
// message goes through omitted_when_absent, so an ok check serializes as name, status and
// latency_ms only.
constexpr auto describe(json::Tag<AdminHealthCheck>) {
  using T = AdminHealthCheck;
  return json::open_object(json::member("name", &T::name), json::member("status", &T::status),
                           json::omitted_when_absent("message", &T::message),
                           json::member("latency_ms", &T::latency_ms));
}

// The whole health body: the overall verdict, the checks in name order, and the time the answer
// was built.
struct AdminHealthResponse {
  std::string status;
  std::vector<AdminHealthCheck> checks;
  domain::Timestamp timestamp;
};
constexpr auto describe(json::Tag<AdminHealthResponse>) {
  using T = AdminHealthResponse;
  return json::open_object(json::member("status", &T::status), json::member("checks", &T::checks),
                           json::member("timestamp", &T::timestamp));
}

// Takes the result by value and moves its strings out. An ok probe's message is dropped even when
// the probe supplied one, so only checks that are not ok carry a message.
AdminHealthCheck to_admin_health_check(ProbeCheckResult r) {
  const bool ok = r.outcome.status == app::ProbeStatus::Ok;
  return {std::move(r.name), std::string(app::probe_status_text(r.outcome.status)),
          ok ? std::nullopt : std::move(r.outcome.message), r.outcome.latency_ms};
}

// The comparison is by text, so only a check whose status equals the Fail text counts as failed;
// any other status leaves the verdict "healthy".
bool is_failed(const AdminHealthCheck& check) {
  return check.status == app::probe_status_text(app::ProbeStatus::Fail);
}

}  // namespace
}  // namespace admin_local

app::Awaitable<HttpResponse> get_admin_health(std::shared_ptr<const AppState> state,
                                              HttpRequest req) {
  // The console session layer attached the user; a request without one reached a route the layer
  // was not in front of, and runs no probe.
  auto user = extract_authenticated_user(req);
  if (!user) co_return std::move(user.error());

  // One entry per probe task, empty where the task produced no result.
  std::vector<std::optional<ProbeCheckResult>> finished =
      co_await run_probe_checks(state->readiness_probes);
  // A task that ended abnormally is left out: the console sees only the probes that answered.
  std::vector<ProbeCheckResult> results;
  results.reserve(finished.size());
  for (auto& entry : finished) {
    if (entry) results.push_back(std::move(*entry));
  }
  // Sorting gives the checks the same order on every call, whatever order the probes finished in.
  sort_by_name(results);

  admin_local::AdminHealthResponse body;
  body.checks.reserve(results.size());
  for (auto& r : results) body.checks.push_back(admin_local::to_admin_health_check(std::move(r)));
  // A failed check degrades the answer whatever the probe's flag says.
  body.status = std::ranges::any_of(body.checks, admin_local::is_failed) ? "degraded" : "healthy";
  // The timestamp comes from the clock held in AppState, so the value follows whichever clock the
  // state was built with.
  body.timestamp = state->auth.clock->now();
  co_return HttpResponse::from_plain(json::json_response(200, body));
}

namespace admin_local {
namespace {
using AdminHandler = app::Awaitable<HttpResponse> (*)(std::shared_ptr<const AppState>, HttpRequest);
// A handler bound to the state it reads.
Handler with_state(std::shared_ptr<const AppState> state, AdminHandler handler) {
  // The lambda holds its own copy of the shared_ptr, so the AppState lives at least as long as any
  // registered route. The handler is a plain function pointer copied by value.
  return [state = std::move(state), handler](HttpRequest req) {
    return handler(state, std::move(req));
  };
}
}  // namespace
}  // namespace admin_local

Router admin_router(std::shared_ptr<const AppState> state) {
  using admin_local::with_state;
  // Each route() call pairs a method with a path template. Braced segments are path parameters
  // that handlers read by name; the capability handlers read "user_id" and "capability_key", so
  // renaming a placeholder here breaks their lookup.
  Router router;
  // Rows whose handler is not served yet answer as unknown /v1 paths do, behind the console
  // policy. Groups are kept apart by their comments so each family's rows change on their own.

  // Organization, users, capabilities and roles.
  router.route("GET", "/v1/admin/organization", with_state(state, &get_organization));
  // GET and PATCH share one path and differ only by method; the same pairing of a path with
  // several methods repeats for the resources below.
  router.route("PATCH", "/v1/admin/organization", with_state(state, &update_organization));
  router.route("GET", "/v1/admin/users", with_state(state, &list_users));
  router.route("POST", "/v1/admin/users", with_state(state, &create_user));
  router.route("GET", "/v1/admin/users/{user_id}", with_state(state, &get_user));
  router.route("PATCH", "/v1/admin/users/{user_id}", with_state(state, &update_user));
  router.route("DELETE", "/v1/admin/users/{user_id}", with_state(state, &delete_user));
  // The three capability rows go to the handlers in capability_routes. Each loads the member from
  // {user_id} and answers not found for a user outside the caller's organization.
  router.route("GET", "/v1/admin/users/{user_id}/capabilities",
               with_state(state, &get_user_capabilities));
  router.route("POST", "/v1/admin/users/{user_id}/capability-overrides",
               with_state(state, &create_capability_override));
  // Here the capability key is a path segment, not a body field. delete_capability_override parses
  // it itself and answers with an invalid-field error for an unknown key.
  router.route("DELETE", "/v1/admin/users/{user_id}/capability-overrides/{capability_key}",
               with_state(state, &delete_capability_override));
  // Ownership transfer is a POST on a sub-path of the member, separate from the PATCH on the
  // member itself.
  router.route("POST", "/v1/admin/users/{user_id}/transfer-ownership",
               with_state(state, &transfer_ownership_route));

  // MFA reset by an administrator.
  router.route("POST", "/v1/admin/users/{user_id}/mfa/reset",
               with_state(state, &admin_reset_user_mfa));

  // Capabilities and roles.
  router.route("GET", "/v1/admin/capabilities", with_state(state, &list_capabilities));
  // Both catalogue lists are GET-only; no row here changes capabilities or roles directly.
  router.route("GET", "/v1/admin/roles", with_state(state, &list_roles));

  // Request logs, audit logs and security events.
  router.route("GET", "/v1/admin/request-logs", with_state(state, &list_request_logs));
  // The three log families are read-only lists, each with its own path and handler.
  router.route("GET", "/v1/admin/audit-logs", with_state(state, &list_audit_logs));
  router.route("GET", "/v1/admin/security-events", with_state(state, &list_security_events));

  // Security policy and rules.
  router.route("GET", "/v1/admin/security/policy", with_state(state, &get_security_policy));
  // The policy is a single resource replaced with PUT. Rules are a collection: POST creates a
  // rule, and GET and PATCH address one rule by {rule_id}.
  router.route("PUT", "/v1/admin/security/policy", with_state(state, &put_security_policy));
  router.route("GET", "/v1/admin/security/rules", with_state(state, &list_security_rules));
  router.route("POST", "/v1/admin/security/rules", with_state(state, &create_security_rule));
  router.route("GET", "/v1/admin/security/rules/{rule_id}", with_state(state, &get_security_rule));
  router.route("PATCH", "/v1/admin/security/rules/{rule_id}",
               with_state(state, &update_security_rule));

  // API keys, providers and credentials.
  router.route("GET", "/v1/admin/api-keys", with_state(state, &list_api_keys));
  router.route("POST", "/v1/admin/api-keys", with_state(state, &create_api_key));
  router.route("GET", "/v1/admin/api-keys/{api_key_id}", with_state(state, &get_api_key));
  router.route("PATCH", "/v1/admin/api-keys/{api_key_id}", with_state(state, &update_api_key));
  router.route("DELETE", "/v1/admin/api-keys/{api_key_id}", with_state(state, &delete_api_key));
  // Rotation is a POST on a sub-path of one key, next to that key's read, update and delete rows.
  router.route("POST", "/v1/admin/api-keys/{api_key_id}/rotate",
               with_state(state, &rotate_api_key));
  router.route("GET", "/v1/admin/providers", with_state(state, &list_providers));
  router.route("POST", "/v1/admin/providers", with_state(state, &create_provider));
  router.route("GET", "/v1/admin/providers/{provider_id}", with_state(state, &get_provider));
  router.route("PATCH", "/v1/admin/providers/{provider_id}", with_state(state, &update_provider));
  router.route("DELETE", "/v1/admin/providers/{provider_id}", with_state(state, &delete_provider));
  // Credentials repeat the collection-and-item shape of providers, with {credential_id} as the
  // item parameter.
  router.route("GET", "/v1/admin/credentials", with_state(state, &list_credentials));
  router.route("POST", "/v1/admin/credentials", with_state(state, &create_credential));
  router.route("GET", "/v1/admin/credentials/{credential_id}", with_state(state, &get_credential));
  router.route("PATCH", "/v1/admin/credentials/{credential_id}",
               with_state(state, &update_credential));
  router.route("DELETE", "/v1/admin/credentials/{credential_id}",
               with_state(state, &delete_credential));

  // Financial cap, budgets, usage, costs and feedback.
  router.route("GET", "/v1/admin/financial-cap", with_state(state, &get_financial_cap));
  // The cap is a single resource replaced with PUT; its usage sits on a longer literal path
  // beneath it.
  router.route("PUT", "/v1/admin/financial-cap", with_state(state, &put_financial_cap));
  router.route("GET", "/v1/admin/financial-cap/usage",
               with_state(state, &get_financial_cap_usage));
  router.route("GET", "/v1/admin/budgets", with_state(state, &list_budgets));
  router.route("POST", "/v1/admin/budgets", with_state(state, &create_budget));
  router.route("GET", "/v1/admin/budgets/{budget_id}", with_state(state, &get_budget));
  router.route("PATCH", "/v1/admin/budgets/{budget_id}", with_state(state, &update_budget));
  router.route("DELETE", "/v1/admin/budgets/{budget_id}", with_state(state, &delete_budget));
  // Usage, costs and feedback are GET-only reports with no item routes.
  router.route("GET", "/v1/admin/usage", with_state(state, &get_usage_report));
  router.route("GET", "/v1/admin/costs", with_state(state, &get_cost_report));
  router.route("GET", "/v1/admin/feedback", with_state(state, &list_admin_feedback));

  // Onboarding.
  router.route("GET", "/v1/admin/onboarding", with_state(state, &get_onboarding));
  // Onboarding is read with GET and moved forward with PATCH on the same path.
  router.route("PATCH", "/v1/admin/onboarding", with_state(state, &advance_onboarding));

  // Health of the dependencies.
  router.route("GET", "/v1/admin/health",
               [state](HttpRequest req) { return get_admin_health(state, std::move(req)); });

  // Models and model preferences.
  router.route("GET", "/v1/admin/models", with_state(state, &list_models));
  router.route("POST", "/v1/admin/models", with_state(state, &create_model));
  router.route("GET", "/v1/admin/models/{model_id}", with_state(state, &get_model));
  router.route("PATCH", "/v1/admin/models/{model_id}", with_state(state, &update_model));
  router.route("DELETE", "/v1/admin/models/{model_id}", with_state(state, &delete_model));
  // Model preferences form one resource replaced with PUT, unlike models, which are addressed one
  // by one through {model_id}.
  router.route("GET", "/v1/admin/model-preferences", with_state(state, &get_model_preferences));
  router.route("PUT", "/v1/admin/model-preferences", with_state(state, &put_model_preferences));

  // Instance configuration.
  router.route("GET", "/v1/admin/system-config", with_state(state, &get_system_config));
  // System configuration is changed with PATCH, not replaced with PUT.
  router.route("PATCH", "/v1/admin/system-config", with_state(state, &patch_system_config));
  // The router is returned by value; the state pointer lives on inside each route's captured
  // lambda.
  return router;
}

}  // namespace kestro::api
