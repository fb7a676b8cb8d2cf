/*
 * Records end-user feedback for an earlier request. submit_feedback checks the correlation id,
 * key, body and the "feedback:write" scope, then validates the trimmed request_id and the comment
 * length. It then asks the feedback writer for the end user of that request, scoped by
 * organization and key, and upserts a feedback row with that end user and the stored score
 * spelling. An unknown request gets 404. Store failures on the lookup or the write are logged by
 * feedback_persistence_error and answered with a 503.
 */
#include "api/routes/feedback/feedback_routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "api/dto/gateway_requests.hpp"
#include "api/json/body.hpp"
#include "api/json/request_body.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/correlation_id.hpp"
#include "application/ports/feedback_writer.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::api {
namespace feedback_routes_local {
namespace {

constexpr std::string_view kRoute = "/v1/feedback";
constexpr std::string_view kResourceNotFound = "RESOURCE_NOT_FOUND";
// The request id limit is in bytes after trimming; the comment limit is in Unicode code points.
constexpr std::size_t kRequestIdMaxBytes = 128;
constexpr std::size_t kCommentMaxChars = 500;

// The request spells ratings without the underscore the table stores.
std::string stored_score(FeedbackScore score) {
  // Maps each request rating to its stored spelling, e.g. Rating3 becomes "rating_3".
  switch (score) {
    case FeedbackScore::ThumbsUp:
      return "thumbs_up";
    case FeedbackScore::ThumbsDown:
      return "thumbs_down";
    case FeedbackScore::Rating1:
      return "rating_1";
    case FeedbackScore::Rating2:
      return "rating_2";
    case FeedbackScore::Rating3:
      return "rating_3";
    case FeedbackScore::Rating4:
      return "rating_4";
    case FeedbackScore::Rating5:
      return "rating_5";
  }
  std::unreachable();
}

// A 400 validation error under the feedback code, for an empty, oversized or NUL-bearing
// request_id.
ApiError request_id_invalid() {
  return ApiError{400,
                  ApiErrorType::Validation,
                  codes::kFeedbackInvalid,
                  "request_id inválido.",
                  std::nullopt,
                  std::nullopt};
}

ApiError resource_not_found() {
  return ApiError{404,
                  ApiErrorType::NotFound,
                  kResourceNotFound,
                  "Recurso no encontrado.",
                  std::nullopt,
                  std::nullopt};
}

}  // namespace
}  // namespace feedback_routes_local

// The store's reason goes only into the log field "reason"; the client gets the generic 503 with
// nothing from it.
ApiError feedback_persistence_error(app::RepositoryError error) {
  logging::error("feedback.persistence", "fallo al persistir feedback",
                 {{"reason", error.display()}});
  return ApiError::service_unavailable();
}

app::Awaitable<HttpResponse> submit_feedback(std::shared_ptr<const AppState> state,
                                             HttpRequest req) {
  const auto* id = find_correlation_id(req);
  if (!id) co_return missing_extension_response("RequestCorrelationId");
  const RequestCorrelationId request_id = *id;
  auto key = extract_authenticated_api_key(req);
  if (!key) co_return std::move(key.error());

  auto dto = co_await json::read_json_request<FeedbackRequestDto>(req);
  if (!dto) co_return respond_error(std::move(dto.error()), request_id);

  std::vector<std::string_view> required{"feedback:write"};
  std::string route(feedback_routes_local::kRoute);
  auto scope = co_await require_api_key_scope(*state, request_id.value, std::move(route), *key,
                                              std::move(required));
  if (!scope) co_return respond_error(std::move(scope.error()), request_id);

  // The trimmed id is used both for the checks and for the lookup and stored value, so " abc " is
  // treated as "abc".
  const std::string_view trimmed = common::trim_white_space(dto->request_id);
  // The id is looked up and stored as text, which cannot hold U+0000.
  if (trimmed.empty() || trimmed.size() > feedback_routes_local::kRequestIdMaxBytes ||
      trimmed.find('\0') != std::string_view::npos) {
    // The size is measured in bytes: a 129-byte id is refused even if it is fewer characters.
    co_return respond_error(feedback_routes_local::request_id_invalid(), request_id);
  }
  // Counted in code points, so 500 two-byte characters (1000 bytes) still pass.
  if (dto->comment &&
      common::count_code_points(*dto->comment) > feedback_routes_local::kCommentMaxChars) {
    co_return respond_error(ApiError::feedback_comment_too_long(), request_id);
  }

  app::FeedbackWriter& writer = *state->feedback_writer;
  std::string wanted(trimmed);
  // The lookup is limited to this organization and this key; a request made by another key of the
  // same organization is not found.
  auto found = co_await writer.find_request_end_user(key->organization_id, wanted, key->key_id);
  // The outer failure is a store error (503); an empty inner value means no such request (404).
  if (!found)
    co_return respond_error(feedback_persistence_error(std::move(found.error())), request_id);
  if (!*found) {
    co_return respond_error(feedback_routes_local::resource_not_found(), request_id);
  }
  // A new FeedbackId is made on every call; whether a repeat replaces an earlier row is decided by
  // upsert.
  app::NewFeedback feedback{.id = domain::FeedbackId::new_id(),
                            .organization_id = key->organization_id,
                            .request_id = std::string(trimmed),
                            .api_key_id = key->key_id};
  // The end user comes from the earlier request, not from the body.
  feedback.end_user_id = std::move(**found);
  feedback.score = feedback_routes_local::stored_score(dto->score);
  auto written = co_await writer.upsert(std::move(feedback));
  if (!written) {
    co_return respond_error(feedback_persistence_error(std::move(written.error())), request_id);
  }
  // Accepted with an empty body once the upsert succeeds.
  co_return HttpResponse::empty(202);
}

Router feedback_router(std::shared_ptr<const AppState> state) {
  Router router;
  router.route("POST", feedback_routes_local::kRoute, [state = std::move(state)](HttpRequest req) {
    return submit_feedback(state, std::move(req));
  });
  return router;
}

}  // namespace kestro::api
