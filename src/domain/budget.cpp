/*
 * Implements the budget rules: the calendar window of a period, the kinds of budget by their scope
 * fields, matching budgets to a request, the limit sum between tier budgets, organization-global
 * budgets and the cap, and the alert thresholds a charge crosses. Private helpers back the public
 * functions: scope_id_matches for budget_scope_matches, has_scope_id for the Budget kind tests,
 * and usage_percent for crossed_thresholds_for_amounts.
 */
#include "domain/budget.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

namespace kestro::domain {
namespace budget_local {
namespace {

using namespace std::chrono;

template <typename Id>
bool scope_id_matches(const std::optional<Id>& budget_id, const std::optional<Id>& request_id) {
  // An unset budget id accepts any request; a set one needs the request to carry the same id, so a
  // request with no id in that dimension fails it.
  return !budget_id || budget_id == request_id;
}

bool has_scope_id(const Budget& b) {
  return b.scope_api_key_id || b.scope_user_id || b.scope_provider_id || b.scope_model_id ||
         b.scope_kn_space_id;
}

// The limit must be nonzero; crossed_thresholds_for_amounts returns early on a zero limit before
// calling this.
std::uint32_t usage_percent(UsdAmount used, UsdAmount limit) {
  __extension__ using u128 = unsigned __int128;
  // The product is taken in 128 bits so used * 100 cannot overflow, then divided with rounding
  // toward zero: 1,500,000 micros used of 2,000,000 gives 150,000,000 / 2,000,000 = 75.
  const u128 percent = static_cast<u128>(used.micros()) * 100 / limit.micros();
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return percent > kMax ? kMax : static_cast<std::uint32_t>(percent);
}

const char* parent_name(BudgetParent parent) {
  switch (parent) {
    case BudgetParent::InstanceCap: return "InstanceCap";
    case BudgetParent::OrganizationGlobal: return "OrganizationGlobal";
  }
  std::unreachable();
}

}  // namespace
}  // namespace budget_local

BudgetWindow BudgetPeriod::window(Timestamp at) const {
  using namespace std::chrono;
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  switch (Value(*this)) {
    case Day:
      return {day, day + days{1}};
    case Week: {
      // weekday difference is taken modulo 7, so Sunday is 6 days after Monday.
      const sys_days monday = day - (weekday{day} - Monday);
      return {monday, monday + days{7}};
    }
    case Month: {
      const year_month ym = date.year() / date.month();
      // Adding a month to the year_month rolls December over into January of the following year,
      // so the end is always the first of the next month.
      return {sys_days{ym / 1}, sys_days{(ym + months{1}) / 1}};
    }
    case Quarter: {
      // Rounds the month down to the first month of its quarter: month 8 gives (8 - 1) / 3 * 3 + 1
      // = 7, so the window runs from the first of July to the first of October.
      const unsigned first = (static_cast<unsigned>(date.month()) - 1) / 3 * 3 + 1;
      const year_month ym = date.year() / month{first};
      return {sys_days{ym / 1}, sys_days{(ym + months{3}) / 1}};
    }
    case Year:
      return {sys_days{date.year() / January / 1}, sys_days{(date.year() + years{1}) / January / 1}};
  }
  std::unreachable();
}

bool Budget::is_organization_global() const {
  return !scope_tier && !budget_local::has_scope_id(*this);
}
bool Budget::is_tier_budget() const { return scope_tier && !budget_local::has_scope_id(*this); }
bool Budget::is_scoped() const { return budget_local::has_scope_id(*this); }

std::string BudgetError::debug() const {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::InvalidLimit: return "InvalidLimit";
    case Kind::BudgetSumExceedsParent:
      return std::string("BudgetSumExceedsParent { parent: ") + budget_local::parent_name(parent) +
             " }";
    case Kind::DuplicateActiveCap: return "DuplicateActiveCap";
    case Kind::ScopeOrgMismatch: return "ScopeOrgMismatch";
    case Kind::Backend: return "Backend { reason: \"" + reason + "\" }";
  }
  std::unreachable();
}

