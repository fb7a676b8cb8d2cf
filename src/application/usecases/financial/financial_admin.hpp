#pragma once

// The console's writes of the financial cap and of budgets, and the cap's use of its current
// window. Every check that needs the stored budgets or cap runs here; the routes check the
// request's own values first.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/budget_repo.hpp"
#include "application/ports/financial_cap_repo.hpp"
#include "domain/budget.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"

namespace kestro::app {

// The console user acting, and the organization every call is scoped to.
struct FinancialActor {
  domain::OrgId organization_id;
  domain::UserId user_id;
};

// The thresholds as an ascending set without repeats ([100, 50, 80, 50] gives [50, 80, 100]);
// nullopt when a value is 0 or above 100.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> collect_alert_thresholds(
    std::span<const std::uint8_t> thresholds);

// The thresholds not above the percentage used (used * 100 / limit, rounded down, the product
// saturating at 2^64 - 1; a zero limit uses 0 percent), in their stored order.
[[nodiscard]] std::vector<std::uint8_t> thresholds_reached(std::span<const std::uint8_t> thresholds,
                                                           domain::UsdAmount used,
                                                           domain::UsdAmount limit);

struct PutFinancialCapCommand {
  domain::UsdAmount usd_limit{};
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  std::vector<std::uint8_t> alert_thresholds{};  // already collected
  std::vector<std::string> alert_channels{};
};

// Which step of a cap write failed; the routes log each under its own name.
enum class CapWriteStage : std::uint8_t { Lookup, Update, Create };

struct CapWriteError {
  CapWriteStage stage = CapWriteStage::Lookup;
  domain::BudgetError error;
};

struct CapWriteOutcome {
  domain::FinancialCap cap;
  bool created = false;  // a new cap (201) rather than the existing one changed (200)
};

// Changes the organization's active cap in place, or creates it when there is none after a
// second lookup. DuplicateActiveCap when another request created it meanwhile.
Awaitable<std::expected<CapWriteOutcome, CapWriteError>> put_financial_cap(
    FinancialCapRepo& caps, FinancialActor actor, PutFinancialCapCommand command);

struct CreateBudgetCommand {
  domain::OrgId scope_organization_id;  // must be the actor's
  std::string name;
  std::optional<domain::ModelTier> scope_tier{};
  domain::UsdAmount usd_limit{};
  std::optional<std::uint64_t> credits_limit{};
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  domain::BudgetEnforcement enforcement = domain::BudgetEnforcement::Block;
  std::vector<std::uint8_t> alert_thresholds{};  // already collected
  std::vector<std::string> alert_channels{};
};

using BudgetWriteResult = std::expected<domain::Budget, domain::BudgetError>;

// Stores a new active budget when the active budgets with it keep the sum rule.
Awaitable<BudgetWriteResult> create_budget(BudgetRepo& budgets, FinancialCapRepo& caps,
                                           FinancialActor actor, CreateBudgetCommand command);

// Changes an active budget of the organization (NotFound for any other) when the active budgets
// as they would stand keep the sum rule. `patch.updated_by` is set to the actor.
Awaitable<BudgetWriteResult> update_budget(BudgetRepo& budgets, FinancialCapRepo& caps,
                                           FinancialActor actor, domain::BudgetId id,
                                           BudgetPatch patch);

}  // namespace kestro::app
