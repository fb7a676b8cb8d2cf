// /v1/admin/budgets: list and create; /v1/admin/budgets/{budget_id}: read, update, delete.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/budget_requests.hpp"
#include "api/dto/list_queries.hpp"
#include "api/dto/money_responses.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/access_errors.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_money/admin_money.hpp"
#include "api/routes/admin_money/money_answers.hpp"
#include "application/ports/budget_repo.hpp"
#include "application/usecases/financial/financial_admin.hpp"
#include "application/usecases/financial/financial_error.hpp"
#include "common/unicode.hpp"

namespace kestro::api {
namespace budget_routes_local {
namespace {

// An absent `limit` takes the default, and every `limit` is clamped to 1..200. So 0 lists one
// budget and 500 lists 200, and since both constants are 200, an absent limit gives the largest
// page.
constexpr std::uint32_t kDefaultBudgetPage = 200;
constexpr std::uint32_t kMaxBudgetPage = 200;

// Empty, or longer than the column's 200 characters (code points, as the column counts them).
// U+0000 cannot be stored as text at all.
std::optional<ApiError> check_name(std::string_view name) {
  // Code points are counted, not bytes, so a name of 200 letters "ñ" is 400 bytes yet passes. The
  // length is checked before the NUL byte, so an over-long name holding U+0000 answers the name
  // error, not the body error.
  const std::size_t chars = common::count_code_points(name);
  if (chars == 0 || chars > admin_money::kMaxBudgetNameChars) {
    return admin_money::invalid_budget_name();
  }
  if (admin_access::holds_nul(name)) return admin_access::invalid_json_body();
  return std::nullopt;
}

// True when any string holds a NUL byte; an empty list passes.
bool holds_nul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts, [](const std::string& t) { return admin_access::holds_nul(t); });
}

// A positive amount the column holds, or the refusal (`invalid` for text that does not read or
// reads as zero).
std::expected<domain::UsdAmount, ApiError> check_limit(std::string_view text, ApiError invalid) {
  // A parse failure and a zero share the caller's `invalid` answer. The size check runs on micros,
  // so "100000000" is 100,000,000,000,000 micros, above kMaxLimitMicros, and answers
  // limit_too_large.
  const auto limit = domain::parse_usd_amount(text);
  if (!limit || limit->is_zero()) return std::unexpected(std::move(invalid));
  if (limit->micros() > admin_money::kMaxLimitMicros) {
    return std::unexpected(admin_money::limit_too_large());
  }
  return *limit;
}

// Checks run in a fixed order (name, usd_limit, credits_limit, period, enforcement, thresholds,
// scope_tier, alert_channels), and the first refusal is the answer, so a body wrong in several
// fields reports only the earliest. The organization comes from the caller, never from the body.
std::expected<app::CreateBudgetCommand, ApiError> check_create_body(CreateBudgetRequestDto body,
                                                                    const domain::OrgId& org) {
  if (auto refused = check_name(body.name)) return std::unexpected(std::move(*refused));
  auto limit = check_limit(body.usd_limit, admin_money::invalid_create_limit());
  if (!limit) return std::unexpected(std::move(limit.error()));
  std::optional<std::uint64_t> credits;
  if (body.credits_limit) {
    // credits_limit is read with the USD amount parser and kept as its micros count, so "1.5"
    // becomes 1,500,000; budget_to_dto turns the count back into an amount.
    const auto amount = domain::parse_usd_amount(*body.credits_limit);
    if (!amount || amount->is_zero()) return std::unexpected(admin_money::invalid_credits_limit());
    // The BIGINT column would clamp a larger count silently.
    if (amount->micros() > admin_money::kMaxCreditsMicros) {
      return std::unexpected(admin_money::credits_limit_too_large());
    }
    credits = amount->micros();
  }
  const auto period = domain::BudgetPeriod::parse(body.period);
  if (!period) return std::unexpected(admin_money::unknown_period());
  const auto enforcement = domain::BudgetEnforcement::parse(body.enforcement);
  if (!enforcement) return std::unexpected(admin_money::unknown_enforcement());
  // On create at least one threshold is required; the range check is left to
  // collect_alert_thresholds, whose failure answers thresholds_out_of_range.
  if (body.alert_thresholds.empty()) return std::unexpected(admin_money::thresholds_required());
  auto thresholds = app::collect_alert_thresholds(body.alert_thresholds);
  if (!thresholds) return std::unexpected(admin_money::thresholds_out_of_range());
  // scope_tier is optional: absent leaves the tier unset, while a name present but not parsed is
  // refused.
  std::optional<domain::ModelTier> tier;
  if (body.scope_tier) {
    tier = domain::ModelTier::parse(*body.scope_tier);
    if (!tier) return std::unexpected(admin_money::unknown_tier());
  }
  if (holds_nul(body.alert_channels)) return std::unexpected(admin_access::invalid_json_body());
  // The scope ids of the body are read (a wrong type is a body error) and not used: the console
  // creates organization-wide and tier budgets only.
  return app::CreateBudgetCommand{.scope_organization_id = org,
                                  .name = std::move(body.name),
                                  .scope_tier = tier,
                                  .usd_limit = *limit,
                                  .credits_limit = credits,
                                  .period = *period,
                                  .enforcement = *enforcement,
                                  .alert_thresholds = std::move(*thresholds),
                                  .alert_channels = std::move(body.alert_channels)};
}

// Only fields present in the body reach the patch, and absent ones leave their patch member unset.
// Each present field is checked as on create, except that the usd_limit refusal uses the text
// without the example and no credits_limit or scope_tier is ever set.
std::expected<app::BudgetPatch, ApiError> check_update_body(UpdateBudgetRequestDto body) {
  app::BudgetPatch patch;
  if (body.name) {
    if (auto refused = check_name(*body.name)) return std::unexpected(std::move(*refused));
    patch.name = std::move(*body.name);
  }
  if (body.usd_limit) {
    auto limit = check_limit(*body.usd_limit, admin_money::invalid_update_limit());
    if (!limit) return std::unexpected(std::move(limit.error()));
    patch.usd_limit = *limit;
  }
  if (body.period) {
    patch.period = domain::BudgetPeriod::parse(*body.period);
    if (!patch.period) return std::unexpected(admin_money::unknown_period());
  }
  if (body.enforcement) {
    patch.enforcement = domain::BudgetEnforcement::parse(*body.enforcement);
    if (!patch.enforcement) return std::unexpected(admin_money::unknown_enforcement());
  }
  if (body.alert_thresholds) {
    // An empty list is allowed here and clears the thresholds.
    patch.alert_thresholds = app::collect_alert_thresholds(*body.alert_thresholds);
    if (!patch.alert_thresholds) return std::unexpected(admin_money::thresholds_out_of_range());
  }
  if (body.alert_channels) {
    if (holds_nul(*body.alert_channels)) return std::unexpected(admin_access::invalid_json_body());
    patch.alert_channels = std::move(*body.alert_channels);
  }
  // is_active is copied with no check, whether it came set or not.
  patch.is_active = body.is_active;
  return patch;
}

// Answers of the create and update use case; `create` picks the column of the table.
ApiError budget_write_error(const domain::BudgetError& error, bool create) {
  using Kind = domain::BudgetError::Kind;
  const std::string_view backend = create ? "create_budget backend error"
                                          : "update_budget backend error";
  const std::string_view unexpected = create ? "create_budget unexpected error"
                                             : "update_budget unexpected error";
  switch (error.kind) {
    case Kind::NotFound:
      if (create) return admin_money::internal_after_log(error, backend, unexpected);
      return admin_access::resource_not_found();
    case Kind::InvalidLimit: return admin_money::limit_not_positive();
    // The refusal text depends on which parent would be exceeded: the organization's global budget
    // when that is the parent, otherwise the instance's financial cap.
    case Kind::BudgetSumExceedsParent:
      if (error.parent == domain::BudgetParent::OrganizationGlobal) {
        return ApiError::invalid_field(
            "usd_limit", "La suma de presupuestos por tier superaría el presupuesto global.");
      }
      return ApiError::invalid_field(
          "usd_limit", "La suma de presupuestos superaría el cap financiero de la instancia.");
    case Kind::ScopeOrgMismatch:
      if (!create) return admin_money::internal_after_log(error, backend, unexpected);
      return ApiError::invalid_field(
          "scope", "El scope del presupuesto no pertenece a la organización del actor.");
    // DuplicateActiveCap has no budget answer and is logged with the unexpected text, while
    // Backend is logged with the backend text; both answer 500.
    case Kind::DuplicateActiveCap:
    case Kind::Backend: return admin_money::internal_after_log(error, backend, unexpected);
  }
  // Reached only if error.kind holds a value outside the enumerators listed above.
  std::unreachable();
}

// A missing path parameter is parsed as the empty string; any parse failure answers
// invalid_budget_id.
std::expected<domain::BudgetId, ApiError> path_budget_id(const HttpRequest& req) {
  auto id = domain::BudgetId::parse(req.path_param("budget_id").value_or(""));
  if (!id) return std::unexpected(admin_money::invalid_budget_id());
  return std::move(*id);
}

}  // namespace
}  // namespace budget_routes_local

