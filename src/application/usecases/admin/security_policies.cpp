/*
 * Implements the three security writes: update the organization's policy, create a rule and update
 * a rule. Each one validates its input, calls the repository, and maps repository failures through
 * security_rule_error_from_repository. It then awaits record_security_policy_audit with the before
 * and after audit JSON. The order of the checks differs per use case and decides which error is
 * reported when several apply.
 */
#include "application/usecases/admin/security_policies.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"

namespace kestro::app {

namespace security_policies_local {
namespace {

// Action names written to the audit log.
constexpr std::string_view kPolicyUpdated = "security_policy.updated";
constexpr std::string_view kRuleCreated = "security_rule.created";
constexpr std::string_view kRuleUpdated = "security_rule.updated";

// Empty when none of the six optional fields is given. A field given with its current value still
// counts.
bool is_empty(const SecurityPolicyPatch& p) {
  return !p.pii_mode && !p.prompt_injection_mode && !p.content_safety_mode &&
         !p.rag_exfiltration_mode && !p.output_policy_mode && !p.settings;
}

// For the pattern, any state other than leave counts as a change.
bool is_empty(const SecurityRulePatch& p) {
  return !p.name && p.pattern.is_leave() && !p.config && !p.severity && !p.enabled;
}

// A null pointer means there is no pattern to check. The limit is inclusive and in bytes: 4096
// passes, 4097 fails.
std::expected<void, SecurityPolicyAdminError> check_pattern(const std::string* pattern) {
  if (pattern && pattern->size() > kSecurityRulePatternMaxBytes) {
    return std::unexpected(SecurityPolicyAdminError::pattern_too_long());
  }
  return {};
}

}  // namespace
}  // namespace security_policies_local

Awaitable<SecurityPolicyResult> update_security_policy(const SecurityPolicyAdminService& service,
                                                       AdminActorContext actor,
                                                       SecurityPolicyPatch patch) {
  // The empty check runs first, before the settings are parsed.
  if (security_policies_local::is_empty(patch))
    co_return std::unexpected(SecurityPolicyAdminError::empty_patch());
  if (auto ok = validate_settings_object(patch.settings); !ok) {
    co_return std::unexpected(ok.error());
  }
  // The previous policy is read before the upsert so the audit gets the old value. A failure here
  // stops the call before anything is written.
  auto previous = co_await service.policies->find(actor.organization_id);
  if (!previous) co_return std::unexpected(security_rule_error_from_repository(previous.error()));
  auto stored = co_await service.policies->upsert(actor.organization_id, std::move(patch));
  if (!stored) co_return std::unexpected(security_rule_error_from_repository(stored.error()));

  // Stays empty when the organization had no policy yet, so the first upsert is audited with no
  // previous value.
  std::optional<std::string> previous_value;
  if (*previous) previous_value = security_policy_audit_value(**previous);
  // Awaited with its result unchecked; the stored policy is returned regardless.
  co_await record_security_policy_audit(
      *service.audit_log, actor, security_policies_local::kPolicyUpdated,
      actor.organization_id.str(), std::move(previous_value), security_policy_audit_value(*stored));
  co_return std::move(*stored);
}

Awaitable<SecurityRuleResult> create_security_rule(const SecurityPolicyAdminService& service,
                                                   CreateSecurityRuleCommand command) {
  // Checks run in the order name, pattern, config, and the first failing check is returned.
  if (auto ok = validate_rule_name(command.name); !ok) co_return std::unexpected(ok.error());
  // An absent pattern becomes a null pointer and skips the length check.
  if (auto ok =
          security_policies_local::check_pattern(command.pattern ? &*command.pattern : nullptr);
      !ok) {
    co_return std::unexpected(ok.error());
  }
  if (auto ok = validate_settings_object(command.config); !ok) {
    co_return std::unexpected(ok.error());
  }
  NewSecurityRule rule{.organization_id = command.actor.organization_id,
                       .family = command.family,
                       .name = std::move(command.name),
                       .pattern = std::move(command.pattern),
                       .config = std::move(command.config),
                       .severity = command.severity,
                       .enabled = command.enabled};
  // A unique violation on the rule-name index comes back as DuplicateRule through the mapping.
  auto stored = co_await service.rules->insert(std::move(rule));
  if (!stored) co_return std::unexpected(security_rule_error_from_repository(stored.error()));
  // There is no previous value for a new rule, and the resource id is the id just stored.
  co_await record_security_policy_audit(*service.audit_log, command.actor,
                                        security_policies_local::kRuleCreated, stored->id.str(),
                                        std::nullopt, security_rule_audit_value(*stored));
  co_return std::move(*stored);
}

Awaitable<SecurityRuleResult> update_security_rule(const SecurityPolicyAdminService& service,
                                                   AdminActorContext actor,
                                                   domain::SecurityRuleId rule_id,
                                                   SecurityRulePatch patch) {
  // The name is validated only when the patch gives one.
  if (patch.name) {
    if (auto ok = validate_rule_name(*patch.name); !ok) co_return std::unexpected(ok.error());
  }
  // Only a pattern in the set state is length-checked; other states pass a null pointer.
  if (auto ok = security_policies_local::check_pattern(
          patch.pattern.is_set() ? &*patch.pattern.value() : nullptr);
      !ok) {
    co_return std::unexpected(ok.error());
  }
  if (security_policies_local::is_empty(patch))
    co_return std::unexpected(SecurityPolicyAdminError::empty_patch());
  if (auto ok = validate_settings_object(patch.config); !ok) co_return std::unexpected(ok.error());

  // The find gives an early NotFound and the rule as it was before the update, which becomes the
  // audit's previous value.
  auto found = co_await service.rules->find(actor.organization_id, rule_id);
  if (!found) co_return std::unexpected(security_rule_error_from_repository(found.error()));
  if (!*found) co_return std::unexpected(SecurityPolicyAdminError::not_found());
  auto updated = co_await service.rules->update(actor.organization_id, rule_id, std::move(patch));
  if (!updated) co_return std::unexpected(security_rule_error_from_repository(updated.error()));
  // The update can still touch no row, for example if the rule is removed between the find and the
  // update; that is NotFound too.
  if (!*updated) co_return std::unexpected(SecurityPolicyAdminError::not_found());
  co_await record_security_policy_audit(
      *service.audit_log, actor, security_policies_local::kRuleUpdated, rule_id.str(),
      security_rule_audit_value(**found), security_rule_audit_value(**updated));
  co_return std::move(**updated);
}

}  // namespace kestro::app
