// The console administration table: every method and path once, in this order.

#include "api/routes/admin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro::api {
namespace admin_router_test {
namespace {

// Lists every console administration route as a method and path template, in the order
// admin_router must register them, and checks that the router's registration list matches exactly.
// The check compares whole vectors, so a route added, dropped, duplicated or moved in the router
// fails until this table changes in step. Templates keep their brace placeholders, such as
// {user_id}, as the router registers them. Routes for the knowledge spaces and webhooks have no
// rows here.
const std::vector<std::pair<std::string, std::string>> kAdminRoutes = {
    {"GET", "/v1/admin/organization"},
    {"PATCH", "/v1/admin/organization"},
    {"GET", "/v1/admin/users"},
    {"POST", "/v1/admin/users"},
    {"GET", "/v1/admin/users/{user_id}"},
    {"PATCH", "/v1/admin/users/{user_id}"},
    {"DELETE", "/v1/admin/users/{user_id}"},
    {"GET", "/v1/admin/users/{user_id}/capabilities"},
    {"POST", "/v1/admin/users/{user_id}/capability-overrides"},
    {"DELETE", "/v1/admin/users/{user_id}/capability-overrides/{capability_key}"},
    {"POST", "/v1/admin/users/{user_id}/transfer-ownership"},
    {"POST", "/v1/admin/users/{user_id}/mfa/reset"},
    {"GET", "/v1/admin/capabilities"},
    {"GET", "/v1/admin/roles"},
    {"GET", "/v1/admin/request-logs"},
    {"GET", "/v1/admin/audit-logs"},
    {"GET", "/v1/admin/security-events"},
    {"GET", "/v1/admin/security/policy"},
    {"PUT", "/v1/admin/security/policy"},
    {"GET", "/v1/admin/security/rules"},
    {"POST", "/v1/admin/security/rules"},
    {"GET", "/v1/admin/security/rules/{rule_id}"},
    {"PATCH", "/v1/admin/security/rules/{rule_id}"},
    {"GET", "/v1/admin/api-keys"},
    {"POST", "/v1/admin/api-keys"},
    {"GET", "/v1/admin/api-keys/{api_key_id}"},
    {"PATCH", "/v1/admin/api-keys/{api_key_id}"},
    {"DELETE", "/v1/admin/api-keys/{api_key_id}"},
    {"POST", "/v1/admin/api-keys/{api_key_id}/rotate"},
    {"GET", "/v1/admin/providers"},
    {"POST", "/v1/admin/providers"},
    {"GET", "/v1/admin/providers/{provider_id}"},
    {"PATCH", "/v1/admin/providers/{provider_id}"},
    {"DELETE", "/v1/admin/providers/{provider_id}"},
    {"GET", "/v1/admin/credentials"},
    {"POST", "/v1/admin/credentials"},
    {"GET", "/v1/admin/credentials/{credential_id}"},
    {"PATCH", "/v1/admin/credentials/{credential_id}"},
    {"DELETE", "/v1/admin/credentials/{credential_id}"},
    {"GET", "/v1/admin/financial-cap"},
    {"PUT", "/v1/admin/financial-cap"},
    {"GET", "/v1/admin/financial-cap/usage"},
    {"GET", "/v1/admin/budgets"},
    {"POST", "/v1/admin/budgets"},
    {"GET", "/v1/admin/budgets/{budget_id}"},
    {"PATCH", "/v1/admin/budgets/{budget_id}"},
    {"DELETE", "/v1/admin/budgets/{budget_id}"},
    {"GET", "/v1/admin/usage"},
    {"GET", "/v1/admin/costs"},
    {"GET", "/v1/admin/feedback"},
    {"GET", "/v1/admin/onboarding"},
    {"PATCH", "/v1/admin/onboarding"},
    {"GET", "/v1/admin/health"},
    {"GET", "/v1/admin/models"},
    {"POST", "/v1/admin/models"},
    {"GET", "/v1/admin/models/{model_id}"},
    {"PATCH", "/v1/admin/models/{model_id}"},
    {"DELETE", "/v1/admin/models/{model_id}"},
    {"GET", "/v1/admin/model-preferences"},
    {"PUT", "/v1/admin/model-preferences"},
    {"GET", "/v1/admin/system-config"},
    {"PATCH", "/v1/admin/system-config"},
};

// Builds the router on a default AppState and reads back the list of routes it registered.
TEST(AdminRouter, RegistersEveryRowOnceInOrder) {
  // Binding touches no adapter, so an empty state is enough.
  const auto routes = admin_router(std::make_shared<AppState>()).registered_routes();
  // Reserved to the route count, since exactly one pair is made per registered route.
  std::vector<std::pair<std::string, std::string>> got;
  got.reserve(routes.size());
  // Only method and template are compared; no handler is called.
  for (const auto& route : routes) got.emplace_back(route.method, route.route_template);
  // Vector equality fails on any extra or missing row and on a change of order.
  EXPECT_EQ(got, kAdminRoutes);
}

}  // namespace
}  // namespace admin_router_test
}  // namespace kestro::api
