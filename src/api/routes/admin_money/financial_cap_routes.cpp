// GET and PUT /v1/admin/financial-cap, GET /v1/admin/financial-cap/usage.

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/budget_requests.hpp"
#include "api/dto/money_responses.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_money/admin_money.hpp"
#include "api/routes/admin_money/money_answers.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/financial_cap_repo.hpp"
#include "application/ports/usage_record_repo.hpp"
#include "application/usecases/financial/financial_admin.hpp"
#include "application/usecases/financial/financial_cap_loader.hpp"
#include "logging/log.hpp"

namespace kestro::api {

using admin_money::kLogTarget;

namespace financial_cap_routes_local {
namespace {

// True when any channel holds a NUL byte; an empty list passes.
bool holds_nul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts, [](const std::string& t) { return admin_access::holds_nul(t); });
}

// The checks of the PUT body, in their order; the command to run, or the first refusal.
std::expected<app::PutFinancialCapCommand, ApiError> check_put_body(PutFinancialCapRequestDto body) {
  // A parse failure and a zero both answer the create text with its example; the cap is then
  // bounded by the same kMaxLimitMicros ceiling as budgets.
  const auto limit = domain::parse_usd_amount(body.usd_limit);
  if (!limit || limit->is_zero()) return std::unexpected(admin_money::invalid_create_limit());
  if (limit->micros() > admin_money::kMaxLimitMicros) {
    return std::unexpected(admin_money::limit_too_large());
  }
  const auto period = domain::BudgetPeriod::parse(body.period);
  if (!period) return std::unexpected(admin_money::unknown_period());
  // An empty threshold list is refused before the range check, as on budget create.
  if (body.alert_thresholds.empty()) return std::unexpected(admin_money::thresholds_required());
  auto thresholds = app::collect_alert_thresholds(body.alert_thresholds);
  if (!thresholds) return std::unexpected(admin_money::thresholds_out_of_range());
  // jsonb cannot hold U+0000, and no channel name has one.
  if (holds_nul(body.alert_channels)) return std::unexpected(admin_access::invalid_json_body());
  // The command holds no organization; put_financial_cap gets it from the actor.
  return app::PutFinancialCapCommand{*limit, *period, std::move(*thresholds),
                                     std::move(body.alert_channels)};
}

// InvalidLimit answers the positive-limit refusal at any stage. Otherwise the stage picks the log
// line, and only a DuplicateActiveCap at the Create stage becomes a conflict answer; the same kind
// at Lookup or Update is a logged 500.
ApiError cap_write_error(const app::CapWriteError& failure) {
  using Kind = domain::BudgetError::Kind;
  if (failure.error.kind == Kind::InvalidLimit) return admin_money::limit_not_positive();
  switch (failure.stage) {
    case app::CapWriteStage::Lookup:
      return admin_money::internal_after_log(failure.error, "put_financial_cap lookup backend error",
                                             "put_financial_cap lookup unexpected error");
    case app::CapWriteStage::Update:
      return admin_money::internal_after_log(failure.error, "put_financial_cap update backend error",
                                             "put_financial_cap update unexpected error");
    case app::CapWriteStage::Create:
      if (failure.error.kind == Kind::DuplicateActiveCap) return admin_money::duplicate_active_cap();
      return admin_money::internal_after_log(failure.error, "put_financial_cap create backend error",
                                             "put_financial_cap create unexpected error");
  }
  std::unreachable();
}

}  // namespace
}  // namespace financial_cap_routes_local

// load_financial_cap yields an error, no cap or the cap, which answer a logged 500, 404 and 200 in
// turn.
app::Awaitable<HttpResponse> get_financial_cap(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto cap = co_await app::load_financial_cap(*state->financial_caps, caller->user.organization_id);
  if (!cap) {
    co_return caller->fail(admin_money::internal_after_log(
        cap.error(), "get_financial_cap backend error", "get_financial_cap unexpected error"));
  }
  if (!*cap) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, admin_money::financial_cap_to_dto(**cap));
}

// The use case reports whether it created a cap or changed the existing one, and the answer is 201
// or 200 to match.
app::Awaitable<HttpResponse> put_financial_cap(std::shared_ptr<const AppState> state,
                                               HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<PutFinancialCapRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto command = financial_cap_routes_local::check_put_body(std::move(*body));
  if (!command) co_return caller->fail(std::move(command.error()));

  const app::FinancialActor actor{caller->user.organization_id, caller->user.user_id};
  auto written = co_await app::put_financial_cap(*state->financial_caps, actor, std::move(*command));
  if (!written)
    co_return caller->fail(financial_cap_routes_local::cap_write_error(written.error()));
  co_return admin_access::json_answer(written->created ? 201 : 200,
                                      admin_money::financial_cap_to_dto(written->cap));
}

// Reports the active cap's current period. The period turns the clock's now into a window, the
// usage records of the caller's organization are summed over it, and the reached thresholds follow
// from that sum and the limit. No cap answers 404 before any sum is run.
app::Awaitable<HttpResponse> get_financial_cap_usage(std::shared_ptr<const AppState> state,
                                                     HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto cap = co_await app::load_financial_cap(*state->financial_caps, caller->user.organization_id);
  if (!cap) {
    co_return caller->fail(admin_money::internal_after_log(
        cap.error(), "get_financial_cap_usage cap backend error",
        "get_financial_cap_usage unexpected error"));
  }
  if (!*cap) co_return caller->fail(admin_access::resource_not_found());
  const domain::FinancialCap& active = **cap;

  // The window is half-open: a record stamped at its end is charged to the next period, as the
  // gateway's accounting does, so no record counts in two windows.
  const domain::BudgetWindow window = active.period.window(state->auth.clock->now());
  const domain::Timestamp start{window.start};
  const domain::Timestamp end{window.end};
  // A failing sum is logged with the error's display text and answered with ApiError::internal.
  auto used = co_await state->usage_records->sum_cost(caller->user.organization_id, start, end);
  if (!used) {
    logging::error(kLogTarget, "usage report backend error", {{"reason", used.error().display()}});
    co_return caller->fail(ApiError::internal());
  }
  // The window bounds are echoed so the client sees which period usd_used covers; thresholds_fired
  // comes from app::thresholds_reached over the cap's thresholds, the used amount and the limit.
  FinancialCapUsageDto answer{.period_start = start,
                              .period_end = end,
                              .usd_limit = active.usd_limit,
                              .usd_used = *used,
                              .thresholds_fired = app::thresholds_reached(
                                  active.alert_thresholds, *used, active.usd_limit)};
  co_return admin_access::json_answer(200, answer);
}

}  // namespace kestro::api
