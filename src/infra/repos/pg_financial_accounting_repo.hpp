#pragma once

#include "application/ports/financial_accounting_repo.hpp"
#include "infra/pg/pool.hpp"

// The columns decode_financial_cap_usage reads, for statements of other repositories too.
#define KESTRO_FINANCIAL_CAP_USAGE_COLUMNS                                               \
  "financial_cap_id, period_start, period_end, used_usd::text AS used_usd, "             \
  "thresholds_fired::text AS thresholds_fired_text, updated_at"

namespace kestro::infra {

// Charges over kestro.budget_accounting_events, kestro.instance_financial_cap_usage and
// kestro.budget_usage, and whole bookings with kestro.request_logs and kestro.usage_records.
// Each call is one batch of statements sent in one round trip and run as one transaction.
// Holds only the pool handle. (Many bookings at once: pg_booking_batch.)
//
// Exactly once: the event (and, for a booking, the log row) is inserted first with no ON
// CONFLICT, so a repeat waits on the first call's key and, once that commits, fails on it and
// is read as "already done". Usage rows are locked in one order by every call (the cap, then
// the budgets by id), so two charges never deadlock.
class PgFinancialAccountingRepo final : public app::FinancialAccountingRepo,
                                        public app::FinancialCapUsageRepo {
 public:
  explicit PgFinancialAccountingRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::FinancialAccountingRepo. The batch commits before its rows are decoded, so a usage row
  // hand-edited beyond decoding fails the call although its charge stands.
  app::Awaitable<ChargeResult> record_cost(app::CostCharge charge) override;
  app::Awaitable<BookingResult> record_request(app::RequestBooking booking) override;
  app::Awaitable<std::expected<app::BookingCheck, app::RepositoryError>> find_booking(
      domain::RequestLogId request_log_id, std::vector<std::int64_t> sessions,
      std::chrono::steady_clock::time_point deadline) override;

  // app::FinancialCapUsageRepo
  app::Awaitable<FindResult> find(domain::FinancialCapId financial_cap_id,
                                  domain::Timestamp period_start) override;

 private:
  pg::Pool pool_;
};

std::expected<app::FinancialCapUsage, app::RepositoryError> decode_financial_cap_usage(
    const pg::Row& row);

}  // namespace kestro::infra
