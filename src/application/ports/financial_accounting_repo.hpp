#pragma once

// Charging a request's cost exactly once against the organization's financial cap and budgets,
// and booking a whole served request (log, usage, charge) at once. PgFinancialAccountingRepo in
// production, FakeFinancialAccountingRepo in tests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/budget_repo.hpp"
#include "application/ports/repository_error.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/ports/usage_record_repo.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// The cap's window for the moment of accounting (BudgetPeriod::window of the cap's period).
struct CapCharge {
  domain::FinancialCapId financial_cap_id;
  domain::Timestamp period_start{};
  domain::Timestamp period_end{};
};

// One applicable budget and its window.
struct BudgetCharge {
  domain::BudgetId budget_id;
  domain::Timestamp period_start{};
  domain::Timestamp period_end{};
};

// Where a cost goes: the active cap, if any, and the budgets that match the request (a budget
// listed twice is charged once).
struct ChargeTargets {
  std::optional<CapCharge> cap{};
  std::vector<BudgetCharge> budgets{};
};

struct CostCharge {
  domain::OrgId organization_id;
  domain::RequestLogId request_id;  // the request's log row, which must exist
  std::optional<CapCharge> cap{};
  std::vector<BudgetCharge> budgets{};
  domain::UsdAmount cost_usd{};
};

// What one cap has used in one period window.
struct FinancialCapUsage {
  domain::FinancialCapId financial_cap_id;
  domain::Timestamp period_start{};
  domain::Timestamp period_end{};
  domain::UsdAmount used_usd{};
  std::vector<std::uint8_t> thresholds_fired{};
  domain::Timestamp updated_at{};

  friend bool operator==(const FinancialCapUsage&, const FinancialCapUsage&) = default;
};

// The usage rows after the addition: the cap's (absent without a cap) and each budget's once,
// in the order the charge first lists it. A booking written in a batch reports them after the
// whole batch's addition, which may hold other bookings' charges too.
struct AccountingOutcome {
  std::optional<FinancialCapUsage> cap_usage{};
  std::vector<BudgetUsage> budget_usage{};

  friend bool operator==(const AccountingOutcome&, const AccountingOutcome&) = default;
};

// Everything a served request leaves behind. The caller mints `request_log_id` once and keeps
// it for every attempt, so a repeat after an unclear failure can never book twice.
struct RequestBooking {
  domain::RequestLogId request_log_id;
  NewRequestLog log;
  // Its request_id must be request_log_id and its organization the log's.
  NewUsageRecord usage;
  // Absent for a route that is not charged (a local model): no accounting event is written.
  // The cost charged is the usage record's.
  std::optional<ChargeTargets> charge{};
  // The attempt waits for a connection and runs only until then; cut off, it fails with
  // Origin::Deadline (outcome_unknown when its commit had gone out).
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// What a check finds of a booking whose last attempts ended in doubt.
enum class BookingCheck {
  Booked,     // its log row exists
  NotBooked,  // no log row, and no session that could still write it is running
  Unknown,    // no log row yet, but a session that may still commit it is running
};

struct RequestBookingOutcome {
  UsageRecord usage;
  std::optional<AccountingOutcome> accounting{};  // present exactly when a charge was asked

  friend bool operator==(const RequestBookingOutcome&, const RequestBookingOutcome&) = default;
};

class FinancialAccountingRepo {
 public:
  using ChargeResult = std::expected<std::optional<AccountingOutcome>, RepositoryError>;
  using BookingResult = std::expected<std::optional<RequestBookingOutcome>, RepositoryError>;

  virtual ~FinancialAccountingRepo() = default;

  // In one transaction: the accounting event of the request, then the cost added to the cap's
  // and each budget's usage row of its window (created on the first charge). nullopt, with
  // nothing changed, when the request was already accounted. Any failure leaves nothing.
  virtual Awaitable<ChargeResult> record_cost(CostCharge charge) = 0;
  // In one transaction: the log row under the caller's id, the usage record and, when a charge
  // is asked, what record_cost writes. All or nothing: after a failure the same booking may be
  // repeated. nullopt, with nothing changed, when the log row already exists. PreconditionFailed
  // when the usage record names another request or organization.
  virtual Awaitable<BookingResult> record_request(RequestBooking booking) = 0;
  // After attempts that failed with outcome_unknown: whether the booking of `request_log_id` is
  // written, given the database sessions those attempts named (0 stands for one not known, which
  // may still be running). The sessions are looked at before the row, so a NotBooked stays true.
  // Gives up at `deadline`.
  virtual Awaitable<std::expected<BookingCheck, RepositoryError>> find_booking(
      domain::RequestLogId request_log_id, std::vector<std::int64_t> sessions,
      std::chrono::steady_clock::time_point deadline) = 0;
};

class FinancialCapUsageRepo {
 public:
  using FindResult = std::expected<std::optional<FinancialCapUsage>, RepositoryError>;

  virtual ~FinancialCapUsageRepo() = default;

  // The cap's usage row of the window that starts exactly at `period_start`, or nullopt.
  virtual Awaitable<FindResult> find(domain::FinancialCapId financial_cap_id,
                                     domain::Timestamp period_start) = 0;
};

}  // namespace kestro::app
