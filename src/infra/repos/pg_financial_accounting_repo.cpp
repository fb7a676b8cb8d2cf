/*
 * Records request costs against budgets and an organization's financial cap, and records whole
 * request bookings, each as a single statement batch. add_charge appends the accounting event, the
 * cap usage upsert and the budget usage upserts to a pg::Pipeline and notes where each sits in a
 * ChargeLayout. After the pool runs the batch, read_outcome uses that layout to pick out the usage
 * rows RETURNING produced. record_cost and record_request treat a duplicate key on their first
 * insert as an already recorded call and return an empty optional. find_booking reports whether a
 * request log exists, weighing sessions that may still commit it.
 */
#include "infra/repos/pg_financial_accounting_repo.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/pg/pipeline.hpp"
#include "infra/repos/db_error.hpp"
#include "infra/repos/money_columns.hpp"
#include "infra/repos/pg_booking_batch.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_financial_accounting_repo_local {
namespace {

// No ON CONFLICT: a second charge of the request must fail on the key (after waiting for the
// first one's transaction), which aborts its whole batch.
constexpr pg::Statement kInsertEvent{
    .name = "accounting_insert_event",
    .sql = "INSERT INTO kestro.budget_accounting_events (request_id, organization_id, cost_usd) "
           "VALUES ($1, $2, $3::numeric)"};
// Adds the cost onto any existing usage for the same cap and period start: used_usd 4.50 plus a
// 0.25 charge becomes 4.75, and RETURNING yields the row after the addition. period_end is only
// written by the first insert of the period.
constexpr pg::Statement kChargeCap{
    .name = "accounting_charge_cap",
    .sql = "INSERT INTO kestro.instance_financial_cap_usage (financial_cap_id, period_start, "
           "period_end, used_usd) VALUES ($1, $2, $3, $4::numeric) "
           "ON CONFLICT (financial_cap_id, period_start) DO UPDATE SET "
           "used_usd = kestro.instance_financial_cap_usage.used_usd + EXCLUDED.used_usd, "
           "updated_at = now() RETURNING " KESTRO_FINANCIAL_CAP_USAGE_COLUMNS};
// Same accumulation per budget and period start. The upsert locks the budget's usage row until the
// batch's transaction ends.
constexpr pg::Statement kChargeBudget{
    .name = "accounting_charge_budget",
    .sql = "INSERT INTO kestro.budget_usage (budget_id, period_start, period_end, used_usd) "
           "VALUES ($1, $2, $3, $4::numeric) "
           "ON CONFLICT (budget_id, period_start) DO UPDATE SET "
           "used_usd = kestro.budget_usage.used_usd + EXCLUDED.used_usd, "
           "updated_at = now() RETURNING " KESTRO_BUDGET_USAGE_COLUMNS};
// A cap with no charge yet in that period has no row, which find reports as an empty optional.
constexpr pg::Statement kFindCapUsage{
    .name = "accounting_find_cap_usage",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_USAGE_COLUMNS " FROM kestro.instance_financial_cap_usage "
           "WHERE financial_cap_id = $1 AND period_start = $2"};

// Two statements, two snapshots: the sessions are seen gone before the row is looked for, so a
// session that commits the row in between is either still listed or its row is seen.
constexpr pg::Statement kSessionsRunning{
    .name = "accounting_sessions_running",
    .sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE pid::text = ANY($1::text[])"};
constexpr pg::Statement kLogExists{
    .name = "accounting_log_exists",
    .sql = "SELECT count(*) AS n FROM kestro.request_logs WHERE id = $1"};

// Compared with the constraint name a unique violation reports, so these must match the schema's
// key names exactly.
constexpr std::string_view kEventKey = "budget_accounting_events_pkey";
constexpr std::string_view kRequestLogKey = "request_logs_pkey";

// Where the charge's statements sit in a batch and which budget each budget row is.
struct ChargeLayout {
  // Positions are absolute indices into the whole batch, which record_request has already filled
  // with its log and usage statements.
  std::size_t event = 0;
  std::optional<std::size_t> cap;
  std::size_t first_budget = 0;
  // Pointers into the caller's vector, so the layout is only usable while that vector lives and is
  // unchanged.
  std::vector<const app::BudgetCharge*> budgets;  // by id, each id once
};

// Appends the event, the cap row and the budget rows (deduplicated, by id) to `batch`.
ChargeLayout add_charge(pg::Pipeline& batch, const domain::OrgId& organization_id,
                        const domain::RequestLogId& request_id,
                        const std::optional<app::CapCharge>& cap,
                        const std::vector<app::BudgetCharge>& budgets, domain::UsdAmount cost) {
  const std::string cost_text = cost.to_string();
  ChargeLayout layout;
  layout.event = batch.size();
  batch.add(kInsertEvent, request_id, organization_id, cost_text);
  if (cap) {
    layout.cap = batch.size();
    batch.add(kChargeCap, cap->financial_cap_id, cap->period_start, cap->period_end, cost_text);
  }
  // A budget listed twice keeps its first window. stable_sort keeps the first listing first.
  for (const auto& b : budgets) layout.budgets.push_back(&b);
  // Sorting by id gives every call the same lock order. Trace: budgets listed B (window 1), A, B
  // (window 2) sort stably to A, B1, B2; unique then drops B2, so B is charged once, for window 1.
  std::stable_sort(layout.budgets.begin(), layout.budgets.end(),
                   [](const auto* a, const auto* b) { return a->budget_id < b->budget_id; });
  layout.budgets.erase(std::unique(layout.budgets.begin(), layout.budgets.end(),
                                   [](const auto* a, const auto* b) {
                                     return a->budget_id == b->budget_id;
                                   }),
                       layout.budgets.end());
  layout.first_budget = batch.size();
  for (const auto* b : layout.budgets) {
    batch.add(kChargeBudget, b->budget_id, b->period_start, b->period_end, cost_text);
  }
  return layout;
}

// The usage rows a committed charge returned, budgets once each in the caller's order.
std::expected<app::AccountingOutcome, app::RepositoryError> read_outcome(
    const std::vector<pg::Rows>& results, const ChargeLayout& layout,
    const std::vector<app::BudgetCharge>& requested) {
  // An empty RETURNING result for any expected statement is reported as not_found.
  app::AccountingOutcome outcome;
  if (layout.cap) {
    const auto& rows = results[*layout.cap];
    if (rows.empty()) return std::unexpected(app::RepositoryError::not_found());
    auto usage = decode_financial_cap_usage(rows.front());
    if (!usage) return std::unexpected(std::move(usage.error()));
    outcome.cap_usage = std::move(*usage);
  }
  // Keyed by the id text; std::less<> allows lookups by the requested id's string view without
  // building a string.
  std::map<std::string, app::BudgetUsage, std::less<>> by_id;
  for (std::size_t i = 0; i < layout.budgets.size(); ++i) {
    const auto& rows = results[layout.first_budget + i];
    if (rows.empty()) return std::unexpected(app::RepositoryError::not_found());
    auto usage = decode_budget_usage(rows.front());
    if (!usage) return std::unexpected(std::move(usage.error()));
    by_id.emplace(usage->budget_id.str(), std::move(*usage));
  }
  // Walks the caller's list so results follow its order. Each entry is erased on first use, so a
  // request for B, A, B gives usage for B, then A.
  for (const auto& b : requested) {
    auto it = by_id.find(b.budget_id.view());
    if (it == by_id.end()) continue;  // listed earlier
    outcome.budget_usage.push_back(std::move(it->second));
    by_id.erase(it);
  }
  return outcome;
}

// SQLSTATE 23505 is PostgreSQL's unique_violation. The server must report it on the named
// constraint, so a clash on any other key still fails the call.
bool is_clash_on(const pg::DbFailure& failure, std::string_view constraint) {
  return failure.is_server() && failure.sqlstate == "23505" && failure.constraint == constraint;
}

}  // namespace
}  // namespace pg_financial_accounting_repo_local

