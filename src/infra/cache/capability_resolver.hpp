#pragma once

// Effective capabilities of console members, cached in Redis for 60 seconds per user and role.
// The cache only saves database reads: when Redis fails the set comes from the database and the
// failure is logged. A failed invalidation is also returned, so its caller can say whose set
// may be stale.

#include <memory>
#include <string>
#include <string_view>

#include "application/ports/capability_override_repo.hpp"
#include "application/ports/capability_resolver.hpp"
#include "application/ports/clock.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra {

class CachedCapabilityResolver final : public app::CapabilityResolver {
 public:
  CachedCapabilityResolver(redis::RedisClient client,
                           std::shared_ptr<app::CapabilityOverrideRepo> overrides,
                           std::shared_ptr<const app::Clock> clock);

  // app::CapabilityResolver
  app::Awaitable<ResolveResult> resolve(domain::OrgId organization_id, domain::UserId user_id,
                                        domain::Role role) override;
  app::Awaitable<InvalidateResult> invalidate(domain::OrgId organization_id,
                                              domain::UserId user_id) override;

 private:
  redis::RedisClient client_;
  std::shared_ptr<app::CapabilityOverrideRepo> overrides_;
  std::shared_ptr<const app::Clock> clock_;
};

// "kestro:capabilities:<user id>:<role>". The organization is not part of it.
std::string capability_cache_key(const domain::UserId& user_id, domain::Role role);
// The keys sorted byte-wise and joined with ","; the empty set is "".
std::string capability_cache_value(const domain::CapabilitySet& set);
// The known keys among the ","-separated pieces; anything else, empty pieces included, is skipped.
domain::CapabilitySet parse_capability_cache_value(std::string_view value);

}  // namespace kestro::infra
