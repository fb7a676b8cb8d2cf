#pragma once

// Per-user grants and denials of single capabilities on top of the member's role.

#include <optional>
#include <span>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct CapabilityOverride {
  CapabilityOverrideId id;
  OrgId organization_id;
  UserId user_id;
  Capability capability_key = Capability::ManageOwnMfa;
  CapabilityEffect effect = CapabilityEffect::Grant;
  std::string reason{};
  UserId granted_by;
  std::optional<Timestamp> expires_at{};  // nullopt: never expires
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const CapabilityOverride&, const CapabilityOverride&) = default;
};

// Every grant first, then every deny, whatever the list's order: a deny wins over a grant of the
// same capability and also removes a default one. Expired overrides must already be left out.
CapabilitySet apply_capability_overrides(CapabilitySet set,
                                         std::span<const CapabilityOverride> overrides);

}  // namespace kestro::domain