// The cursor is a budget id: it is parsed here and passed with the caller's organization to the
// repository, and next_cursor carries the id of the page's last row. A bad cursor is answered
// through caller->fail, while a query that does not decode is answered as plain text.
app::Awaitable<HttpResponse> list_budgets(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto query = decode_query<CursorQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  std::optional<domain::BudgetId> cursor;
  if (query->cursor) {
    auto parsed = domain::BudgetId::parse(*query->cursor);
    if (!parsed) co_return caller->fail(admin_money::invalid_cursor());
    cursor = std::move(*parsed);
  }
  const std::uint32_t limit =
      std::clamp(query->limit.value_or(budget_routes_local::kDefaultBudgetPage), std::uint32_t{1},
                 budget_routes_local::kMaxBudgetPage);
  // Repository errors are mapped to BudgetError first, so internal_after_log can pick the backend
  // or the unexpected log line; every such failure answers 500.
  auto page = co_await state->budgets->list(caller->user.organization_id, std::move(cursor), limit);
  if (!page) {
    const auto error = app::financial_error_from_repository(page.error());
    co_return caller->fail(admin_money::internal_after_log(error, "list_budgets backend error",
                                                           "list_budgets unexpected error"));
  }
  json::CursorList<BudgetDto> body;
  body.data.reserve(page->size());
  for (const auto& b : *page) body.data.push_back(admin_money::budget_to_dto(b));
  // Set whenever the page has rows, also the last one; a client stops at an empty page.
  if (!page->empty()) body.next_cursor = page->back().id.str();
  co_return admin_access::json_answer(200, body);
}

