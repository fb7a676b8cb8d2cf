/*
 * Keeps one policy per organization in a map keyed by the organization id's string form, so add()
 * or upsert() for the same organization replaces or edits that single entry. Each port call holds
 * mu_ and hands out a queued failure before reading or writing.
 */
#pragma once

// In-memory security policies, one per organization; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/security_policy_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSecurityPolicyRepo final : public app::SecurityPolicyRepo,
                                     public FailableFake<app::RepositoryError> {
 public:
  void add(domain::SecurityPolicy policy) {
    std::lock_guard lock(mu_);
    policies_.insert_or_assign(policy.organization_id.str(), std::move(policy));
  }
  bool contains(const domain::OrgId& org) const {
    std::lock_guard lock(mu_);
    return policies_.contains(org.str());
  }

  // app::SecurityPolicyRepo
  app::Awaitable<FindResult> find(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = policies_.find(org.str());
    // find() never creates: an unknown organization gets an empty optional and no entry is added.
    if (it == policies_.end()) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<PolicyResult> get_or_create(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // try_emplace leaves an existing policy untouched. Only a missing one is created, with every
    // field except organization_id at its default.
    auto it =
        policies_.try_emplace(org.str(), domain::SecurityPolicy{.organization_id = org}).first;
    co_return it->second;
  }
  app::Awaitable<PolicyResult> upsert(domain::OrgId org, app::SecurityPolicyPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto& p = policies_.try_emplace(org.str(), domain::SecurityPolicy{.organization_id = org})
                  .first->second;
    // Only fields present in the patch change. A patch with just pii_mode, sent for a new
    // organization, yields the default policy with that one mode replaced.
    if (patch.settings) p.settings = *patch.settings;
    if (patch.pii_mode) p.pii_mode = *patch.pii_mode;
    if (patch.prompt_injection_mode) p.prompt_injection_mode = *patch.prompt_injection_mode;
    if (patch.content_safety_mode) p.content_safety_mode = *patch.content_safety_mode;
    if (patch.rag_exfiltration_mode) p.rag_exfiltration_mode = *patch.rag_exfiltration_mode;
    if (patch.output_policy_mode) p.output_policy_mode = *patch.output_policy_mode;
    co_return p;
  }

 private:
  std::map<std::string, domain::SecurityPolicy> policies_;
};

}  // namespace kestro::testing_support
