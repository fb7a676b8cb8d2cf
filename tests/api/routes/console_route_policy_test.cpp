// The console route policy: every console route of the server with the
// requirement it must get, the path rules at their edges, and a check that
// every console route the router registers has a line here, so a route added
// without an access rule fails.

#include "api/routes/console_route_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/api_router.hpp"

namespace kestro::api {
namespace console_route_policy_test {
namespace {

using domain::Capability;

enum class Need { Nothing, Session, SessionAndMfa };

struct Requirement {
  Need need = Need::Nothing;
  std::optional<Capability> capability;

  friend bool operator==(const Requirement&, const Requirement&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Requirement& r) {
    constexpr std::string_view kNames[] = {"nothing", "session", "session+mfa"};
    os << kNames[static_cast<int>(r.need)];
    if (r.capability) os << " " << *r.capability;
    return os;
  }
};

Requirement required_by(std::string_view method, std::string_view path) {
  const ConsoleRoutePolicy p = console_route_policy(method, path);
  Requirement r;
  if (p.requires_session) r.need = p.requires_mfa ? Need::SessionAndMfa : Need::Session;
  EXPECT_TRUE(p.requires_session || !p.requires_mfa) << "MFA without a session";
  EXPECT_LE(p.required_capabilities.size(), 1U);
  if (!p.required_capabilities.empty()) r.capability = p.required_capabilities.front();
  return r;
}

const Requirement kPublic{Need::Nothing, std::nullopt};
const Requirement kSessionOnly{Need::Session, std::nullopt};
const Requirement kMfaOnly{Need::SessionAndMfa, std::nullopt};
Requirement mfa(Capability c) { return {Need::SessionAndMfa, c}; }

struct RouteLine {
  std::string method;
  std::string path_template;
  Requirement requirement;
};

// Every console route of the server, as the route families register them.
const std::vector<RouteLine> kConsoleRoutes = {
    {"POST", "/v1/auth/login", kPublic},
    {"POST", "/v1/auth/refresh", kPublic},
    {"POST", "/v1/auth/logout", kPublic},
    {"POST", "/v1/auth/mfa/challenge", kPublic},
    {"POST", "/v1/auth/mfa/enroll", kSessionOnly},
    {"POST", "/v1/auth/mfa/verify", kSessionOnly},
    {"POST", "/v1/auth/mfa/backup-codes/regenerate", kSessionOnly},
    {"DELETE", "/v1/auth/mfa/users/{user_id}", mfa(Capability::ManageUserMfa)},

    {"GET", "/v1/admin/organization", kMfaOnly},
    {"PATCH", "/v1/admin/organization", mfa(Capability::ManageMembers)},
    {"GET", "/v1/admin/users", mfa(Capability::ManageMembers)},
    {"POST", "/v1/admin/users", mfa(Capability::ManageMembers)},
    {"GET", "/v1/admin/users/{user_id}", mfa(Capability::ManageMembers)},
    {"PATCH", "/v1/admin/users/{user_id}", mfa(Capability::ManageMembers)},
    {"DELETE", "/v1/admin/users/{user_id}", mfa(Capability::ManageMembers)},
    {"GET", "/v1/admin/users/{user_id}/capabilities", mfa(Capability::ManageMembers)},
    {"POST", "/v1/admin/users/{user_id}/capability-overrides", mfa(Capability::ManageMembers)},
    {"DELETE", "/v1/admin/users/{user_id}/capability-overrides/{capability_key}",
     mfa(Capability::ManageMembers)},
    {"POST", "/v1/admin/users/{user_id}/transfer-ownership", mfa(Capability::TransferOwnership)},
    {"POST", "/v1/admin/users/{user_id}/mfa/reset", mfa(Capability::ManageUserMfa)},
    {"GET", "/v1/admin/capabilities", kMfaOnly},
    {"GET", "/v1/admin/roles", kMfaOnly},
    {"GET", "/v1/admin/request-logs", mfa(Capability::ViewAuditLogs)},
    {"GET", "/v1/admin/audit-logs", mfa(Capability::ViewAuditLogs)},
    {"GET", "/v1/admin/security-events", mfa(Capability::ViewSecurityEvents)},
    {"GET", "/v1/admin/security/policy", mfa(Capability::ManageSecurityPolicies)},
    {"PUT", "/v1/admin/security/policy", mfa(Capability::ManageSecurityPolicies)},
    {"GET", "/v1/admin/security/rules", mfa(Capability::ManageSecurityPolicies)},
    {"POST", "/v1/admin/security/rules", mfa(Capability::ManageSecurityPolicies)},
    {"GET", "/v1/admin/security/rules/{rule_id}", mfa(Capability::ManageSecurityPolicies)},
    {"PATCH", "/v1/admin/security/rules/{rule_id}", mfa(Capability::ManageSecurityPolicies)},
    {"GET", "/v1/admin/api-keys", mfa(Capability::ManageOtherApiKeys)},
    {"POST", "/v1/admin/api-keys", mfa(Capability::ManageOtherApiKeys)},
    {"GET", "/v1/admin/api-keys/{api_key_id}", mfa(Capability::ManageOtherApiKeys)},
    {"PATCH", "/v1/admin/api-keys/{api_key_id}", mfa(Capability::ManageOtherApiKeys)},
    {"DELETE", "/v1/admin/api-keys/{api_key_id}", mfa(Capability::ManageOtherApiKeys)},
    {"POST", "/v1/admin/api-keys/{api_key_id}/rotate", mfa(Capability::ManageOtherApiKeys)},
    {"GET", "/v1/admin/providers", mfa(Capability::ManageProviders)},
    {"POST", "/v1/admin/providers", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/providers/{provider_id}", mfa(Capability::ManageProviders)},
    {"PATCH", "/v1/admin/providers/{provider_id}", mfa(Capability::ManageProviders)},
    {"DELETE", "/v1/admin/providers/{provider_id}", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/credentials", mfa(Capability::ManageProviders)},
    {"POST", "/v1/admin/credentials", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/credentials/{credential_id}", mfa(Capability::ManageProviders)},
    {"PATCH", "/v1/admin/credentials/{credential_id}", mfa(Capability::ManageProviders)},
    {"DELETE", "/v1/admin/credentials/{credential_id}", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/financial-cap", mfa(Capability::ViewAuditLogs)},
    {"PUT", "/v1/admin/financial-cap", mfa(Capability::ManageFinancialCap)},
    {"GET", "/v1/admin/financial-cap/usage", mfa(Capability::ViewAuditLogs)},
    {"GET", "/v1/admin/budgets", mfa(Capability::ManageBudgets)},
    {"POST", "/v1/admin/budgets", mfa(Capability::ManageBudgets)},
    {"GET", "/v1/admin/budgets/{budget_id}", mfa(Capability::ManageBudgets)},
    {"PATCH", "/v1/admin/budgets/{budget_id}", mfa(Capability::ManageBudgets)},
    {"DELETE", "/v1/admin/budgets/{budget_id}", mfa(Capability::ManageBudgets)},
    {"GET", "/v1/admin/usage", mfa(Capability::ViewAuditLogs)},
    {"GET", "/v1/admin/costs", mfa(Capability::ViewAuditLogs)},
    {"GET", "/v1/admin/feedback", kMfaOnly},
    {"GET", "/v1/admin/onboarding", kMfaOnly},
    {"PATCH", "/v1/admin/onboarding", kMfaOnly},
    {"GET", "/v1/admin/health", kMfaOnly},
    {"GET", "/v1/admin/models", kMfaOnly},
    {"POST", "/v1/admin/models", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/models/{model_id}", kMfaOnly},
    {"PATCH", "/v1/admin/models/{model_id}", mfa(Capability::ManageProviders)},
    {"DELETE", "/v1/admin/models/{model_id}", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/model-preferences", kMfaOnly},
    {"PUT", "/v1/admin/model-preferences", mfa(Capability::ManageProviders)},
    {"GET", "/v1/admin/system-config", kMfaOnly},
    {"PATCH", "/v1/admin/system-config", mfa(Capability::ConfigureVelmora)},

    {"GET", "/v1/admin/oracle/events", mfa(Capability::ManageOracle)},
    {"GET", "/v1/admin/oracle/proposals", mfa(Capability::ManageOracle)},
    {"GET", "/v1/admin/oracle/proposals/{proposal_id}", mfa(Capability::ManageOracle)},
    {"POST", "/v1/admin/oracle/proposals/{proposal_id}/decide", mfa(Capability::ManageOracle)},
    {"POST", "/v1/admin/catalog/sync", mfa(Capability::ManageOracle)},
    {"GET", "/v1/admin/catalog/curated", mfa(Capability::ManageOracle)},

    {"GET", "/v1/admin/knowledge-spaces", mfa(Capability::ReadKnowledgeSpaces)},
    {"POST", "/v1/admin/knowledge-spaces", mfa(Capability::ManageKnowledgeSpaces)},
    {"GET", "/v1/admin/knowledge-spaces/{space_id}", mfa(Capability::ReadKnowledgeSpaces)},
    {"PATCH", "/v1/admin/knowledge-spaces/{space_id}", mfa(Capability::ManageKnowledgeSpaces)},
    {"DELETE", "/v1/admin/knowledge-spaces/{space_id}", mfa(Capability::ManageKnowledgeSpaces)},
    {"POST", "/v1/admin/knowledge-spaces/{space_id}/retrieval-test",
     mfa(Capability::ReadKnowledgeSpaces)},
    {"GET", "/v1/admin/knowledge-spaces/{space_id}/documents",
     mfa(Capability::ReadKnowledgeSpaces)},
    {"POST", "/v1/admin/knowledge-spaces/{space_id}/documents",
     mfa(Capability::ManageKnowledgeSpaces)},
    {"GET", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}",
     mfa(Capability::ReadKnowledgeSpaces)},
    {"DELETE", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}",
     mfa(Capability::ManageKnowledgeSpaces)},
    {"POST", "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}/reindex",
     mfa(Capability::ManageKnowledgeSpaces)},

    {"GET", "/v1/admin/webhooks", mfa(Capability::ManageWebhooks)},
    {"POST", "/v1/admin/webhooks", mfa(Capability::ManageWebhooks)},
    {"GET", "/v1/admin/webhooks/{webhook_id}", mfa(Capability::ManageWebhooks)},
    {"PATCH", "/v1/admin/webhooks/{webhook_id}", mfa(Capability::ManageWebhooks)},
    {"DELETE", "/v1/admin/webhooks/{webhook_id}", mfa(Capability::ManageWebhooks)},
    {"POST", "/v1/admin/webhooks/{webhook_id}/rotate", mfa(Capability::ManageWebhooks)},

    {"GET", "/v1/admin/i18n/bundles", mfa(Capability::ManageI18n)},
    {"PUT", "/v1/admin/i18n/overrides/{locale}", mfa(Capability::ManageI18n)},
    {"DELETE", "/v1/admin/i18n/overrides/{locale}", mfa(Capability::ManageI18n)},
    {"POST", "/v1/admin/i18n/reload", mfa(Capability::ManageI18n)},
};

// A concrete path for a template: each "{name}" becomes an id-like value.
std::string instantiate(std::string_view path_template) {
  std::string path;
  std::size_t i = 0;
  while (i < path_template.size()) {
    if (path_template[i] == '{') {
      const auto close = path_template.find('}', i);
      path += "x_01hzz";
      i = close + 1;
    } else {
      path += path_template[i++];
    }
  }
  return path;
}

bool is_console_path(std::string_view path) {
  for (std::string_view root : {"/v1/auth", "/v1/admin"}) {
    if (path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

TEST(ConsoleRoutePolicy, EveryConsoleRouteGetsItsRequirement) {
  for (const auto& line : kConsoleRoutes) {
    const std::string path = instantiate(line.path_template);
    SCOPED_TRACE(line.method + " " + path);
    EXPECT_EQ(required_by(line.method, path), line.requirement);
    // The router serves HEAD with the GET handler, so HEAD may not need less
    // than GET.
    if (line.method == "GET") {
      EXPECT_EQ(required_by("HEAD", path), line.requirement);
    }
  }
}

TEST(ConsoleRoutePolicy, EveryRegisteredConsoleRouteHasALine) {
  const auto routes = api_routes(std::make_shared<AppState>()).registered_routes();
  for (const auto& route : routes) {
    if (!is_console_path(route.route_template)) continue;
    SCOPED_TRACE(route.method + " " + route.route_template);
    const auto line = std::ranges::find_if(kConsoleRoutes, [&](const RouteLine& l) {
      return l.method == route.method && l.path_template == route.route_template;
    });
    ASSERT_NE(line, kConsoleRoutes.end()) << "console route without a policy line";
    const auto got = required_by(route.method, instantiate(route.route_template));
    if (got.need == Need::Nothing) {
      EXPECT_EQ(line->requirement, kPublic) << "route left without a session";
    }
  }
}

struct EdgeCase {
  std::string name;
  std::string method;
  std::string path;
  Requirement requirement;
};

const std::vector<EdgeCase> kEdgeCases = {
    {"AdminRootWithoutSlashIsNotConsole", "GET", "/v1/admin", kPublic},
    {"AdminLettersWithoutSlashAreNotConsole", "GET", "/v1/administrators", kPublic},
    {"AdminRootWithSlashNeedsMfa", "GET", "/v1/admin/", kMfaOnly},
    {"UnknownAdminPathNeedsMfaOnly", "DELETE", "/v1/admin/nothing/here", kMfaOnly},
    {"MfaSetupWithTrailingSlashIsPublic", "POST", "/v1/auth/mfa/enroll/", kPublic},
    {"MfaSetupPathWithOtherMethodIsPublic", "GET", "/v1/auth/mfa/verify", kPublic},
    {"MfaUserResetWithOtherMethodIsPublic", "GET", "/v1/auth/mfa/users/usr_1", kPublic},
    {"GetTransferOwnershipIsAUsersRead", "GET", "/v1/admin/users/usr_1/transfer-ownership",
     mfa(Capability::ManageMembers)},
    {"PostOnAUserNeedsNoCapability", "POST", "/v1/admin/users/usr_1", kMfaOnly},
    {"UsersFamilyWithTrailingSlash", "GET", "/v1/admin/users/", mfa(Capability::ManageMembers)},
    {"UsersLettersWithoutSlashAreNotTheFamily", "GET", "/v1/admin/usersx", kMfaOnly},
    {"KnowledgeSpacesReadNeedsNoSlash", "GET", "/v1/admin/knowledge-spacesxyz",
     mfa(Capability::ReadKnowledgeSpaces)},
    {"PutOnKnowledgeSpaceNeedsNoCapability", "PUT", "/v1/admin/knowledge-spaces/ks_1", kMfaOnly},
    {"PostFinancialCapNeedsNoCapability", "POST", "/v1/admin/financial-cap", kMfaOnly},
    {"ModelsLettersWithoutSlashAreNotTheFamily", "POST", "/v1/admin/modelsx", kMfaOnly},
    {"HeadNeedsWhatGetNeeds", "HEAD", "/v1/admin/audit-logs", mfa(Capability::ViewAuditLogs)},
    {"OptionsNeedsNoCapability", "OPTIONS", "/v1/admin/users", kMfaOnly},
    {"MethodsAreCaseSensitive", "get", "/v1/admin/users", kMfaOnly},
    {"PublicApiIsNotConsole", "POST", "/v1/chat/completions", kPublic},
    {"SystemRoutesAreNotConsole", "GET", "/health", kPublic},
};

class ConsoleRoutePolicyEdges : public testing::TestWithParam<EdgeCase> {};

TEST_P(ConsoleRoutePolicyEdges, AppliesThePathRules) {
  const auto& c = GetParam();
  EXPECT_EQ(required_by(c.method, c.path), c.requirement);
}

INSTANTIATE_TEST_SUITE_P(All, ConsoleRoutePolicyEdges, testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace console_route_policy_test
}  // namespace kestro::api