// The order is caller, JSON body, body checks, then the use case, which gets both the budget and
// the financial-cap repositories. A success answers 201 with the created budget.
app::Awaitable<HttpResponse> create_budget(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<CreateBudgetRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  auto command =
      budget_routes_local::check_create_body(std::move(*body), caller->user.organization_id);
  if (!command) co_return caller->fail(std::move(command.error()));
  // The use case receives both the caller's organization and the caller's user.
  const app::FinancialActor actor{caller->user.organization_id, caller->user.user_id};
  auto created = co_await app::create_budget(*state->budgets, *state->financial_caps, actor,
                                             std::move(*command));
  if (!created)
    co_return caller->fail(budget_routes_local::budget_write_error(created.error(), true));
  co_return admin_access::json_answer(201, admin_money::budget_to_dto(*created));
}

// The lookup takes the caller's organization together with the id. An error answers a logged 500,
// and an empty result answers 404.
app::Awaitable<HttpResponse> get_budget(std::shared_ptr<const AppState> state, HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = budget_routes_local::path_budget_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  auto found = co_await state->budgets->find(caller->user.organization_id, std::move(*id));
  if (!found) {
    const auto error = app::financial_error_from_repository(found.error());
    co_return caller->fail(admin_money::internal_after_log(error, "get_budget backend error",
                                                           "get_budget unexpected error"));
  }
  if (!*found) co_return caller->fail(admin_access::resource_not_found());
  co_return admin_access::json_answer(200, admin_money::budget_to_dto(**found));
}

app::Awaitable<HttpResponse> update_budget(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // A bad body is answered before the path is looked at.
  auto body = co_await admin_access::read_json_request<UpdateBudgetRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // The id is checked after the body decodes but before the body's fields, so a bad id beside a
  // bad field answers the id error.
  auto id = budget_routes_local::path_budget_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  auto patch = budget_routes_local::check_update_body(std::move(*body));
  if (!patch) co_return caller->fail(std::move(patch.error()));
  const app::FinancialActor actor{caller->user.organization_id, caller->user.user_id};
  auto updated = co_await app::update_budget(*state->budgets, *state->financial_caps, actor,
                                             std::move(*id), std::move(*patch));
  if (!updated)
    co_return caller->fail(budget_routes_local::budget_write_error(updated.error(), false));
  co_return admin_access::json_answer(200, admin_money::budget_to_dto(*updated));
}

// The delete goes through soft_delete with the caller's organization. A NotFound from the
// repository answers 404, other failures answer a logged 500, and success answers 204 with no
// body.
app::Awaitable<HttpResponse> delete_budget(std::shared_ptr<const AppState> state,
                                           HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto id = budget_routes_local::path_budget_id(req);
  if (!id) co_return caller->fail(std::move(id.error()));
  auto done = co_await state->budgets->soft_delete(caller->user.organization_id, std::move(*id));
  if (!done) {
    const auto error = app::financial_error_from_repository(done.error());
    if (error.kind == domain::BudgetError::Kind::NotFound) {
      co_return caller->fail(admin_access::resource_not_found());
    }
    co_return caller->fail(admin_money::internal_after_log(error, "delete_budget backend error",
                                                           "delete_budget unexpected error"));
  }
  co_return HttpResponse::empty(204);
}

}  // namespace kestro::api
