/*
 * Validates and writes an organization's financial cap and budgets through the cap and budget
 * repositories, and provides two pure helpers for alert thresholds. Each write reads stored state
 * first. The cap write looks up the active cap to choose between update and create. The budget
 * writes load the organization's active budgets and its cap, build the list as it would stand
 * after the write, and run domain::validate_budget_sum on it before anything is stored. Repository
 * failures become domain::BudgetError through financial_error_from_repository, and the cap write
 * also reports which stage failed.
 */
#include "application/usecases/financial/financial_admin.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/usecases/financial/financial_error.hpp"

namespace kestro::app {

std::optional<std::vector<std::uint8_t>> collect_alert_thresholds(
    std::span<const std::uint8_t> thresholds) {
  std::vector<std::uint8_t> set(thresholds.begin(), thresholds.end());
  // The range check runs on the raw input before sorting and deduplication, so one bad value
  // rejects the whole input. An empty span passes and gives an empty set, not nullopt.
  if (std::ranges::any_of(set, [](std::uint8_t t) { return t == 0 || t > 100; })) {
    return std::nullopt;
  }
  std::ranges::sort(set);
  // std::ranges::unique moves the repeats to the tail and returns that tail, which erase then
  // drops; this only removes repeats because the sort put equal values next to each other.
  const auto repeats = std::ranges::unique(set);
  set.erase(repeats.begin(), repeats.end());
  return set;
}

std::vector<std::uint8_t> thresholds_reached(std::span<const std::uint8_t> thresholds,
                                             domain::UsdAmount used, domain::UsdAmount limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t percent = 0;
  if (!limit.is_zero()) {
    // Multiplying before dividing keeps whole-percent precision. For example, used at 45,000,000
    // micros against a limit of 50,000,000 gives 4,500,000,000 / 50,000,000 = 90. Any used value
    // above kMax / 100 would overflow when multiplied, so the product saturates at kMax instead.
    const std::uint64_t scaled = used.micros() > kMax / 100 ? kMax : used.micros() * 100;
    percent = scaled / limit.micros();
  }
  std::vector<std::uint8_t> reached;
  for (const std::uint8_t t : thresholds) {
    // The comparison uses the rounded-down percentage, so with 90 percent used the thresholds [50,
    // 80, 100] yield [50, 80], and 99.9 percent used (percent 99) still does not reach 100.
    if (t <= percent) reached.push_back(t);
  }
  return reached;
}

Awaitable<std::expected<CapWriteOutcome, CapWriteError>> put_financial_cap(
    FinancialCapRepo& caps, FinancialActor actor, PutFinancialCapCommand command) {
  // The lookup runs before the zero-limit check so that the limit error can carry the stage this
  // write would have taken.
  auto existing = co_await caps.find_active(actor.organization_id);
  if (!existing) {
    co_return std::unexpected(
        CapWriteError{CapWriteStage::Lookup, financial_error_from_repository(existing.error())});
  }
  if (command.usd_limit.is_zero()) {
    // Update when an active cap exists, otherwise Create, even though nothing has been written
    // yet.
    const auto stage = *existing ? CapWriteStage::Update : CapWriteStage::Create;
    co_return std::unexpected(CapWriteError{stage, domain::BudgetError::invalid_limit()});
  }
  if (*existing) {
    FinancialCapPatch patch{.usd_limit = command.usd_limit,
                            .period = command.period,
                            .alert_thresholds = std::move(command.alert_thresholds),
                            .alert_channels = std::move(command.alert_channels),
                            .updated_by = actor.user_id};
    // The update is addressed by the organization and the found cap's id. A success reports
    // created = false.
    auto updated = co_await caps.update(actor.organization_id, (*existing)->id, std::move(patch));
    if (!updated) {
      co_return std::unexpected(
          CapWriteError{CapWriteStage::Update, financial_error_from_repository(updated.error())});
    }
    co_return CapWriteOutcome{std::move(*updated), false};
  }
  // A concurrent first write may have landed since the lookup; the unique index is the last word.
  auto again = co_await caps.find_active(actor.organization_id);
  if (!again) {
    co_return std::unexpected(
        CapWriteError{CapWriteStage::Create, financial_error_from_repository(again.error())});
  }
  // Found on the recheck, so this request reports DuplicateActiveCap at the Create stage. An
  // insert that still loses the race fails on kOneActiveCapIndex, which
  // financial_error_from_repository maps to the same error.
  if (*again) {
    co_return std::unexpected(
        CapWriteError{CapWriteStage::Create, domain::BudgetError::duplicate_active_cap()});
  }
  NewFinancialCap cap{.organization_id = actor.organization_id,
                      .usd_limit = command.usd_limit,
                      .period = command.period,
                      .alert_thresholds = std::move(command.alert_thresholds),
                      .alert_channels = std::move(command.alert_channels),
                      .created_by = actor.user_id};
  auto created = co_await caps.insert(std::move(cap));
  if (!created) {
    co_return std::unexpected(
        CapWriteError{CapWriteStage::Create, financial_error_from_repository(created.error())});
  }
  // created = true tells the caller a new cap was made rather than an existing one changed.
  co_return CapWriteOutcome{std::move(*created), true};
}

Awaitable<BudgetWriteResult> create_budget(BudgetRepo& budgets, FinancialCapRepo& caps,
                                           FinancialActor actor, CreateBudgetCommand command) {
  // Checks on the command alone come before any repository read, so an invalid request costs no
  // lookup.
  if (command.usd_limit.is_zero()) co_return std::unexpected(domain::BudgetError::invalid_limit());
  if (command.scope_organization_id != actor.organization_id) {
    co_return std::unexpected(domain::BudgetError::scope_org_mismatch());
  }
  auto cap = co_await caps.find_active(actor.organization_id);
  if (!cap) co_return std::unexpected(financial_error_from_repository(cap.error()));
  auto active = co_await budgets.list_active(actor.organization_id);
  if (!active) co_return std::unexpected(financial_error_from_repository(active.error()));
  // A candidate with a fresh id is appended so that the sum rule sees every active budget plus
  // this one. It is used only for validation; the stored row comes from inserting the NewBudget
  // below.
  active->push_back(domain::Budget{.id = domain::BudgetId::new_id(),
                                   .organization_id = actor.organization_id,
                                   .name = command.name,
                                   .scope_tier = command.scope_tier,
                                   .usd_limit = command.usd_limit,
                                   .credits_limit = command.credits_limit,
                                   .period = command.period,
                                   .enforcement = command.enforcement,
                                   .is_active = true,
                                   .created_by = actor.user_id,
                                   .updated_by = actor.user_id});
  // The cap is passed as found, possibly empty. When the rule fails, its error is returned and
  // nothing is written.
  auto rule = domain::validate_budget_sum(*active, *cap);
  if (!rule) co_return std::unexpected(std::move(rule.error()));

  NewBudget budget{.organization_id = actor.organization_id,
                   .name = std::move(command.name),
                   .scope_tier = command.scope_tier,
                   .usd_limit = command.usd_limit,
                   .credits_limit = command.credits_limit,
                   .period = command.period,
                   .enforcement = command.enforcement,
                   .alert_thresholds = std::move(command.alert_thresholds),
                   .alert_channels = std::move(command.alert_channels),
                   .created_by = actor.user_id};
  auto stored = co_await budgets.insert(std::move(budget));
  if (!stored) co_return std::unexpected(financial_error_from_repository(stored.error()));
  co_return std::move(*stored);
}

Awaitable<BudgetWriteResult> update_budget(BudgetRepo& budgets, FinancialCapRepo& caps,
                                           FinancialActor actor, domain::BudgetId id,
                                           BudgetPatch patch) {
  // Checked only when the patch sets a limit; an absent limit keeps the stored one.
  if (patch.usd_limit && patch.usd_limit->is_zero()) {
    co_return std::unexpected(domain::BudgetError::invalid_limit());
  }
  patch.updated_by = actor.user_id;
  auto active = co_await budgets.list_active(actor.organization_id);
  if (!active) co_return std::unexpected(financial_error_from_repository(active.error()));
  // Only active budgets can be changed here: an inactive one is not found, even to reactivate.
  auto target = std::ranges::find(*active, id, &domain::Budget::id);
  if (target == active->end()) co_return std::unexpected(domain::BudgetError::not_found());
  // The copy takes only the patch's name, limit, period, enforcement and active flag. It then
  // replaces the original in the list, so the sum rule sees the budgets as they would stand after
  // the update.
  domain::Budget changed = *target;
  if (patch.name) changed.name = *patch.name;
  if (patch.usd_limit) changed.usd_limit = *patch.usd_limit;
  if (patch.period) changed.period = *patch.period;
  if (patch.enforcement) changed.enforcement = *patch.enforcement;
  if (patch.is_active) changed.is_active = *patch.is_active;
  active->erase(target);
  active->push_back(std::move(changed));

  auto cap = co_await caps.find_active(actor.organization_id);
  if (!cap) co_return std::unexpected(financial_error_from_repository(cap.error()));
  auto rule = domain::validate_budget_sum(*active, *cap);
  if (!rule) co_return std::unexpected(std::move(rule.error()));

  // The stored change is the original patch with updated_by set; the modified copy served only for
  // validation.
  auto stored = co_await budgets.update(actor.organization_id, std::move(id), std::move(patch));
  if (!stored) co_return std::unexpected(financial_error_from_repository(stored.error()));
  co_return std::move(*stored);
}

}  // namespace kestro::app
