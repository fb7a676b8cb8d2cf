/*
 * Stores overrides in a vector searched linearly by position(), which matches organization, user
 * and capability. insert refuses a second override for the same triple, and remove deletes it.
 * list_active filters on expiry against the caller's time and sorts the result. Every port call
 * checks the failure switch first.
 */
#pragma once

// In-memory capability overrides, at most one per organization, user and capability;
// fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/capability_override_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeCapabilityOverrideRepo final : public app::CapabilityOverrideRepo,
                                         public FailableFake<app::RepositoryError> {
 public:
  // Test setup path that skips the uniqueness check, so duplicates added here are possible.
  void add(domain::CapabilityOverride o) {
    std::lock_guard lock(mu_);
    overrides_.push_back(std::move(o));
  }
  const std::vector<domain::CapabilityOverride>& overrides() const { return overrides_; }

  // app::CapabilityOverrideRepo
  app::Awaitable<ListResult> list_active(domain::OrgId org, domain::UserId user,
                                         domain::Timestamp now) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::CapabilityOverride> out;
    for (const auto& o : overrides_) {
      // Expiry is strict: an override whose expires_at equals now is already excluded, and one
      // with no expiry never lapses.
      if (o.organization_id == org && o.user_id == user && (!o.expires_at || *o.expires_at > now)) {
        out.push_back(o);
      }
    }
    // Sorted by capability key so the result order does not depend on insertion order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.capability_key.key() < b.capability_key.key();
    });
    co_return out;
  }
  app::Awaitable<OverrideResult> insert(app::NewCapabilityOverride n) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Any existing override for the triple is refused, however its effect or expiry differ.
    if (position(n.organization_id, n.user_id, n.capability) != overrides_.end()) {
      co_return std::unexpected(
          app::RepositoryError::unique_violation("user_capability_overrides_org_user_cap_uidx"));
    }
    overrides_.push_back(domain::CapabilityOverride{.id = domain::CapabilityOverrideId::new_id(),
                                                    .organization_id = std::move(n.organization_id),
                                                    .user_id = std::move(n.user_id),
                                                    .capability_key = n.capability,
                                                    .effect = n.effect,
                                                    .reason = std::move(n.reason),
                                                    .granted_by = std::move(n.granted_by),
                                                    .expires_at = n.expires_at});
    // Returns a copy of the just-stored override, including its generated id.
    co_return overrides_.back();
  }
  app::Awaitable<DoneResult> remove(domain::OrgId org, domain::UserId user,
                                    domain::Capability capability) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = position(org, user, capability);
    // Removing an absent override still succeeds.
    if (it != overrides_.end()) overrides_.erase(it);
    co_return DoneResult{};
  }

 private:
  // Returns the first match or end(); the caller must hold mu_, since the iterator points into
  // overrides_.
  std::vector<domain::CapabilityOverride>::iterator position(const domain::OrgId& org,
                                                             const domain::UserId& user,
                                                             domain::Capability capability) {
    return std::find_if(overrides_.begin(), overrides_.end(), [&](const auto& o) {
      return o.organization_id == org && o.user_id == user && o.capability_key == capability;
    });
  }

  std::vector<domain::CapabilityOverride> overrides_;
};

}  // namespace kestro::testing_support
