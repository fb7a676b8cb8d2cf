#pragma once

// ApiError: the one failure value of every handler and request layer, and the JSON error body it
// leaves as. The response is handed over as plain data (status, content type, body, headers) so
// this file stays free of the HTTP library; the server turns it into its own response type.
//
// Body: {"error":{"type":..,"code":..,"message":..[,"param":..],"request_id":..}}, compact,
// members in that order, "param" left out when absent. retry_after never enters the body; it
// becomes the `retry-after` header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/provider_error.hpp"

namespace kestro::api {

// Codes of the errors built here; route families keep their own beside their routes.
namespace codes {
inline constexpr std::string_view kInternalError = "INTERNAL_ERROR";
inline constexpr std::string_view kInvalidField = "INVALID_FIELD";
inline constexpr std::string_view kFeedbackInvalid = "FEEDBACK_INVALID";
inline constexpr std::string_view kIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kKnowledgeSpaceNotAllowed = "KNOWLEDGE_SPACE_NOT_ALLOWED";
inline constexpr std::string_view kModeUnavailable = "MODE_UNAVAILABLE";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kServiceUnavailable = "SERVICE_UNAVAILABLE";
inline constexpr std::string_view kProviderAuthFailed = "PROVIDER_AUTH_FAILED";
inline constexpr std::string_view kProviderRateLimited = "PROVIDER_RATE_LIMITED";
inline constexpr std::string_view kProviderTimeout = "PROVIDER_TIMEOUT";
inline constexpr std::string_view kProviderUnavailable = "PROVIDER_UNAVAILABLE";
inline constexpr std::string_view kProviderCircuitOpen = "PROVIDER_CIRCUIT_OPEN";
inline constexpr std::string_view kProviderBadRequest = "PROVIDER_BAD_REQUEST";
inline constexpr std::string_view kModelUnavailable = "MODEL_UNAVAILABLE";
inline constexpr std::string_view kStreamInterrupted = "STREAM_INTERRUPTED";
inline constexpr std::string_view kInvalidJson = "INVALID_JSON";
inline constexpr std::string_view kPayloadTooLarge = "PAYLOAD_TOO_LARGE";
inline constexpr std::string_view kIpDenied = "IP_DENIED";
inline constexpr std::string_view kScopeDenied = "SCOPE_DENIED";
}  // namespace codes

enum class ApiErrorType : std::uint8_t {
  Validation,
  Authentication,
  Authorization,
  PolicyViolation,
  RateLimit,
  Provider,
  Routing,
  Budget,
  ServiceUnavailable,
  NotFound,
  Conflict,
  Internal,
};

// The word written as "type", e.g. "validation_error".
std::string_view wire_string(ApiErrorType type);

struct ApiError {
  std::uint16_t status = 500;
  ApiErrorType error_type = ApiErrorType::Internal;
  std::string_view code;  // always a string literal: UPPER_SNAKE
  std::string message;    // Spanish, shown to the client
  std::optional<std::string> param;
  std::optional<std::uint64_t> retry_after;  // seconds

  static ApiError internal();
  static ApiError invalid_field(std::string_view field, std::string_view message);
  static ApiError invalid_field_owned(std::string_view field, std::string message);
  static ApiError feedback_comment_too_long();
  // 400 INVALID_FIELD on `field` for a text holding U+0000, which PostgreSQL text cannot hold
  // and no header can carry: a client mistake, not a server failure.
  static ApiError unsupported_character(std::string_view field);
  // 409 but of type validation: the client sent a different payload under a used key.
  static ApiError idempotency_conflict();
  // 403 but of type routing, with param "knowledge_space_id".
  static ApiError knowledge_space_not_allowed();
  // `message` is kModeNotAllowed or kTierNotAllowed.
  static ApiError mode_unavailable(std::string_view message);
  static ApiError rate_limited(std::uint64_t seconds);
  static ApiError service_unavailable();
  // 401 of the API-key and console session layers; `code` and `message` are theirs.
  static ApiError unauthenticated(std::string_view code, std::string_view message);
  // 403 refusals shared by the API-key layer and the console session layer.
  static ApiError ip_denied();
  static ApiError scope_denied();

  static constexpr std::string_view kModeNotAllowed = "La API key no permite el modo solicitado.";
  static constexpr std::string_view kTierNotAllowed = "La API key no permite el tier solicitado.";

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The plain answer never carries the provider's message; two pairs of kinds answer alike.
ApiError provider_error_to_api_error(app::ProviderError error);

// Why a JSON request body was refused before the route saw it.
enum class JsonRejection : std::uint8_t {
  InvalidBody,         // not JSON, trailing text, or JSON that does not fit the request type
  MissingContentType,  // no JSON content type
  BodyNotRead,         // longer than the body limit, or reading failed
};

ApiError json_rejection_error(JsonRejection rejection);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An answer in transport-neutral form.
struct PlainResponse {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  HeaderList headers;

  friend bool operator==(const PlainResponse&, const PlainResponse&) = default;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

// The error body alone, status 200 and no headers; for callers that choose their own status.
PlainResponse write_error_body(std::string_view type, std::string_view code,
                               std::string_view message, const std::optional<std::string>& param,
                               std::string_view request_id);

// The full error answer: body, status, `x-request-id` (only when the id is a valid header value;
// the body carries it regardless) and `retry-after` when a delay is set.
PlainResponse api_error_response(ApiError error, std::string request_id);

// True when every byte may stand in a header value: no control byte but TAB, no DEL.
bool is_valid_header_value(std::string_view value);

}  // namespace kestro::api
