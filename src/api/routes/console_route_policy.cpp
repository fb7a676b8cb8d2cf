/*
 * Works out, from the HTTP method and the raw request path alone, what a console request needs
 * before its handler runs: a session, MFA, and at most one capability. MFA setup POSTs need a
 * session but no MFA, deleting a user's MFA needs ManageUserMfa, and every path under "/v1/admin/"
 * needs a session and MFA. For those admin paths the capability comes from the first rule, in
 * table order, whose method and path match. Every returned capability span points into one
 * compile-time array holding each capability once, so the span stays valid for the life of the
 * program. An admin path that no rule matches still needs a session and MFA but no capability.
 */
#include "api/routes/console_route_policy.hpp"

#include <array>
#include <utility>

namespace kestro::api {

namespace console_route_policy_local {
namespace {

using domain::Capability;

// For example, Family with `a` = "/v1/admin/users" matches "/v1/admin/users" and
// "/v1/admin/users/42" but not "/v1/admin/users-export", while Prefix with the same `a` would
// match all three.
enum class Match : std::uint8_t {
  Exact,           // the path equals `a`
  Family,          // the path equals `a` or begins with `a` + "/"
  Prefix,          // the path begins with `a`
  PrefixSuffix,    // begins with `a` and ends with `b`
  PrefixContains,  // begins with `a` and contains `b`
};

// One row of the capability table. Only PrefixSuffix and PrefixContains read `b`; the other kinds
// leave it empty.
struct Rule {
  std::string_view method;
  Match match;
  std::string_view a;
  Capability::Value capability;
  std::string_view b = {};
};

// Compares the raw path bytes exactly and case-sensitively, with no decoding or normalising, so
// the comparison sees the same bytes the router does.
bool matches(const Rule& rule, std::string_view path) {
  switch (rule.match) {
    case Match::Exact: return path == rule.a;
    case Match::Family:
      // The index is only read when the path is longer than `a`: starts_with guarantees the path
      // is at least that long, and the equal-size case short-circuits first.
      return path.starts_with(rule.a) &&
             (path.size() == rule.a.size() || path[rule.a.size()] == '/');
    case Match::Prefix: return path.starts_with(rule.a);
    case Match::PrefixSuffix: return path.starts_with(rule.a) && path.ends_with(rule.b);
    case Match::PrefixContains:
      return path.starts_with(rule.a) && path.find(rule.b) != std::string_view::npos;
  }
  // Every Match value returns above. A new enumerator without a case here would reach this call,
  // which is undefined behaviour.
  std::unreachable();
}

// Within one method the first matching line decides.
constexpr auto kCapabilityRules = std::to_array<Rule>({
    {"GET", Match::Family, "/v1/admin/users", Capability::ManageMembers},
    {"GET", Match::Family, "/v1/admin/api-keys", Capability::ManageOtherApiKeys},
    {"GET", Match::Family, "/v1/admin/providers", Capability::ManageProviders},
    {"GET", Match::Family, "/v1/admin/credentials", Capability::ManageProviders},
    {"GET", Match::Exact, "/v1/admin/oracle/events", Capability::ManageOracle},
    {"GET", Match::Family, "/v1/admin/oracle/proposals", Capability::ManageOracle},
    {"GET", Match::Exact, "/v1/admin/catalog/sync", Capability::ManageOracle},
    {"GET", Match::Exact, "/v1/admin/catalog/curated", Capability::ManageOracle},
    {"GET", Match::Exact, "/v1/admin/request-logs", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/audit-logs", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/usage", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/costs", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/financial-cap", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/financial-cap/usage", Capability::ViewAuditLogs},
    {"GET", Match::Exact, "/v1/admin/security-events", Capability::ViewSecurityEvents},
    {"GET", Match::Family, "/v1/admin/budgets", Capability::ManageBudgets},
    {"GET", Match::Exact, "/v1/admin/security/policy", Capability::ManageSecurityPolicies},
    {"GET", Match::Family, "/v1/admin/security/rules", Capability::ManageSecurityPolicies},
    {"GET", Match::Exact, "/v1/admin/i18n/bundles", Capability::ManageI18n},
    {"GET", Match::Family, "/v1/admin/webhooks", Capability::ManageWebhooks},
    {"GET", Match::Prefix, "/v1/admin/knowledge-spaces", Capability::ReadKnowledgeSpaces},

    {"POST", Match::PrefixSuffix, "/v1/admin/users/", Capability::TransferOwnership,
     "/transfer-ownership"},
    {"POST", Match::PrefixSuffix, "/v1/admin/users/", Capability::ManageUserMfa, "/mfa/reset"},
    {"POST", Match::PrefixContains, "/v1/admin/users/", Capability::ManageMembers,
     "/capability-overrides"},
    {"POST", Match::Exact, "/v1/admin/users", Capability::ManageMembers},
    {"POST", Match::Family, "/v1/admin/api-keys", Capability::ManageOtherApiKeys},
    {"POST", Match::Exact, "/v1/admin/providers", Capability::ManageProviders},
    {"POST", Match::Exact, "/v1/admin/credentials", Capability::ManageProviders},
    {"POST", Match::Exact, "/v1/admin/oracle/events", Capability::ManageOracle},
    {"POST", Match::Family, "/v1/admin/oracle/proposals", Capability::ManageOracle},
    {"POST", Match::Exact, "/v1/admin/catalog/sync", Capability::ManageOracle},
    {"POST", Match::Exact, "/v1/admin/catalog/curated", Capability::ManageOracle},
    {"POST", Match::Exact, "/v1/admin/budgets", Capability::ManageBudgets},
    {"POST", Match::Exact, "/v1/admin/security/policy", Capability::ManageSecurityPolicies},
    {"POST", Match::Family, "/v1/admin/security/rules", Capability::ManageSecurityPolicies},
    {"POST", Match::Prefix, "/v1/admin/i18n/", Capability::ManageI18n},
    {"POST", Match::Family, "/v1/admin/webhooks", Capability::ManageWebhooks},
    {"POST", Match::PrefixSuffix, "/v1/admin/knowledge-spaces", Capability::ReadKnowledgeSpaces,
     "/retrieval-test"},
    {"POST", Match::Prefix, "/v1/admin/knowledge-spaces", Capability::ManageKnowledgeSpaces},

    {"PUT", Match::Exact, "/v1/admin/financial-cap", Capability::ManageFinancialCap},
    {"PUT", Match::Exact, "/v1/admin/security/policy", Capability::ManageSecurityPolicies},
    {"PUT", Match::Family, "/v1/admin/security/rules", Capability::ManageSecurityPolicies},
    {"PUT", Match::Prefix, "/v1/admin/i18n/", Capability::ManageI18n},

    {"PATCH", Match::Exact, "/v1/admin/organization", Capability::ManageMembers},
    {"PATCH", Match::Prefix, "/v1/admin/users/", Capability::ManageMembers},
    {"PATCH", Match::Prefix, "/v1/admin/api-keys/", Capability::ManageOtherApiKeys},
    {"PATCH", Match::Prefix, "/v1/admin/providers/", Capability::ManageProviders},
    {"PATCH", Match::Prefix, "/v1/admin/credentials/", Capability::ManageProviders},
    {"PATCH", Match::Prefix, "/v1/admin/budgets/", Capability::ManageBudgets},
    {"PATCH", Match::Exact, "/v1/admin/security/policy", Capability::ManageSecurityPolicies},
    {"PATCH", Match::Family, "/v1/admin/security/rules", Capability::ManageSecurityPolicies},
    {"PATCH", Match::Prefix, "/v1/admin/webhooks/", Capability::ManageWebhooks},
    {"PATCH", Match::Prefix, "/v1/admin/knowledge-spaces", Capability::ManageKnowledgeSpaces},

    {"DELETE", Match::Prefix, "/v1/admin/users/", Capability::ManageMembers},
    {"DELETE", Match::Prefix, "/v1/admin/api-keys/", Capability::ManageOtherApiKeys},
    {"DELETE", Match::Prefix, "/v1/admin/providers/", Capability::ManageProviders},
    {"DELETE", Match::Prefix, "/v1/admin/credentials/", Capability::ManageProviders},
    {"DELETE", Match::Prefix, "/v1/admin/budgets/", Capability::ManageBudgets},
    {"DELETE", Match::Prefix, "/v1/admin/i18n/", Capability::ManageI18n},
    {"DELETE", Match::Prefix, "/v1/admin/webhooks/", Capability::ManageWebhooks},
    {"DELETE", Match::Prefix, "/v1/admin/knowledge-spaces", Capability::ManageKnowledgeSpaces},

    // Models and preferences decide where traffic goes and what it costs, and
    // the system configuration is instance-wide: changing them is not for every
    // console member.
    {"POST", Match::Family, "/v1/admin/models", Capability::ManageProviders},
    {"PATCH", Match::Family, "/v1/admin/models", Capability::ManageProviders},
    {"PUT", Match::Family, "/v1/admin/models", Capability::ManageProviders},
    {"DELETE", Match::Family, "/v1/admin/models", Capability::ManageProviders},
    {"POST", Match::Family, "/v1/admin/model-preferences", Capability::ManageProviders},
    {"PATCH", Match::Family, "/v1/admin/model-preferences", Capability::ManageProviders},
    {"PUT", Match::Family, "/v1/admin/model-preferences", Capability::ManageProviders},
    {"DELETE", Match::Family, "/v1/admin/model-preferences", Capability::ManageProviders},
    {"PATCH", Match::Exact, "/v1/admin/system-config", Capability::ConfigureVelmora},
});

// Every capability in code order, so a policy can point at a one-key list that
// lives forever.
constexpr auto kEveryCapability = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Capability, sizeof...(I)>{Capability(static_cast<Capability::Value>(I))...};
}
(std::make_index_sequence<Capability::size()>());

// The index is not checked: the Value must be below Capability::size(). The one-element span views
// static storage, so callers may keep it.
std::span<const Capability> only(Capability::Value capability) {
  return {&kEveryCapability[capability], 1};
}

// The capability an admin path needs, as a span of zero or one element. The scan is linear over
// the whole table and compares methods exactly, so a method that no row lists (for example
// OPTIONS) gets no capability.
std::span<const Capability> admin_capability(std::string_view method, std::string_view path) {
  // The router answers HEAD with the GET handler, so HEAD needs what GET needs.
  if (method == "HEAD") method = "GET";
  // Order decides overlaps. POST "/v1/admin/knowledge-spaces/7/retrieval-test" hits the
  // ReadKnowledgeSpaces row before the broader ManageKnowledgeSpaces Prefix row. POST
  // "/v1/admin/users/9/mfa/reset" is caught by its PrefixSuffix row before the
  // capability-overrides and ManageMembers rows.
  for (const Rule& rule : kCapabilityRules) {
    if (rule.method == method && matches(rule, path)) return only(rule.capability);
  }
  return {};
}

// These are exact matches only: a trailing slash, a different case or an added suffix is not an
// MFA setup route.
bool is_mfa_setup_route(std::string_view path) {
  return path == "/v1/auth/mfa/enroll" || path == "/v1/auth/mfa/verify" ||
         path == "/v1/auth/mfa/backup-codes/regenerate";
}

}  // namespace
}  // namespace console_route_policy_local

// The checks run in a fixed order: MFA setup, then MFA removal, then the admin tree, and anything
// else gets the default. The first check that applies decides the result.
ConsoleRoutePolicy console_route_policy(std::string_view method, std::string_view path) {
  // A session is required but MFA is not, so a caller who has a session but no enrolled MFA can
  // still enroll, verify and regenerate backup codes.
  if (method == "POST" && console_route_policy_local::is_mfa_setup_route(path))
    return {true, false, {}};
  // Any suffix under this prefix qualifies. These requests need both a session and MFA, and the
  // caller must hold ManageUserMfa.
  if (method == "DELETE" && path.starts_with("/v1/auth/mfa/users/")) {
    return {
        true, true,
        console_route_policy_local::only(domain::Capability::ManageUserMfa)};
  }
  // The trailing slash in the prefix means "/v1/admin" on its own falls through to the empty
  // policy.
  if (path.starts_with("/v1/admin/"))
    return {true, true, console_route_policy_local::admin_capability(method, path)};
  // A default policy: no session, no MFA, and an empty capability span.
  return {};
}

}  // namespace kestro::api
