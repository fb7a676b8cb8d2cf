#pragma once

// In-memory capability resolver: a user's set as the test gave it, else the role's defaults.
// Invalidations are recorded and succeed; the failure switch affects resolve only.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <utility>
#include <vector>

#include "application/ports/capability_resolver.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeCapabilityResolver final : public app::CapabilityResolver,
                                     public FailableFake<app::CapabilityResolverError> {
 public:
  // What resolve answers for the user, in any organization and role.
  void set(domain::UserId user_id, domain::CapabilitySet capabilities) {
    std::lock_guard lock(mu_);
    sets_.insert_or_assign(std::move(user_id), capabilities);
  }
  std::vector<std::pair<domain::OrgId, domain::UserId>> invalidations() const {
    std::lock_guard lock(mu_);
    return invalidations_;
  }

  // app::CapabilityResolver
  app::Awaitable<ResolveResult> resolve(domain::OrgId, domain::UserId user_id,
                                        domain::Role role) override {
    co_return lookup(user_id, role);
  }
  app::Awaitable<InvalidateResult> invalidate(domain::OrgId organization_id,
                                              domain::UserId user_id) override {
    std::lock_guard lock(mu_);
    invalidations_.emplace_back(std::move(organization_id), std::move(user_id));
    co_return InvalidateResult{};
  }

 private:
  ResolveResult lookup(const domain::UserId& user_id, domain::Role role) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = sets_.find(user_id);
    return it != sets_.end() ? it->second : role.default_capabilities();
  }

  std::map<domain::UserId, domain::CapabilitySet> sets_;
  std::vector<std::pair<domain::OrgId, domain::UserId>> invalidations_;
};

}  // namespace kestro::testing_support