// Reads the columns named by KESTRO_FINANCIAL_CAP_USAGE_COLUMNS, with used_usd and
// thresholds_fired arriving as text. Returns the error of the first column that fails to read or
// parse.
std::expected<app::FinancialCapUsage, app::RepositoryError> decode_financial_cap_usage(
    const pg::Row& row) {
  auto id = read_id<domain::FinancialCapId>(row, "financial_cap_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto start = read_time(row, "period_start");
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = read_time(row, "period_end");
  if (!end) return std::unexpected(std::move(end.error()));
  auto used = read_usd_amount(row, "used_usd", "instance_financial_cap_usage.used_usd inválido");
  if (!used) return std::unexpected(std::move(used.error()));
  auto fired = read_thresholds(row, "thresholds_fired_text");
  if (!fired) return std::unexpected(std::move(fired.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::FinancialCapUsage{.financial_cap_id = std::move(*id),
                                .period_start = *start,
                                .period_end = *end,
                                .used_usd = *used,
                                .thresholds_fired = std::move(*fired),
                                .updated_at = *updated_at};
}

auto PgFinancialAccountingRepo::record_cost(app::CostCharge charge)
    -> app::Awaitable<ChargeResult> {
  pg::Pipeline batch;
  const auto layout = pg_financial_accounting_repo_local::add_charge(
      batch, charge.organization_id, charge.request_id, charge.cap, charge.budgets,
      charge.cost_usd);
  auto results = co_await pool_.run_pipeline(std::move(batch));
  if (!results) {
    // A duplicate event key means this request was charged already. The batch is abandoned, and
    // the call returns an empty optional instead of an error.
    if (pg_financial_accounting_repo_local::is_clash_on(
            results.error(), pg_financial_accounting_repo_local::kEventKey))
      co_return std::nullopt;
    co_return std::unexpected(map_database_error(results.error()));
  }
  auto outcome = pg_financial_accounting_repo_local::read_outcome(*results, layout, charge.budgets);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return std::move(*outcome);
}

auto PgFinancialAccountingRepo::record_request(app::RequestBooking booking)
    -> app::Awaitable<BookingResult> {
  // check_booking runs before anything is built or sent, so a rejected booking never reaches the
  // database.
  if (auto checked = check_booking(booking); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  pg::Pipeline batch;
  add_request_log_insert(batch, booking.request_log_id, booking.log);
  // Taken before the insert is added, so it is the index of the usage record's RETURNING rows in
  // the results.
  const std::size_t usage_index = batch.size();
  auto added = add_usage_record_insert(batch, domain::UsageRecordId::new_id(), booking.usage);
  if (!added) co_return std::unexpected(std::move(added.error()));
  std::optional<pg_financial_accounting_repo_local::ChargeLayout> layout;
  // The charge uses the usage record's cost_usd. A booking without a charge writes only the log
  // and usage rows.
  if (booking.charge) {
    layout = pg_financial_accounting_repo_local::add_charge(
        batch, booking.log.organization_id, booking.request_log_id, booking.charge->cap,
        booking.charge->budgets, booking.usage.cost_usd);
  }
  auto results = co_await pool_.run_batch_until(std::move(batch), booking.deadline);
  if (!results) {
    // Here only the request log key counts as already booked; a clash on the event key goes
    // through map_database_error like any other failure.
    if (pg_financial_accounting_repo_local::is_clash_on(
            results.error(), pg_financial_accounting_repo_local::kRequestLogKey))
      co_return std::nullopt;
    co_return std::unexpected(map_database_error(results.error()));
  }
  const auto& usage_rows = (*results)[usage_index];
  if (usage_rows.empty()) co_return std::unexpected(app::RepositoryError::not_found());
  auto usage = decode_usage_record(usage_rows.front());
  if (!usage) co_return std::unexpected(std::move(usage.error()));
  app::RequestBookingOutcome outcome{.usage = std::move(*usage)};
  if (layout) {
    auto accounting = pg_financial_accounting_repo_local::read_outcome(*results, *layout,
                                                                       booking.charge->budgets);
    if (!accounting) co_return std::unexpected(std::move(accounting.error()));
    outcome.accounting = std::move(*accounting);
  }
  co_return outcome;
}

// Sessions are backend pids, and a session of 0 sets unnamed. Trace: sessions {0, 4312} with no
// log row give Unknown even when pid 4312 has ended. Sessions {4312} give NotBooked once that pid
// is gone from pg_stat_activity.
auto PgFinancialAccountingRepo::find_booking(domain::RequestLogId request_log_id,
                                             std::vector<std::int64_t> sessions,
                                             std::chrono::steady_clock::time_point deadline)
    -> app::Awaitable<std::expected<app::BookingCheck, app::RepositoryError>> {
  namespace local = pg_financial_accounting_repo_local;
  bool unnamed = false;
  std::vector<std::string> pids;
  for (const std::int64_t session : sessions) {
    if (session == 0) unnamed = true;
    else pids.push_back(std::to_string(session));
  }
  pg::Pipeline batch;
  // The pids go as a text array and are compared with pid::text; an empty list counts zero
  // sessions.
  batch.add(local::kSessionsRunning, pids);
  batch.add(local::kLogExists, request_log_id);
  auto results = co_await pool_.run_batch_until(std::move(batch), deadline);
  if (!results) co_return std::unexpected(map_database_error(results.error()));
  std::int64_t counts[2] = {0, 0};
  // Both statements return one count row in column n; a missing row is reported as not_found.
  for (std::size_t i = 0; i < 2; ++i) {
    if ((*results)[i].empty()) co_return std::unexpected(app::RepositoryError::not_found());
    auto n = get_column<std::int64_t>((*results)[i].front(), "n");
    if (!n) co_return std::unexpected(std::move(n.error()));
    counts[i] = *n;
  }
  // A present log row means Booked, even while listed sessions still run.
  if (counts[1] > 0) co_return app::BookingCheck::Booked;
  if (counts[0] > 0 || unnamed) co_return app::BookingCheck::Unknown;
  co_return app::BookingCheck::NotBooked;
}

auto PgFinancialAccountingRepo::find(domain::FinancialCapId financial_cap_id,
                                     domain::Timestamp period_start)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_financial_accounting_repo_local::kFindCapUsage,
                                           financial_cap_id, period_start);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto usage = decode_financial_cap_usage(**row);
  if (!usage) co_return std::unexpected(std::move(usage.error()));
  co_return std::move(*usage);
}

}  // namespace kestro::infra
