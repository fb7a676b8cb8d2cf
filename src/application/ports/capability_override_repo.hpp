#pragma once

// Per-user capability grants and denials. PgCapabilityOverrideRepo in production.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/capability_override.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct NewCapabilityOverride {
  domain::OrgId organization_id;
  domain::UserId user_id;
  domain::Capability capability = domain::Capability::ManageOwnMfa;
  domain::CapabilityEffect effect = domain::CapabilityEffect::Grant;
  std::string reason;
  domain::UserId granted_by;
  std::optional<domain::Timestamp> expires_at{};
};

class CapabilityOverrideRepo {
 public:
  using ListResult = std::expected<std::vector<domain::CapabilityOverride>, RepositoryError>;
  using OverrideResult = std::expected<domain::CapabilityOverride, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~CapabilityOverrideRepo() = default;

  // The member's overrides not expired at `now` (no expiry, or expiring after it), ordered by
  // capability key. Reads only.
  virtual Awaitable<ListResult> list_active(domain::OrgId organization_id, domain::UserId user_id,
                                            domain::Timestamp now) = 0;
  // The stored override. UniqueViolation "user_capability_overrides_org_user_cap_uidx" when the
  // member already has an override (expired or not) for the capability.
  virtual Awaitable<OverrideResult> insert(NewCapabilityOverride override_) = 0;
  // Deletes the member's override of the capability, expired or not; succeeds whether or not
  // there was one.
  virtual Awaitable<DoneResult> remove(domain::OrgId organization_id, domain::UserId user_id,
                                       domain::Capability capability) = 0;
};

}  // namespace kestro::app
