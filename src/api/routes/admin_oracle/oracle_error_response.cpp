/*
 * Maps the errors of the oracle admin use cases onto API errors and then onto plain HTTP responses
 * that carry the request id. A missing proposal and a malformed proposal id share a single
 * not-found error. State and comment problems become field validation errors, and backend failures
 * are logged and replaced with a generic internal error.
 */
#include "api/routes/admin_oracle/oracle_error_response.hpp"

#include <optional>
#include <utility>

#include "logging/log.hpp"

namespace kestro::api {
namespace oracle_error_response_local {
namespace {
constexpr std::string_view kTarget = "kestro_api::routes::admin_oracle";
}  // namespace
}  // namespace oracle_error_response_local

// A fixed 404 with the oracle's own type and message; its last two fields are left empty.
ApiError oracle_not_found_error() {
  return ApiError{404,          ApiErrorType::NotFound,
                  oracle_texts::kResourceNotFound,
                  std::string(oracle_texts::kMsgResourceNotFound),
                  std::nullopt, std::nullopt};
}

ApiError oracle_admin_api_error(app::OracleAdminError error) {
  using Kind = app::OracleAdminError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return oracle_not_found_error();
    // A validation error on "status", not a conflict: the proposal's state is what is wrong.
    case Kind::ProposalAlreadyDecided:
      return ApiError::invalid_field("status", oracle_texts::kMsgProposalAlreadyDecided);
    case Kind::CommentRequired:
      return ApiError::invalid_field("comment", oracle_texts::kMsgCommentRequired);
    case Kind::CommentTooLong:
      return ApiError::invalid_field("comment", oracle_texts::kMsgCommentTooLong);
    case Kind::Backend:
      // The backend detail goes only to the log, never into the response.
      logging::error(oracle_error_response_local::kTarget, "oracle admin backend error",
                     {{"reason", error.detail}});
      return ApiError::internal();
  }
  std::unreachable();
}

// Maps the error first, then builds the response with the request id attached.
PlainResponse oracle_admin_error_response(app::OracleAdminError error, std::string request_id) {
  return api_error_response(oracle_admin_api_error(std::move(error)), std::move(request_id));
}

}  // namespace kestro::api