std::ostream& operator<<(std::ostream& out, const BudgetError& e) { return out << e.debug(); }

bool budget_scope_matches(const Budget& budget, const BudgetRequestScope& scope) {
  if (budget.organization_id != scope.organization_id) return false;
  if (budget.scope_tier && budget.scope_tier != scope.tier) return false;
  return budget_local::scope_id_matches(budget.scope_api_key_id, scope.api_key_id) &&
         budget_local::scope_id_matches(budget.scope_user_id, scope.user_id) &&
         budget_local::scope_id_matches(budget.scope_provider_id, scope.provider_id) &&
         budget_local::scope_id_matches(budget.scope_model_id, scope.model_id) &&
         budget_local::scope_id_matches(budget.scope_kn_space_id, scope.knowledge_space_id);
}

std::vector<const Budget*> applicable_budgets(std::span<const Budget> budgets,
                                              const BudgetRequestScope& scope) {
  std::vector<const Budget*> out;
  for (const Budget& b : budgets) {
    if (b.is_active && budget_scope_matches(b, scope)) out.push_back(&b);
  }
  return out;
}

std::expected<void, BudgetError> validate_budget_sum(std::span<const Budget> budgets,
                                                     const std::optional<FinancialCap>& cap) {
  std::optional<UsdAmount> global;  // the largest organization-global limit
  UsdAmount tiers;
  bool tiers_overflowed = false;
  for (const Budget& b : budgets) {
    if (!b.is_active) continue;
    if (b.is_organization_global()) {
      // Only the largest global limit is kept, so several global budgets are checked as one
      // envelope of that size.
      global = global ? std::max(*global, b.usd_limit) : b.usd_limit;
    } else if (b.is_tier_budget() && !tiers_overflowed) {
      const auto sum = tiers.checked_add(b.usd_limit);
      if (sum) {
        tiers = *sum;
      } else {
        tiers_overflowed = true;
      }
    }
  }

  if (global) {
    // Example: a global limit of 100 with tier limits 60 and 50 sums to 110 and fails against
    // OrganizationGlobal, while 60 and 40 sum to exactly 100 and pass.
    if (tiers_overflowed || tiers > *global) {
      return std::unexpected(BudgetError::sum_exceeds_parent(BudgetParent::OrganizationGlobal));
    }
    if (cap && cap->usd_limit < *global) {
      return std::unexpected(BudgetError::sum_exceeds_parent(BudgetParent::InstanceCap));
    }
    return {};
  }
  // With no global budget the tiers answer straight to the cap; with neither a global budget nor a
  // cap, nothing is checked.
  if (cap && (tiers_overflowed || tiers > cap->usd_limit)) {
    return std::unexpected(BudgetError::sum_exceeds_parent(BudgetParent::InstanceCap));
  }
  return {};
}

std::vector<std::uint8_t> crossed_thresholds(std::span<const std::uint8_t> configured,
                                             std::uint32_t percent_before,
                                             std::uint32_t percent_after,
                                             std::span<const std::uint8_t> already_fired) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t t : configured) {
    // The strict lower bound keeps a threshold the usage already sat on from firing again: before
    // 49, after 80 and thresholds 50, 80, 90 yield 50 and 80.
    if (percent_before < t && t <= percent_after &&
        std::find(already_fired.begin(), already_fired.end(), t) == already_fired.end()) {
      out.push_back(t);
    }
  }
  return out;
}

std::vector<std::uint8_t> crossed_thresholds_for_amounts(std::span<const std::uint8_t> configured,
                                                         UsdAmount used_before,
                                                         UsdAmount used_after, UsdAmount limit,
                                                         std::span<const std::uint8_t> already_fired) {
  if (limit.is_zero()) return {};
  return crossed_thresholds(configured, budget_local::usage_percent(used_before, limit),
                            budget_local::usage_percent(used_after, limit), already_fired);
}

}  // namespace kestro::domain
