#pragma once

// An organization's security policy: one row per organization. PgSecurityPolicyRepo in
// production, FakeSecurityPolicyRepo in tests.

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

// An absent field keeps the stored value (or, when the row is new, the column default).
struct SecurityPolicyPatch {
  std::optional<std::string> settings{};  // text of a JSON object
  std::optional<domain::SecurityPolicyMode> pii_mode{};
  std::optional<domain::SecurityPolicyMode> prompt_injection_mode{};
  std::optional<domain::SecurityPolicyMode> content_safety_mode{};
  std::optional<domain::SecurityPolicyMode> rag_exfiltration_mode{};
  std::optional<domain::SecurityPolicyMode> output_policy_mode{};
};

class SecurityPolicyRepo {
 public:
  using FindResult = std::expected<std::optional<domain::SecurityPolicy>, RepositoryError>;
  using PolicyResult = std::expected<domain::SecurityPolicy, RepositoryError>;

  virtual ~SecurityPolicyRepo() = default;

  // The stored policy, or nullopt when the organization never saved one. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id) = 0;
  // The stored policy, first inserting the default one when there is none.
  virtual Awaitable<PolicyResult> get_or_create(domain::OrgId organization_id) = 0;
  // Inserts or updates the organization's policy with the patch and returns it.
  virtual Awaitable<PolicyResult> upsert(domain::OrgId organization_id,
                                         SecurityPolicyPatch patch) = 0;
};

}  // namespace kestro::app
