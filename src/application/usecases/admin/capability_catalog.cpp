/*
 * Maps each capability to its console category and to the least base role that may receive an
 * individual grant, using one table indexed by capability code. minimum_grant_role and
 * capability_catalog_entry both read that table, and passes_base_role_rule compares role ranks
 * against it. Whether a capability refuses overrides is decided by a separate switch, not by the
 * table.
 */
#include "application/usecases/admin/capability_catalog.hpp"

#include <array>

namespace kestro::app {
namespace capability_catalog_local {
namespace {

using domain::Role;

// A table row: the console category and the least base role for an individual grant.
struct Row {
  std::string_view category;
  Role::Value minimum;
};

// Indexed by capability code.
constexpr std::array<Row, domain::Capability::size()> kRows{{
    {"organization", Role::Owner},      // transfer_ownership
    {"organization", Role::Owner},      // delete_organization
    {"organization", Role::Admin},      // manage_members
    {"providers", Role::Admin},         // manage_providers
    {"providers", Role::Admin},         // manage_catalog
    {"rag", Role::Operator},            // manage_knowledge_spaces
    {"rag", Role::Viewer},              // read_knowledge_spaces
    {"organization", Role::Owner},      // manage_financial_cap
    {"costs", Role::Admin},             // manage_budgets
    {"security", Role::Admin},          // manage_security_policies
    {"webhooks", Role::Admin},          // manage_webhooks
    {"api_keys", Role::Developer},      // manage_own_api_keys
    {"api_keys", Role::Admin},          // manage_other_api_keys
    {"observability", Role::Operator},  // view_request_logs
    {"observability", Role::Operator},  // view_audit_logs
    {"observability", Role::Operator},  // view_security_events
    {"providers", Role::Admin},         // configure_velmora
    {"runtime", Role::Developer},       // execute_programmatic_use
    {"profile", Role::Viewer},          // manage_own_mfa
    {"organization", Role::Admin},      // manage_user_mfa
    {"organization", Role::Owner},      // manage_debug_capture
    {"i18n", Role::Admin},             // manage_i18n
    {"providers", Role::Admin},         // manage_oracle
}};

}  // namespace
}  // namespace capability_catalog_local

// The four cases here match the table rows whose minimum is Owner, but the two are independent.
// Adding an Owner row to the table does not make that capability override-forbidden.
bool is_override_forbidden(domain::Capability capability) {
  using C = domain::Capability;
  switch (capability) {
    case C::TransferOwnership:
    case C::DeleteOrganization:
    case C::ManageFinancialCap:
    case C::ManageDebugCapture: return true;
    default: return false;
  }
}

domain::Role minimum_grant_role(domain::Capability capability) {
  // A row's position must equal its capability code; a row out of order returns another
  // capability's minimum.
  return capability_catalog_local::kRows[capability.code()].minimum;
}

bool passes_base_role_rule(domain::Capability capability, domain::Role target_role) {
  // For example, manage_budgets needs Admin (rank 3). Owner (4) and Admin (3) pass, and Viewer (0)
  // fails.
  return role_rank(target_role) >= role_rank(minimum_grant_role(capability));
}

CapabilityCatalogEntry capability_catalog_entry(domain::Capability capability) {
  const capability_catalog_local::Row& row = capability_catalog_local::kRows[capability.code()];
  std::string key(capability.key());
  // For example, "manage_budgets" gives "capabilities.manage_budgets". This is built before key is
  // moved into the result.
  std::string description_key = "capabilities." + key;
  return {std::move(key), std::move(description_key), std::string(row.category),
          is_override_forbidden(capability), row.minimum};
}

}  // namespace kestro::app
