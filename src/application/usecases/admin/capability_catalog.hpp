#pragma once

// What the console shows about each capability, and the base-role rule of grant overrides. One
// table, in capability code order, is the source of both.

#include <string>
#include <string_view>

#include "domain/role.hpp"

namespace kestro::app {

struct CapabilityCatalogEntry {
  std::string key;
  std::string description_key;  // "capabilities." and the key: the translation key
  std::string category;
  bool override_forbidden = false;
  domain::Role requires_role_at_least = domain::Role::Viewer;  // least base role for a grant
};

CapabilityCatalogEntry capability_catalog_entry(domain::Capability capability);

// 4 for owner down to 0 for viewer.
constexpr int role_rank(domain::Role role) { return 4 - static_cast<int>(role.code()); }

// The four owner-only capabilities take no override at all, grant or deny.
bool is_override_forbidden(domain::Capability capability);
// The least base role whose holders may be granted the capability individually. Not derived from
// the role defaults: developers hold view_request_logs by default but cannot be granted it.
domain::Role minimum_grant_role(domain::Capability capability);
// A grant passes when the target's base role ranks at least the minimum; ties pass.
bool passes_base_role_rule(domain::Capability capability, domain::Role target_role);

}  // namespace kestro::app
