#pragma once

// In-memory model preferences, one per organization; fail_next() makes the next call fail once.
// find() never invents a row; upsert() replaces the preferences whole and keeps created_at.
// Times come from a counter, one second per write.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "application/ports/model_preferences_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeModelPreferencesRepo final : public app::ModelPreferencesRepo,
                                       public FailableFake<app::RepositoryError> {
 public:
  void add(domain::ModelPreferences preferences) {
    std::lock_guard lock(mu_);
    preferences_.insert_or_assign(preferences.organization_id.str(), std::move(preferences));
  }

  // app::ModelPreferencesRepo
  app::Awaitable<FindResult> find(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = preferences_.find(org.str());
    if (it == preferences_.end()) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<PreferencesResult> upsert(domain::OrgId org,
                                           app::NewModelPreferences preferences) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const auto now = domain::Timestamp(std::chrono::seconds(++clock_));
    auto [it, created] = preferences_.try_emplace(
        org.str(), domain::ModelPreferences{.organization_id = org, .created_at = now});
    auto& p = it->second;
    p.default_mode = preferences.default_mode;
    p.default_tier = preferences.default_tier;
    p.ranking = std::move(preferences.ranking);
    p.updated_at = now;
    co_return p;
  }

 private:
  std::map<std::string, domain::ModelPreferences> preferences_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
