#pragma once

// In-memory onboarding progress; fail_next() makes the next call fail once. Like the database:
// a step is recorded once, and completed_at is stamped by the call that completes the list and
// never moves. Times come from a counter, one second per write.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "application/ports/onboarding_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeOnboardingRepo final : public app::OnboardingRepo,
                                 public FailableFake<app::RepositoryError> {
 public:
  void add(app::OnboardingState state) {
    std::lock_guard lock(mu_);
    states_.insert_or_assign(state.organization_id.str(), std::move(state));
  }

  // app::OnboardingRepo
  app::Awaitable<FindResult> find(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = states_.find(org.str());
    if (it == states_.end()) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<StateResult> complete_step(domain::OrgId org,
                                            domain::OnboardingStep step) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const auto now = tick();
    auto [it, created] = states_.try_emplace(
        org.str(), app::OnboardingState{.organization_id = org, .created_at = now});
    auto& state = it->second;
    auto& steps = state.completed_steps;
    if (std::find(steps.begin(), steps.end(), step) == steps.end()) steps.push_back(step);
    bool all_done = true;
    for (std::size_t i = 0; i < domain::OnboardingStep::size(); ++i) {
      const domain::OnboardingStep s(static_cast<domain::OnboardingStep::Value>(i));
      all_done = all_done && std::find(steps.begin(), steps.end(), s) != steps.end();
    }
    if (all_done && !state.completed_at) state.completed_at = now;
    state.updated_at = now;
    co_return state;
  }

 private:
  domain::Timestamp tick() { return domain::Timestamp(std::chrono::seconds(++clock_)); }

  std::map<std::string, app::OnboardingState> states_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
