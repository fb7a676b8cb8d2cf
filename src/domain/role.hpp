#pragma once

// Roles of organization members and the capabilities that decide what a console user may do.
// A role gives a default capability set; per-user overrides grant more or deny defaults.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/word_enum.hpp"

namespace kestro::domain {

class CapabilitySet;

// The capability keys, in code order. Overrides store the key, the capability cache holds it and
// the API shows it; "configure_velmora" is a key of the system like any other.
class Capability : public WordEnum<Capability> {
 public:
  enum Value : std::uint8_t {
    TransferOwnership,
    DeleteOrganization,
    ManageMembers,
    ManageProviders,
    ManageCatalog,
    ManageKnowledgeSpaces,
    ReadKnowledgeSpaces,
    ManageFinancialCap,
    ManageBudgets,
    ManageSecurityPolicies,
    ManageWebhooks,
    ManageOwnApiKeys,
    ManageOtherApiKeys,
    ViewRequestLogs,
    ViewAuditLogs,
    ViewSecurityEvents,
    ConfigureVelmora,
    ExecuteProgrammaticUse,
    ManageOwnMfa,
    ManageUserMfa,
    ManageDebugCapture,
    ManageI18n,
    ManageOracle,
  };
  static constexpr std::array<std::string_view, 23> kWords{
      "transfer_ownership",       "delete_organization",   "manage_members",
      "manage_providers",         "manage_catalog",        "manage_knowledge_spaces",
      "read_knowledge_spaces",    "manage_financial_cap",  "manage_budgets",
      "manage_security_policies", "manage_webhooks",       "manage_own_api_keys",
      "manage_other_api_keys",    "view_request_logs",     "view_audit_logs",
      "view_security_events",     "configure_velmora",     "execute_programmatic_use",
      "manage_own_mfa",           "manage_user_mfa",       "manage_debug_capture",
      "manage_i18n",              "manage_oracle"};
  constexpr Capability(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }

  // The capability's key, as stored and shown.
  constexpr std::string_view key() const { return text(); }
};

// The role of a member in its organization, as the membership row stores it.
class Role : public WordEnum<Role> {
 public:
  enum Value : std::uint8_t { Owner, Admin, Operator, Developer, Viewer };
  static constexpr std::array<std::string_view, 5> kWords{"owner", "admin", "operator",
                                                          "developer", "viewer"};
  constexpr Role(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }

  // A new set holding the role's default capabilities.
  CapabilitySet default_capabilities() const;
};

// A set of capabilities without duplicates and without order of its own; wherever it leaves the
// process it is written as `capability_names`.
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;

  constexpr bool contains(Capability c) const { return (bits_ >> c.code()) & 1U; }
  constexpr void insert(Capability c) { bits_ |= std::uint32_t{1} << c.code(); }
  constexpr void erase(Capability c) { bits_ &= ~(std::uint32_t{1} << c.code()); }
  constexpr bool empty() const { return bits_ == 0; }
  std::size_t size() const;
  // The members in code order.
  std::vector<Capability> members() const;

  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  std::uint32_t bits_ = 0;
};

// The keys of the set's members, sorted ascending byte-wise: the cache value (joined with ",")
// and the list the capability routes show.
std::vector<std::string> capability_names(const CapabilitySet& set);

}  // namespace kestro::domain
