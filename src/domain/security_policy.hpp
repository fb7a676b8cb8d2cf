#pragma once

// An organization's security policy (one mode per guardrail family) and its rules.

#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct SecurityPolicy {
  OrgId organization_id;
  // The defaults are those of an organization that never saved a policy.
  SecurityPolicyMode pii_mode = SecurityPolicyMode::Redact;
  SecurityPolicyMode prompt_injection_mode = SecurityPolicyMode::Block;
  SecurityPolicyMode content_safety_mode = SecurityPolicyMode::Log;
  SecurityPolicyMode rag_exfiltration_mode = SecurityPolicyMode::Block;
  SecurityPolicyMode output_policy_mode = SecurityPolicyMode::Log;
  std::string settings = "{}";  // a JSON object, as the database prints it
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const SecurityPolicy&, const SecurityPolicy&) = default;
};

struct SecurityRule {
  SecurityRuleId id;
  OrgId organization_id;
  SecurityRuleFamily family = SecurityRuleFamily::Pii;
  std::string name{};
  std::optional<std::string> pattern{};  // opaque to the database; the scanner reads it
  std::string config = "{}";             // a JSON object, as the database prints it
  Severity severity = Severity::Medium;
  bool enabled = true;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const SecurityRule&, const SecurityRule&) = default;
};

}  // namespace kestro::domain
