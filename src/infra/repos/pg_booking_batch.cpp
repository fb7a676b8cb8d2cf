/*
 * Writes a whole batch of request bookings with one array statement and reads back each booking's
 * outcome. Columns flattens every RequestBooking into parallel arrays: one element per booking,
 * one per cap charge, and one per distinct budget charge. write_booking_batch sends those arrays
 * in a single pipeline, followed by selects of the touched cap and budget usage rows. It then
 * matches the returned usage records and usage rows to each booking by log id and by window key.
 * Callers run check_booking on every booking first, and the results come back in the order of the
 * bookings given.
 */
#include "infra/repos/pg_booking_batch.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "infra/pg/pipeline.hpp"
#include "infra/repos/db_error.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_booking_batch_local {
namespace {

// One statement: the caps' additions finish before the budgets' begin (the budgets' rows wait
// on the scalar subquery over `caps`), and each addition takes its rows in byte order of id,
// then window start. The events carry no ON CONFLICT: a request already charged by another road
// fails the batch on budget_accounting_events_pkey, as a single booking does.
constexpr pg::Statement kBook{
    .name = "booking_batch_write",
    .sql =
        "WITH entry AS (SELECT * FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], "
        "$5::text[], $6::int4[], $7::text[], $8::text[], $9::text[], $10::text[], $11::text[], "
        "$12::text[], $13::text[], $14::int8[], $15::int8[], $16::int8[], $17::timestamptz[], "
        "$18::timestamptz[], $19::text[], $20::text[], $21::text[], $22::text[], $23::int4[], "
        "$24::int4[], $25::text[], $26::bool[], $27::timestamptz[], $28::bool[]) "
        "AS e(id, request_id, organization_id, api_key_id, status, http_status, error_code, "
        "requested_mode, selected_provider_id, selected_model_id, model, route_decision_json, "
        "end_user_id, tokens_input, tokens_output, latency_ms, started_at, finished_at, usage_id, "
        "usage_api_key_id, usage_model_id, usage_provider_id, usage_tokens_input, "
        "usage_tokens_output, cost_usd, cost_estimated, occurred_at, charged)), "
        "logs AS (INSERT INTO kestro.request_logs (id, request_id, organization_id, api_key_id, "
        "status, http_status, error_code, requested_mode, selected_provider_id, "
        "selected_model_id, model, route_decision_json, end_user_id, tokens_input, "
        "tokens_output, latency_ms, started_at, finished_at) "
        "SELECT id, request_id, organization_id, api_key_id, status, http_status, error_code, "
        "requested_mode, selected_provider_id, selected_model_id, model, "
        "route_decision_json::jsonb, end_user_id, tokens_input, tokens_output, latency_ms, "
        "started_at, finished_at FROM entry ON CONFLICT (id) DO NOTHING RETURNING id), "
        "events AS (INSERT INTO kestro.budget_accounting_events (request_id, organization_id, "
        "cost_usd) SELECT e.id, e.organization_id, e.cost_usd::numeric FROM entry e "
        "JOIN logs l ON l.id = e.id WHERE e.charged RETURNING request_id, cost_usd), "
        "caps AS (INSERT INTO kestro.instance_financial_cap_usage AS u (financial_cap_id, "
        "period_start, period_end, used_usd) "
        "SELECT t.cap_id, t.period_start, min(t.period_end), sum(ev.cost_usd) "
        "FROM unnest($29::text[], $30::text[], $31::timestamptz[], $32::timestamptz[]) "
        "AS t(request_id, cap_id, period_start, period_end) "
        "JOIN events ev ON ev.request_id = t.request_id "
        "GROUP BY t.cap_id, t.period_start ORDER BY t.cap_id COLLATE \"C\", t.period_start "
        "ON CONFLICT (financial_cap_id, period_start) DO UPDATE SET "
        "used_usd = u.used_usd + EXCLUDED.used_usd, updated_at = now() RETURNING 1), "
        "budgets AS (INSERT INTO kestro.budget_usage AS u (budget_id, period_start, period_end, "
        "used_usd) SELECT t.budget_id, t.period_start, min(t.period_end), sum(ev.cost_usd) "
        "FROM unnest($33::text[], $34::text[], $35::timestamptz[], $36::timestamptz[]) "
        "AS t(request_id, budget_id, period_start, period_end) "
        "JOIN events ev ON ev.request_id = t.request_id "
        "WHERE (SELECT count(*) FROM caps) >= 0 "
        "GROUP BY t.budget_id, t.period_start ORDER BY t.budget_id COLLATE \"C\", t.period_start "
        "ON CONFLICT (budget_id, period_start) DO UPDATE SET "
        "used_usd = u.used_usd + EXCLUDED.used_usd, updated_at = now() RETURNING 1) "
        "INSERT INTO kestro.usage_records (id, organization_id, api_key_id, request_id, model_id, "
        "provider_id, tokens_input, tokens_output, cost_usd, cost_estimated, occurred_at) "
        "SELECT e.usage_id, e.organization_id, e.usage_api_key_id, e.id, e.usage_model_id, "
        "e.usage_provider_id, e.usage_tokens_input, e.usage_tokens_output, e.cost_usd::numeric, "
        "e.cost_estimated, e.occurred_at FROM entry e JOIN logs l ON l.id = e.id "
        "RETURNING " KESTRO_USAGE_RECORD_COLUMNS};
// Read after the additions, in the same transaction, whose locks keep them as written.
constexpr pg::Statement kCapRows{
    .name = "booking_batch_cap_rows",
    .sql = "SELECT " KESTRO_FINANCIAL_CAP_USAGE_COLUMNS
           " FROM kestro.instance_financial_cap_usage WHERE (financial_cap_id, period_start) IN "
           "(SELECT * FROM unnest($1::text[], $2::timestamptz[]))"};
// The two arrays are zipped by unnest into (budget_id, period_start) pairs. A budget window
// charged by several bookings appears several times in the arrays, but its row comes back once,
// because IN only tests membership.
constexpr pg::Statement kBudgetRows{
    .name = "booking_batch_budget_rows",
    .sql = "SELECT " KESTRO_BUDGET_USAGE_COLUMNS
           " FROM kestro.budget_usage WHERE (budget_id, period_start) IN "
           "(SELECT * FROM unnest($1::text[], $2::timestamptz[]))"};

using BookingResult = app::FinancialAccountingRepo::BookingResult;
using OptionalText = std::optional<std::string>;
using OptionalTime = std::optional<domain::Timestamp>;

// An absent id becomes nullopt, which the unnest array receives as a NULL element.
template <typename Id>
OptionalText text_of(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->str();
}

// Widens a count to int64 for the int8[] columns, so any uint32 value fits; an absent count stays
// absent.
std::optional<std::int64_t> wide(const std::optional<std::uint32_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// A usage row's key: the target's id and its window start.
using WindowKey = std::pair<std::string, std::int64_t>;

// The window start becomes its tick count since the epoch. The booking side and the row side both
// go through this function, so their keys compare equal for the same window.
WindowKey key_of(std::string id, domain::Timestamp start) {
  return {std::move(id), start.time_since_epoch().count()};
}

// The budgets a booking charges: each id once, its first listing's window, in the caller's order.
std::vector<const app::BudgetCharge*> distinct_budgets(const std::vector<app::BudgetCharge>& all) {
  std::vector<const app::BudgetCharge*> out;
  for (const auto& b : all) {
    // A later charge of a budget already listed is dropped, even with another window. For charges
    // A(Jan), B, A(Feb) the result is A(Jan), B. The returned pointers point into `all` and are
    // valid only while it lives.
    const bool seen = std::ranges::any_of(
        out, [&](const app::BudgetCharge* o) { return o->budget_id == b.budget_id; });
    if (!seen) out.push_back(&b);
  }
  return out;
}

// The arrays of the batch's rows: one element per booking, per cap charge, per budget charge.
struct Columns {
  // The arrays from here through `charged` grow together in add() and stay the same length, one
  // element per booking in call order; the statement unnests them side by side as rows.
  std::vector<std::string> id, request_id, organization_id, status, usage_id, cost_usd;
  std::vector<OptionalText> api_key_id, error_code, requested_mode, selected_provider_id,
      selected_model_id, model, route_decision_json, end_user_id, usage_api_key_id, usage_model_id,
      usage_provider_id;
  std::vector<std::int32_t> http_status, usage_tokens_input, usage_tokens_output;
  std::vector<std::optional<std::int64_t>> tokens_input, tokens_output, latency_ms;
  std::vector<OptionalTime> started_at, finished_at, occurred_at;
  std::vector<std::optional<bool>> cost_estimated, charged;

  // The charge arrays hold one element per charge. Their request id is the booking's log id, which
  // the statement joins to the events it inserted, so only charges of newly logged bookings are
  // summed.
  std::vector<std::string> cap_request_id, cap_id;
  std::vector<OptionalTime> cap_start, cap_end;
  std::vector<std::string> budget_request_id, budget_id;
  std::vector<OptionalTime> budget_start, budget_end;

  void add(const app::RequestBooking& b) {
    const app::NewRequestLog& log = b.log;
    const app::NewUsageRecord& usage = b.usage;
    // The log id also becomes the usage record's request_id (e.id in the statement) and the key of
    // the booking's cap and budget elements.
    const std::string log_id = b.request_log_id.str();
    id.push_back(log_id);
    request_id.push_back(log.request_id);
    organization_id.push_back(log.organization_id.str());
    api_key_id.push_back(text_of(log.api_key_id));
    status.emplace_back(log.status.text());
    http_status.push_back(static_cast<std::int32_t>(log.http_status));
    error_code.push_back(log.error_code);
    requested_mode.push_back(log.requested_mode ? OptionalText(log.requested_mode->text())
                                                : std::nullopt);
    selected_provider_id.push_back(text_of(log.selected_provider_id));
    selected_model_id.push_back(text_of(log.selected_model_id));
    model.push_back(log.model);
    route_decision_json.push_back(log.route_decision_json);
    end_user_id.push_back(log.end_user_id);
    tokens_input.push_back(wide(log.tokens_input));
    tokens_output.push_back(wide(log.tokens_output));
    latency_ms.push_back(wide(log.latency_ms));
    started_at.emplace_back(log.started_at);
    finished_at.push_back(log.finished_at);
    // A usage id is made for every booking. When the booking's log row already exists, the join
    // with `logs` drops that usage record and the id goes unused.
    usage_id.push_back(domain::UsageRecordId::new_id().str());
    usage_api_key_id.push_back(text_of(usage.api_key_id));
    usage_model_id.push_back(text_of(usage.model_id));
    usage_provider_id.push_back(text_of(usage.provider_id));
    // Narrowed to int4. check_booking's count check is what makes this narrowing lossless.
    usage_tokens_input.push_back(static_cast<std::int32_t>(usage.tokens_input));
    usage_tokens_output.push_back(static_cast<std::int32_t>(usage.tokens_output));
    // The cost goes as text and the statement casts it to numeric.
    cost_usd.push_back(usage.cost_usd.to_string());
    cost_estimated.emplace_back(usage.cost_estimated);
    occurred_at.emplace_back(usage.occurred_at);
    // An uncharged booking still gets its log row and usage record, but it gets no accounting
    // event and adds nothing to any cap or budget sum.
    charged.emplace_back(b.charge.has_value());
    if (!b.charge) return;
    if (b.charge->cap) {
      cap_request_id.push_back(log_id);
      cap_id.push_back(b.charge->cap->financial_cap_id.str());
      cap_start.emplace_back(b.charge->cap->period_start);
      cap_end.emplace_back(b.charge->cap->period_end);
    }
    // Each budget appears once per booking, so one booking never adds its cost twice to the same
    // budget row. Two bookings charging one budget add two elements, and the statement groups and
    // sums them.
    for (const app::BudgetCharge* budget : distinct_budgets(b.charge->budgets)) {
      budget_request_id.push_back(log_id);
      budget_id.push_back(budget->budget_id.str());
      budget_start.emplace_back(budget->period_start);
      budget_end.emplace_back(budget->period_end);
    }
  }
};

// Rows of one result by their window key.
std::map<WindowKey, pg::Row> rows_by_window(const pg::Rows& rows, std::string_view id_column,
                                            std::string_view start_column) {
  // Keys each row by its id column and window start. A later row with a key already present is
  // ignored by emplace.
  std::map<WindowKey, pg::Row> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const pg::Row row = rows[i];
    auto id = get_column<std::string>(row, id_column);
    auto start = read_time(row, start_column);
    if (!id || !start) continue;  // the booking that needs it reports the decode failure
    out.emplace(key_of(std::move(*id), *start), row);
  }
  return out;
}

// One booking's outcome from the committed rows.
BookingResult outcome_of(const app::RequestBooking& booking, const pg::Row* usage_row,
                         const std::map<WindowKey, pg::Row>& caps,
                         const std::map<WindowKey, pg::Row>& budgets) {
  if (!usage_row) return std::nullopt;  // its log row was already there
  auto usage = decode_usage_record(*usage_row);
  if (!usage) return std::unexpected(std::move(usage.error()));
  // A booking without a charge ends here, with its usage record only.
  app::RequestBookingOutcome outcome{.usage = std::move(*usage)};
  if (!booking.charge) return outcome;
  app::AccountingOutcome accounting;
  if (const auto& cap = booking.charge->cap) {
    auto it = caps.find(key_of(cap->financial_cap_id.str(), cap->period_start));
    // A charged window missing from the rows read back fails only this booking, with not_found,
    // and not the batch.
    if (it == caps.end()) return std::unexpected(app::RepositoryError::not_found());
    auto row = decode_financial_cap_usage(it->second);
    if (!row) return std::unexpected(std::move(row.error()));
    accounting.cap_usage = std::move(*row);
  }
  for (const app::BudgetCharge* b : distinct_budgets(booking.charge->budgets)) {
    auto it = budgets.find(key_of(b->budget_id.str(), b->period_start));
    if (it == budgets.end()) return std::unexpected(app::RepositoryError::not_found());
    auto row = decode_budget_usage(it->second);
    if (!row) return std::unexpected(std::move(row.error()));
    accounting.budget_usage.push_back(std::move(*row));
  }
  // accounting is set only for charged bookings, with cap_usage only when the charge named a cap
  // and one budget_usage per distinct budget in charge order.
  outcome.accounting = std::move(accounting);
  return outcome;
}

}  // namespace
}  // namespace pg_booking_batch_local

