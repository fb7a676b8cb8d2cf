#pragma once

// The console's security policy and rule changes: each writes in one statement
// and then appends its audit entry, fail-soft. Reads need no use case beyond
// the repositories.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/ports/security_rule_repo.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/security_policy_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

using SecurityPolicyAdminError = SecurityPolicyError;

// Longest rule pattern, in bytes.
inline constexpr std::size_t kSecurityRulePatternMaxBytes = 4096;

// Built per request from the application state.
struct SecurityPolicyAdminService {
  std::shared_ptr<SecurityPolicyRepo> policies;
  std::shared_ptr<SecurityRuleRepo> rules;
  std::shared_ptr<AuditLogRepo> audit_log;
};

using SecurityPolicyResult = std::expected<domain::SecurityPolicy, SecurityPolicyAdminError>;
using SecurityRuleResult = std::expected<domain::SecurityRule, SecurityPolicyAdminError>;

// EmptyPatch when nothing is given; InvalidSettings for settings that are not
// an object. Reads the previous policy, upserts in one statement, then records
// "security_policy.updated".
Awaitable<SecurityPolicyResult> update_security_policy(const SecurityPolicyAdminService& service,
                                                       AdminActorContext actor,
                                                       SecurityPolicyPatch patch);

struct CreateSecurityRuleCommand {
  AdminActorContext actor;
  domain::SecurityRuleFamily family = domain::SecurityRuleFamily::Pii;
  std::string name{};  // trimmed
  std::optional<std::string> pattern{};
  std::optional<std::string> config{};  // compact JSON object text
  domain::Severity severity = domain::Severity::Medium;
  bool enabled = true;
};

// Name 1..200 characters, pattern at most 4096 bytes, config an object, in that
// order; then the insert and "security_rule.created".
Awaitable<SecurityRuleResult> create_security_rule(const SecurityPolicyAdminService& service,
                                                   CreateSecurityRuleCommand command);

// The name and pattern checks, then EmptyPatch, then the config check; then
// find (NotFound), update and "security_rule.updated" with the rule as read
// before as the previous value.
Awaitable<SecurityRuleResult> update_security_rule(const SecurityPolicyAdminService& service,
                                                   AdminActorContext actor,
                                                   domain::SecurityRuleId rule_id,
                                                   SecurityRulePatch patch);

}  // namespace kestro::app
