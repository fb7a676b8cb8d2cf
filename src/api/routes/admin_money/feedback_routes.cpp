// GET /v1/admin/feedback: the organization's end-user feedback, newest first.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/list_queries.hpp"
#include "api/dto/money_responses.hpp"
#include "api/json/body.hpp"
#include "api/query_string.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_money/admin_money.hpp"
#include "api/routes/admin_money/money_answers.hpp"
#include "application/ports/feedback_repo.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace admin_money_feedback_routes_local {
namespace {

// An absent limit lists 50; any limit is clamped to 1..200, so 0 lists one item and 1000 lists
// 200.
constexpr std::uint32_t kDefaultFeedbackPage = 50;
constexpr std::uint32_t kMaxFeedbackPage = 200;

}  // namespace
}  // namespace admin_money_feedback_routes_local

// after_id goes to the repository as decoded, with no parse here, and the page is always of the
// caller's organization.
app::Awaitable<HttpResponse> list_admin_feedback(std::shared_ptr<const AppState> state,
                                                 HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // A query that does not decode is answered as plain text, not through caller->fail.
  auto query = decode_query<FeedbackListQuery>(req.query());
  if (!query) co_return HttpResponse::from_plain(std::move(query.error()));
  app::FeedbackPageQuery page_query{
      .organization_id = caller->user.organization_id,
      .after_id = std::move(query->after_id),
      .limit =
          std::clamp(query->limit.value_or(admin_money_feedback_routes_local::kDefaultFeedbackPage),
                     std::uint32_t{1}, admin_money_feedback_routes_local::kMaxFeedbackPage)};
  auto rows = co_await state->feedback->list(std::move(page_query));
  // A store failure is logged with its display text and answered as service unavailable rather
  // than internal.
  if (!rows) {
    logging::error(admin_money::kLogTarget, "list_admin_feedback db error",
                   {{"reason", rows.error().display()}});
    co_return caller->fail(ApiError::service_unavailable());
  }
  json::DataList<FeedbackItemDto> body;
  body.data.reserve(rows->size());
  // Each row is moved into its DTO, since the rows are not read again.
  for (auto& row : *rows) {
    // Shown to the second; the order still follows the stored instant.
    body.data.push_back(FeedbackItemDto{
        .id = std::move(row.id),
        .request_id = std::move(row.request_id),
        .api_key_id = std::move(row.api_key_id),
        .end_user_id = std::move(row.end_user_id),
        .score = std::move(row.score),
        .comment_redacted = std::move(row.comment_redacted),
        .created_at = std::chrono::floor<std::chrono::seconds>(row.created_at)});
  }
  co_return admin_access::json_answer(200, body);
}

}  // namespace kestro::api