// The request id is checked first, then the organization, then the token counts, and the first
// failure is returned.
std::expected<void, app::RepositoryError> check_booking(const app::RequestBooking& booking) {
  if (booking.usage.request_id != booking.request_log_id) {
    return std::unexpected(app::RepositoryError::precondition_failed(
        "usage_records.request_id distinto del request_log"));
  }
  if (booking.usage.organization_id != booking.log.organization_id) {
    return std::unexpected(app::RepositoryError::precondition_failed(
        "usage_records.organization_id distinto del request_log"));
  }
  return check_usage_record_counts(booking.usage);
}

boost::asio::awaitable<
    std::expected<std::vector<app::FinancialAccountingRepo::BookingResult>, pg::DbFailure>>
write_booking_batch(pg::Pool& pool, std::vector<const app::RequestBooking*> bookings,
                    std::chrono::steady_clock::time_point deadline) {
  namespace local = pg_booking_batch_local;
  local::Columns c;
  for (const app::RequestBooking* b : bookings) c.add(*b);
  pg::Pipeline batch;
  batch.add(local::kBook, c.id, c.request_id, c.organization_id, c.api_key_id, c.status,
            c.http_status, c.error_code, c.requested_mode, c.selected_provider_id,
            c.selected_model_id, c.model, c.route_decision_json, c.end_user_id, c.tokens_input,
            c.tokens_output, c.latency_ms, c.started_at, c.finished_at, c.usage_id,
            c.usage_api_key_id, c.usage_model_id, c.usage_provider_id, c.usage_tokens_input,
            c.usage_tokens_output, c.cost_usd, c.cost_estimated, c.occurred_at, c.charged,
            c.cap_request_id, c.cap_id, c.cap_start, c.cap_end, c.budget_request_id, c.budget_id,
            c.budget_start, c.budget_end);
  // The follow-up selects are added only when some booking charges a cap or a budget, so their
  // result index varies. Each slot records batch.size() before its add. With both, kBook is 0,
  // caps 1 and budgets 2; with budgets alone, budgets is 1.
  std::optional<std::size_t> cap_slot;
  std::optional<std::size_t> budget_slot;
  if (!c.cap_id.empty()) {
    cap_slot = batch.size();
    batch.add(local::kCapRows, c.cap_id, c.cap_start);
  }
  if (!c.budget_id.empty()) {
    budget_slot = batch.size();
    batch.add(local::kBudgetRows, c.budget_id, c.budget_start);
  }
  auto results = co_await pool.run_batch_until(std::move(batch), deadline);
  if (!results) co_return std::unexpected(std::move(results.error()));

  // Result 0 holds kBook's RETURNING rows: one usage record for each booking whose log row this
  // transaction inserted.
  const pg::Rows& usage_rows = (*results)[0];
  std::map<std::string, pg::Row, std::less<>> usage_by_log;
  for (std::size_t i = 0; i < usage_rows.size(); ++i) {
    const pg::Row row = usage_rows[i];
    auto log_id = get_column<std::string>(row, "request_id");
    // Keyed by request_id, which the statement filled with the booking's log id.
    if (log_id) usage_by_log.emplace(std::move(*log_id), row);
  }
  std::map<local::WindowKey, pg::Row> caps;
  if (cap_slot) caps = local::rows_by_window((*results)[*cap_slot], "financial_cap_id",
                                                   "period_start");
  std::map<local::WindowKey, pg::Row> budgets;
  if (budget_slot) budgets = local::rows_by_window((*results)[*budget_slot], "budget_id",
                                                         "period_start");
  std::vector<app::FinancialAccountingRepo::BookingResult> out;
  out.reserve(bookings.size());
  for (const app::RequestBooking* b : bookings) {
    // The transparent comparator lets the lookup use the id's view without building a string.
    auto it = usage_by_log.find(b->request_log_id.view());
    // A booking with no usage row gets nullptr, which outcome_of reports as nullopt, meaning its
    // log row already existed.
    out.push_back(
        local::outcome_of(*b, it == usage_by_log.end() ? nullptr : &it->second, caps, budgets));
  }
  co_return out;
}

}  // namespace kestro::infra
