// GET /v1/admin/usage and /v1/admin/costs: the organization's usage records over a range,
// summed per group by the database, so a busy range costs one statement and no memory per row.

#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/money_responses.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_money/admin_money.hpp"
#include "api/routes/admin_money/money_answers.hpp"
#include "api/routes/admin_money/report_range.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/usage_record_repo.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace report_routes_local {
namespace {

// The checked range and grouping of one request, together with the per-group sums the repository
// returned for them.
struct ReportSums {
  ReportRange range;
  ReportGrouping grouping = ReportGrouping::Total;
  std::vector<app::UsageGroupTotals> groups;
};

// Query, range, grouping (in that order, so a request with both wrong reports the range), then
// the sums; the answer to give when any step fails.
app::Awaitable<std::expected<ReportSums, HttpResponse>> load_report(const AppState& state,
                                                                    const HttpRequest& req) {
  // Until the caller is known, a failure is answered with the response as it comes back; later
  // failures go through `caller->fail`.
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::unexpected(std::move(caller.error()));
  auto query = decode_query<ReportQuery>(req.query());
  // A query that does not decode is answered as a plain response, not through the caller's error
  // path.
  if (!query) co_return std::unexpected(HttpResponse::from_plain(std::move(query.error())));
  // The clock is read once, and only matters when `to` is absent.
  auto range = parse_report_range(query->from, query->to, state.auth.clock->now());
  if (!range) co_return std::unexpected(caller->fail(std::move(range.error())));
  auto grouping = parse_report_group_by(query->group_by);
  if (!grouping) co_return std::unexpected(caller->fail(std::move(grouping.error())));
  // The sums are scoped to the caller's organization, and to the range's instants; the offsets are
  // kept only for the answer.
  auto groups = co_await state.usage_records->aggregate(caller->user.organization_id,
                                                        range->from.at, range->to.at,
                                                        usage_grouping(*grouping));
  // The backend reason is logged, while the client receives only a generic internal error.
  if (!groups) {
    logging::error(admin_money::kLogTarget, "usage report backend error",
                   {{"reason", groups.error().display()}});
    co_return std::unexpected(caller->fail(ApiError::internal()));
  }
  co_return ReportSums{*range, *grouping, std::move(*groups)};
}

// Clamps at the largest `uint64_t` instead of wrapping. For example, with a = max − 1 and b = 5, a
// > max − 5 holds, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace
}  // namespace report_routes_local

app::Awaitable<HttpResponse> get_usage_report(std::shared_ptr<const AppState> state,
                                              HttpRequest req) {
  // Both report routes share this loading path and differ only in which fields of each group they
  // emit.
  auto sums = co_await report_routes_local::load_report(*state, req);
  if (!sums) co_return std::move(sums.error());
  // The answer echoes the resolved bounds with their offsets, including a derived `from` or `to`.
  UsageReportDto body{.from = sums->range.from, .to = sums->range.to};
  body.rows.reserve(sums->groups.size());
  for (auto& g : sums->groups) {
    // Every row repeats the grouping so that each row can be read on its own.
    body.rows.push_back(UsageRowDto{
        .group_by = sums->grouping,
        .group = std::move(g.group),
        .request_count = g.request_count,
        .tokens_input = g.tokens_input,
        .tokens_output = g.tokens_output,
        .tokens_total = report_routes_local::saturating_add(g.tokens_input, g.tokens_output)});
  }
  co_return admin_access::json_answer(200, body);
}

app::Awaitable<HttpResponse> get_cost_report(std::shared_ptr<const AppState> state,
                                             HttpRequest req) {
  auto sums = co_await report_routes_local::load_report(*state, req);
  if (!sums) co_return std::move(sums.error());
  CostReportDto body{.from = sums->range.from, .to = sums->range.to};
  body.rows.reserve(sums->groups.size());
  for (auto& g : sums->groups) {
    // The cost rows take only the request count and the cost fields; token counts are not part of
    // this report.
    body.rows.push_back(
        cost_report_row(sums->grouping, g.group, {g.request_count, g.cost_micros, g.cost_estimated}));
  }
  co_return admin_access::json_answer(200, body);
}

}  // namespace kestro::api
