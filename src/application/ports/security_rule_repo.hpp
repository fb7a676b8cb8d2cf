#pragma once

// An organization's named guardrail rules. PgSecurityRuleRepo in production,
// FakeSecurityRuleRepo in tests. Rules are never deleted here; they are switched off.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/clearable.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

// Longest rule name, in characters; the shortest is one.
inline constexpr std::size_t kSecurityRuleNameMaxChars = 200;

struct NewSecurityRule {
  domain::OrgId organization_id;
  domain::SecurityRuleFamily family = domain::SecurityRuleFamily::Pii;
  std::string name{};
  std::optional<std::string> pattern{};
  std::optional<std::string> config{};  // text of a JSON object; absent stores {}
  domain::Severity severity = domain::Severity::Medium;
  bool enabled = true;
};

// An absent field keeps the stored value; the family never changes.
struct SecurityRulePatch {
  std::optional<std::string> name{};
  Clearable<std::string> pattern{};
  std::optional<std::string> config{};  // replaces the stored object whole
  std::optional<domain::Severity> severity{};
  std::optional<bool> enabled{};
};

struct SecurityRuleQuery {
  std::optional<domain::SecurityRuleId> after{};  // cursor: the last rule of the previous page
  std::optional<domain::SecurityRuleFamily> family{};
  std::optional<bool> enabled{};
  std::uint32_t limit = 50;  // clamped to 1..200 by the repository
};

class SecurityRuleRepo {
 public:
  using FindResult = std::expected<std::optional<domain::SecurityRule>, RepositoryError>;
  using RuleResult = std::expected<domain::SecurityRule, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::SecurityRule>, RepositoryError>;

  virtual ~SecurityRuleRepo() = default;

  // The rule with the id, whatever its organization, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::SecurityRuleId id) = 0;
  // The organization's rule with the id; another organization's rule is nullopt. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::SecurityRuleId id) = 0;
  // Stores the rule under a fresh id. PreconditionFailed "security_rules.name fuera de rango"
  // for a name outside 1..200 characters (nothing is sent); UniqueViolation
  // "security_rules_org_family_name_uidx" when the family already has the name, ignoring case.
  virtual Awaitable<RuleResult> insert(NewSecurityRule rule) = 0;
  // Applies the patch to the organization's rule and returns it; nullopt when the organization
  // has no rule with the id. The name is checked and can conflict as in insert().
  virtual Awaitable<FindResult> update(domain::OrgId organization_id, domain::SecurityRuleId id,
                                       SecurityRulePatch patch) = 0;
  // One page of the organization's rules, newest first (creation time, then id), after the
  // cursor rule. Reads only.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id, SecurityRuleQuery query) = 0;
};

}  // namespace kestro::app
