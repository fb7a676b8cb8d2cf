/*
 * Holds budgets in a map keyed by id, each with a soft-delete flag. insert and update first pass
 * their values through refusal(), which names the first column that cannot hold its value. Stored
 * credit limits go through the shared clamp. Listing goes through listed(), which callers invoke
 * with mu_ held. Every public call checks the failure switch first.
 */
#pragma once

// In-memory budgets with the repository's rules: values a column cannot hold are refused by
// name, deleted and foreign budgets are invisible, lists run by descending id. fail_next()
// makes the next call fail once. Usage rows live in FakeFinancialAccountingRepo, which charges
// them.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/budget_repo.hpp"
#include "infra/repos/money_columns.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeBudgetRepo final : public app::BudgetRepo, public FailableFake<app::RepositoryError> {
 public:
  // Test setup path: it skips refusal and clamping, marks the row live, and replaces any budget
  // with the same id.
  void add(domain::Budget budget) {
    std::lock_guard lock(mu_);
    budgets_.insert_or_assign(budget.id, Stored{std::move(budget), false});
  }

  // app::BudgetRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::BudgetId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = budgets_.find(id);
    if (it == budgets_.end() || it->second.deleted || it->second.budget.organization_id != org) {
      co_return std::nullopt;
    }
    co_return it->second.budget;
  }
  app::Awaitable<ListResult> list_active(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // SIZE_MAX means no cap: every live, active budget of the organization is returned.
    co_return listed(org, std::nullopt, true, SIZE_MAX);
  }
  app::Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::BudgetId> after,
                                  std::uint32_t limit) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The page size is forced into 1..200: a limit of 0 lists one budget and 500 lists at most
    // 200.
    co_return listed(org, after, false, std::clamp<std::uint32_t>(limit, 1, 200));
  }
  app::Awaitable<BudgetResult> insert(app::NewBudget b) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Checked before anything is built, so a refused insert creates no id and stores nothing.
    if (auto refused = refusal(b.name, b.usd_limit, b.credits_limit, b.alert_thresholds)) {
      co_return std::unexpected(std::move(*refused));
    }
    // Fresh id, always active, and updated_by starts equal to created_by.
    domain::Budget budget{.id = domain::BudgetId::new_id(),
                          .organization_id = std::move(b.organization_id),
                          .name = std::move(b.name),
                          .scope_tier = b.scope_tier,
                          .scope_api_key_id = std::move(b.scope_api_key_id),
                          .scope_user_id = std::move(b.scope_user_id),
                          .scope_provider_id = std::move(b.scope_provider_id),
                          .scope_model_id = std::move(b.scope_model_id),
                          .scope_kn_space_id = std::move(b.scope_kn_space_id),
                          .usd_limit = b.usd_limit,
                          .credits_limit = clamped(b.credits_limit),
                          .period = b.period,
                          .enforcement = b.enforcement,
                          .alert_thresholds = std::move(b.alert_thresholds),
                          .alert_channels = std::move(b.alert_channels),
                          .is_active = true,
                          .created_by = b.created_by,
                          .updated_by = b.created_by};
    budgets_.insert_or_assign(budget.id, Stored{budget, false});
    co_return budget;
  }
  app::Awaitable<BudgetResult> update(domain::OrgId org, domain::BudgetId id,
                                      app::BudgetPatch p) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Values are refused before the budget is looked up, so an out-of-range patch for a missing
    // budget reports out_of_range, not not_found.
    if (auto refused = refusal(p.name, p.usd_limit, p.credits_limit, p.alert_thresholds)) {
      co_return std::unexpected(std::move(*refused));
    }
    auto it = budgets_.find(id);
    if (it == budgets_.end() || it->second.deleted || it->second.budget.organization_id != org) {
      co_return std::unexpected(app::RepositoryError::not_found());
    }
    auto& b = it->second.budget;
    if (p.name) b.name = std::move(*p.name);
    if (p.usd_limit) b.usd_limit = *p.usd_limit;
    if (p.credits_limit) b.credits_limit = clamped(p.credits_limit);
    if (p.period) b.period = *p.period;
    if (p.enforcement) b.enforcement = *p.enforcement;
    if (p.alert_thresholds) b.alert_thresholds = std::move(*p.alert_thresholds);
    if (p.alert_channels) b.alert_channels = std::move(*p.alert_channels);
    if (p.is_active) b.is_active = *p.is_active;
    if (p.updated_by) b.updated_by = std::move(*p.updated_by);
    co_return b;
  }
  app::Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::BudgetId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = budgets_.find(id);
    // Already-deleted budgets are not excluded, so deleting twice succeeds both times; a foreign
    // or unknown id is not_found.
    if (it == budgets_.end() || it->second.budget.organization_id != org) {
      co_return std::unexpected(app::RepositoryError::not_found());
    }
    it->second.deleted = true;
    co_return DoneResult();
  }

 private:
  struct Stored {
    domain::Budget budget;
    bool deleted = false;
  };

  // Checks run in this order, and the first failure names its column. A credits limit of exactly 0
  // is refused outright.
  static std::optional<app::RepositoryError> refusal(
      const std::optional<std::string>& name, const std::optional<domain::UsdAmount>& limit,
      const std::optional<std::uint64_t>& credits,
      const std::optional<std::vector<std::uint8_t>>& thresholds) {
    if (name && !infra::is_storable_name(*name)) return infra::out_of_range("budgets.name");
    if (limit && !infra::is_storable_limit(*limit)) return infra::out_of_range("budgets.usd_limit");
    if (credits && *credits == 0) return infra::out_of_range("budgets.credits_limit");
    if (thresholds && !infra::are_storable_thresholds(*thresholds)) {
      return infra::out_of_range("budgets.alert_thresholds");
    }
    return std::nullopt;
  }
  // An absent limit stays absent; a present one is passed through infra::clamp_credits before it
  // is stored.
  static std::optional<std::uint64_t> clamped(const std::optional<std::uint64_t>& credits) {
    if (!credits) return std::nullopt;
    return static_cast<std::uint64_t>(infra::clamp_credits(*credits));
  }

  // Call with mu_ held. budgets_ is ordered by id, so walking it backwards is descending id.
  std::vector<domain::Budget> listed(const domain::OrgId& org,
                                     const std::optional<domain::BudgetId>& after,
                                     bool active_only, std::size_t limit) const {
    std::vector<domain::Budget> out;
    // after is exclusive: with ids 1..4 and after 3, the walk yields 2 then 1.
    for (auto it = budgets_.rbegin(); it != budgets_.rend() && out.size() < limit; ++it) {
      const auto& [id, stored] = *it;
      if (stored.deleted || stored.budget.organization_id != org) continue;
      if (active_only && !stored.budget.is_active) continue;
      if (after && !(id < *after)) continue;
      out.push_back(stored.budget);
    }
    return out;
  }

  std::map<domain::BudgetId, Stored> budgets_;
};

}  // namespace kestro::testing_support
