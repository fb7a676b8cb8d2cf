/*
 * Keeps accounting state in maps and sets guarded by mu_: the requests already charged, booked log
 * rows, usage records, and cap and budget usage rows keyed by id and period start. record_cost and
 * record_request both go through charge(), which marks the request accounted and adds the cost to
 * the cap row and to each distinct budget row, creating rows on first use. record_request
 * validates the booking, then books the log and usage row and optionally charges, all under one
 * lock. The find methods read back the same usage rows that charge() writes.
 */
#pragma once

// In-memory charging and booking with the repository's promises: a request is charged once, a
// budget listed twice is charged once, the outcome lists budgets in the caller's order, a
// booking is all or nothing and a repeated one changes nothing. It also serves the usage rows
// it keeps (cap and budget), so one object stands for all three ports. Foreign keys are not
// checked. fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/budget_repo.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeFinancialAccountingRepo final : public app::FinancialAccountingRepo,
                                          public app::FinancialCapUsageRepo,
                                          public app::BudgetUsageRepo,
                                          public FailableFake<app::RepositoryError> {
 public:
  // The updated_at stamped on the rows it changes.
  void set_now(domain::Timestamp now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  // Requests accounted (an event exists), booked log rows and usage records.
  std::set<domain::RequestLogId> accounted() const {
    std::lock_guard lock(mu_);
    return accounted_;
  }
  std::map<domain::RequestLogId, app::NewRequestLog> booked_logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<app::UsageRecord> booked_usage() const {
    std::lock_guard lock(mu_);
    return usage_;
  }

  // app::FinancialAccountingRepo
  app::Awaitable<ChargeResult> record_cost(app::CostCharge c) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A request already marked accounted, whether by an earlier call or by a booking's charge,
    // returns empty and adds nothing.
    if (accounted_.contains(c.request_id)) co_return std::nullopt;
    co_return charge(c.request_id, c.cap, c.budgets, c.cost_usd);
  }
  app::Awaitable<BookingResult> record_request(app::RequestBooking b) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The checks run in this order, and each one rejects before anything is stored, which keeps a
    // booking all or nothing.
    if (b.usage.request_id != b.request_log_id) {
      co_return std::unexpected(app::RepositoryError::precondition_failed(
          "usage_records.request_id distinto del request_log"));
    }
    if (b.usage.organization_id != b.log.organization_id) {
      co_return std::unexpected(app::RepositoryError::precondition_failed(
          "usage_records.organization_id distinto del request_log"));
    }
    // kMaxCount is 2147483647; a tokens_input of 2147483648 is refused, and when both counts
    // exceed it the message names tokens_input.
    constexpr std::uint32_t kMaxCount = std::numeric_limits<std::int32_t>::max();
    if (b.usage.tokens_input > kMaxCount || b.usage.tokens_output > kMaxCount) {
      co_return std::unexpected(app::RepositoryError::backend(
          std::string("dato inconsistente en DB: usage_records.") +
          (b.usage.tokens_input > kMaxCount ? "tokens_input" : "tokens_output") +
          " fuera de rango"));
    }
    // A repeated booking for the same log id returns empty and leaves logs, usage and charges
    // untouched.
    if (logs_.contains(b.request_log_id)) co_return std::nullopt;
    logs_.emplace(b.request_log_id, b.log);
    // The usage record gets a fresh id on each booking; its other fields copy the submitted usage.
    app::UsageRecord record{.id = domain::UsageRecordId::new_id(),
                            .organization_id = b.usage.organization_id,
                            .api_key_id = b.usage.api_key_id,
                            .request_id = b.usage.request_id,
                            .model_id = b.usage.model_id,
                            .provider_id = b.usage.provider_id,
                            .tokens_input = b.usage.tokens_input,
                            .tokens_output = b.usage.tokens_output,
                            .cost_usd = b.usage.cost_usd,
                            .cost_estimated = b.usage.cost_estimated,
                            .occurred_at = b.usage.occurred_at};
    usage_.push_back(record);
    app::RequestBookingOutcome outcome{.usage = std::move(record)};
    // Without a charge, the booking stores the log and usage only, and accounting stays unset.
    if (b.charge) {
      outcome.accounting =
          charge(b.request_log_id, b.charge->cap, b.charge->budgets, b.usage.cost_usd);
    }
    co_return outcome;
  }

  // Booked once its log row is kept; the fake has no sessions that could still write one.
  app::Awaitable<std::expected<app::BookingCheck, app::RepositoryError>> find_booking(
      domain::RequestLogId request_log_id, std::vector<std::int64_t>,
      std::chrono::steady_clock::time_point) override {
    // The id vector and the deadline are ignored; only the presence of the log row decides the
    // answer.
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return logs_.contains(request_log_id) ? app::BookingCheck::Booked
                                             : app::BookingCheck::NotBooked;
  }

  // app::FinancialCapUsageRepo
  app::Awaitable<FinancialCapUsageRepo::FindResult> find(domain::FinancialCapId id,
                                                         domain::Timestamp start) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = cap_rows_.find({id.str(), start});
    if (it == cap_rows_.end()) co_return std::nullopt;
    co_return it->second;
  }

  // app::BudgetUsageRepo
  app::Awaitable<BudgetUsageRepo::FindResult> find(domain::BudgetId id,
                                                   domain::Timestamp start) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = budget_rows_.find({id.str(), start});
    if (it == budget_rows_.end()) co_return std::nullopt;
    co_return it->second;
  }
  app::Awaitable<BudgetUsageRepo::ListResult> find_many(std::vector<domain::BudgetId> ids,
                                                        domain::Timestamp start) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<app::BudgetUsage> out;
    for (const auto& id : ids) {
      // Rows come back in the order of ids and missing ones are skipped; an id listed twice
      // appears twice here, unlike in charge().
      auto it = budget_rows_.find({id.str(), start});
      if (it != budget_rows_.end()) out.push_back(it->second);
    }
    co_return out;
  }

 private:
  using Key = std::pair<std::string, domain::Timestamp>;

  // Call with mu_ held: writes the event and adds the cost to each row once.
  app::AccountingOutcome charge(const domain::RequestLogId& request,
                                const std::optional<app::CapCharge>& cap,
                                const std::vector<app::BudgetCharge>& budgets,
                                domain::UsdAmount cost) {
    accounted_.insert(request);
    app::AccountingOutcome outcome;
    if (cap) {
      // try_emplace creates the row with the given period bounds only on first use; later charges
      // to the same cap and period keep the stored period_end.
      auto [it, fresh] = cap_rows_.try_emplace(
          {cap->financial_cap_id.str(), cap->period_start},
          app::FinancialCapUsage{.financial_cap_id = cap->financial_cap_id,
                                 .period_start = cap->period_start,
                                 .period_end = cap->period_end});
      it->second.used_usd = added(it->second.used_usd, cost);
      it->second.updated_at = now_;
      outcome.cap_usage = it->second;
    }
    std::set<std::string> charged;
    for (const auto& b : budgets) {
      // Deduplication is by budget id alone: budgets [A, B, A] with cost 5 add 5 once to A and
      // once to B and report [A, B].
      if (!charged.insert(b.budget_id.str()).second) continue;
      auto [it, fresh] = budget_rows_.try_emplace(
          {b.budget_id.str(), b.period_start},
          app::BudgetUsage{.budget_id = b.budget_id,
                           .period_start = b.period_start,
                           .period_end = b.period_end});
      it->second.used_usd = added(it->second.used_usd, cost);
      it->second.updated_at = now_;
      outcome.budget_usage.push_back(it->second);
    }
    return outcome;
  }
  static domain::UsdAmount added(domain::UsdAmount a, domain::UsdAmount b) {
    // A sum past the largest representable micros saturates at that maximum instead of failing the
    // charge.
    return a.checked_add(b).value_or(
        domain::UsdAmount::from_micros(std::numeric_limits<std::uint64_t>::max()));
  }

  // Stays default-constructed until set_now() replaces it.
  domain::Timestamp now_{};
  std::set<domain::RequestLogId> accounted_;
  std::map<domain::RequestLogId, app::NewRequestLog> logs_;
  std::vector<app::UsageRecord> usage_;
  std::map<Key, app::FinancialCapUsage> cap_rows_;
  std::map<Key, app::BudgetUsage> budget_rows_;
};

}  // namespace kestro::testing_support
