#pragma once

// A console member's effective capabilities: the role's defaults adjusted by the unexpired
// overrides. CachedCapabilityResolver in production.

#include <expected>

#include "application/ports/async.hpp"
#include "application/ports/capability_resolver_error.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"

namespace kestro::app {

class CapabilityResolver {
 public:
  using ResolveResult = std::expected<domain::CapabilitySet, CapabilityResolverError>;

  virtual ~CapabilityResolver() = default;

  virtual Awaitable<ResolveResult> resolve(domain::OrgId organization_id, domain::UserId user_id,
                                           domain::Role role) = 0;
  using InvalidateResult = std::expected<void, CapabilityResolverError>;

  // Forgets whatever is cached for the user, under every role. A failure (Backend) means a stale
  // set may still be served until it expires; callers log it and carry on.
  virtual Awaitable<InvalidateResult> invalidate(domain::OrgId organization_id,
                                                 domain::UserId user_id) = 0;
};

}  // namespace kestro::app
