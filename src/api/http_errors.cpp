/*
 * Builds the API's error values and their wire form. Factory functions fix the status, error type,
 * code and user-facing message for each case, and provider failures and JSON rejections are mapped
 * onto them. api_error_response renders an ApiError into a JSON body, written by hand by
 * write_error_body in a fixed key order, plus x-request-id and retry-after headers.
 */
#include "api/http_errors.hpp"

#include <charconv>
#include <utility>

#include "common/json_text.hpp"

namespace kestro::api {

namespace http_errors_local {
namespace {

// Leaves the two trailing optional members empty; the factories that need a param or a retry time
// set them afterwards.
ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code,
              std::string_view message) {
  return ApiError{status, type, code, std::string(message), std::nullopt, std::nullopt};
}

constexpr std::string_view kMsgInternal = "Error interno.";
constexpr std::string_view kMsgFeedbackCommentTooLong = "comment excede 500 caracteres.";
constexpr std::string_view kMsgUnsupportedCharacter = "El valor contiene un carácter no admitido.";
constexpr std::string_view kMsgIdempotencyConflict =
    "La misma Idempotency-Key ya fue usada con otro payload.";
constexpr std::string_view kMsgKnowledgeSpaceNotAllowed =
    "El knowledge_space_id solicitado no está autorizado para esta API key.";
constexpr std::string_view kMsgRateLimited = "Demasiadas solicitudes. Reintentá más tarde.";
constexpr std::string_view kMsgServiceUnavailable = "Servicio temporalmente no disponible.";
constexpr std::string_view kMsgInvalidJson = "Body JSON inválido o no coincide con el esquema.";
constexpr std::string_view kMsgNotJsonContentType = "Content-Type debe ser application/json.";
constexpr std::string_view kMsgPayloadTooLarge = "Payload excede el límite permitido.";
constexpr std::string_view kMsgIpDenied = "Origen de red no permitido.";
constexpr std::string_view kMsgScopeDenied = "Permisos insuficientes para esta operación.";

}  // namespace
}  // namespace http_errors_local

std::string_view wire_string(ApiErrorType type) {
  // Every enumerator returns inside the switch, and std::unreachable marks the fall-through as
  // impossible, so each new enumerator needs a case here.
  switch (type) {
    case ApiErrorType::Validation: return "validation_error";
    case ApiErrorType::Authentication: return "authentication_error";
    case ApiErrorType::Authorization: return "authorization_error";
    case ApiErrorType::PolicyViolation: return "policy_violation_error";
    case ApiErrorType::RateLimit: return "rate_limit_error";
    case ApiErrorType::Provider: return "provider_error";
    case ApiErrorType::Routing: return "routing_error";
    case ApiErrorType::Budget: return "budget_error";
    case ApiErrorType::ServiceUnavailable: return "service_unavailable_error";
    case ApiErrorType::NotFound: return "not_found_error";
    case ApiErrorType::Conflict: return "conflict_error";
    case ApiErrorType::Internal: return "internal_error";
  }
  std::unreachable();
}

ApiError ApiError::internal() {
  return http_errors_local::make(500, ApiErrorType::Internal, codes::kInternalError,
                                 http_errors_local::kMsgInternal);
}

ApiError ApiError::invalid_field(std::string_view field, std::string_view message) {
  ApiError e =
      http_errors_local::make(400, ApiErrorType::Validation, codes::kInvalidField, message);
  e.param = std::string(field);
  return e;
}

// Gives the same result as invalid_field, but a message built at run time is moved in rather than
// copied from a view.
ApiError ApiError::invalid_field_owned(std::string_view field, std::string message) {
  ApiError e{400,
             ApiErrorType::Validation,
             codes::kInvalidField,
             std::move(message),
             std::string(field),
             std::nullopt};
  return e;
}

ApiError ApiError::feedback_comment_too_long() {
  return http_errors_local::make(400, ApiErrorType::Validation, codes::kFeedbackInvalid,
                                 http_errors_local::kMsgFeedbackCommentTooLong);
}

// Reuses invalid_field, so the result is a 400 validation error whose param is the given field.
ApiError ApiError::unsupported_character(std::string_view field) {
  return invalid_field(field, http_errors_local::kMsgUnsupportedCharacter);
}

// The status is 409 but the type is Validation, so the body carries "validation_error".
ApiError ApiError::idempotency_conflict() {
  return http_errors_local::make(409, ApiErrorType::Validation, codes::kIdempotencyConflict,
                                 http_errors_local::kMsgIdempotencyConflict);
}

// param names the refused request field, so the body points the client at knowledge_space_id.
ApiError ApiError::knowledge_space_not_allowed() {
  ApiError e = http_errors_local::make(403, ApiErrorType::Routing, codes::kKnowledgeSpaceNotAllowed,
                                       http_errors_local::kMsgKnowledgeSpaceNotAllowed);
  e.param = "knowledge_space_id";
  return e;
}

ApiError ApiError::mode_unavailable(std::string_view message) {
  return http_errors_local::make(422, ApiErrorType::Routing, codes::kModeUnavailable, message);
}

// The seconds are not written into the body; api_error_response sends them only as the retry-after
// header.
ApiError ApiError::rate_limited(std::uint64_t seconds) {
  ApiError e = http_errors_local::make(429, ApiErrorType::RateLimit, codes::kRateLimited,
                                       http_errors_local::kMsgRateLimited);
  e.retry_after = seconds;
  return e;
}

ApiError ApiError::service_unavailable() {
  return http_errors_local::make(503, ApiErrorType::ServiceUnavailable, codes::kServiceUnavailable,
                                 http_errors_local::kMsgServiceUnavailable);
}

// The caller supplies both code and message, so each kind of authentication failure can carry its
// own code.
ApiError ApiError::unauthenticated(std::string_view code, std::string_view message) {
  return http_errors_local::make(401, ApiErrorType::Authentication, code, message);
}

ApiError ApiError::ip_denied() {
  return http_errors_local::make(403, ApiErrorType::Authorization, codes::kIpDenied,
                                 http_errors_local::kMsgIpDenied);
}

ApiError ApiError::scope_denied() {
  return http_errors_local::make(403, ApiErrorType::Authorization, codes::kScopeDenied,
                                 http_errors_local::kMsgScopeDenied);
}

ApiError provider_error_to_api_error(app::ProviderError error) {
  using Kind = app::ProviderErrorKind;
  constexpr auto kProvider = ApiErrorType::Provider;
  // Most upstream failures become 502. A timeout becomes 504, and unavailability or an open
  // circuit becomes 503. A provider rate limit is also reported as 502, not as 429.
  switch (error.kind) {
    case Kind::AuthFailed:
      return http_errors_local::make(502, kProvider, codes::kProviderAuthFailed,
                                     "El proveedor rechazó la credencial configurada.");
    case Kind::RateLimited:
      return http_errors_local::make(502, kProvider, codes::kProviderRateLimited,
                                     "El proveedor limitó la solicitud.");
    case Kind::Timeout:
      return http_errors_local::make(504, kProvider, codes::kProviderTimeout,
                                     "El proveedor no respondió dentro del tiempo esperado.");
    case Kind::Unavailable:
      return http_errors_local::make(503, kProvider, codes::kProviderUnavailable,
                                     "El proveedor no está disponible.");
    case Kind::CircuitOpen:
      return http_errors_local::make(503, kProvider, codes::kProviderCircuitOpen,
                                     "El circuito del proveedor está abierto.");
    case Kind::BadRequest:
    // Two pairs of kinds share one code: BadRequest with InvalidResponse, and StreamInterrupted
    // with Cancelled.
    case Kind::InvalidResponse:
      return http_errors_local::make(502, kProvider, codes::kProviderBadRequest,
                                     "El proveedor rechazó la solicitud.");
    case Kind::ModelUnavailable:
      // An unavailable model is reported with the routing type rather than the provider type.
      return http_errors_local::make(503, ApiErrorType::Routing, codes::kModelUnavailable,
                                     "El modelo no está disponible.");
    case Kind::StreamInterrupted:
    case Kind::Cancelled:
      return http_errors_local::make(502, kProvider, codes::kStreamInterrupted,
                                     "La respuesta del proveedor fue interrumpida.");
  }
  std::unreachable();
}

ApiError json_rejection_error(JsonRejection rejection) {
  switch (rejection) {
    case JsonRejection::InvalidBody:
      return http_errors_local::make(400, ApiErrorType::Validation, codes::kInvalidJson,
                                     http_errors_local::kMsgInvalidJson);
    // This case uses the same code as an invalid body and differs only in its message.
    case JsonRejection::MissingContentType:
      return http_errors_local::make(400, ApiErrorType::Validation, codes::kInvalidJson,
                                     http_errors_local::kMsgNotJsonContentType);
    // A body that was not read is answered as too large (413), not as invalid JSON.
    case JsonRejection::BodyNotRead:
      return http_errors_local::make(413, ApiErrorType::Validation, codes::kPayloadTooLarge,
                                     http_errors_local::kMsgPayloadTooLarge);
  }
  std::unreachable();
}

PlainResponse write_error_body(std::string_view type, std::string_view code,
                               std::string_view message, const std::optional<std::string>& param,
                               std::string_view request_id) {
  PlainResponse out;
  out.content_type = kJsonContentType;
  std::string& b = out.body;
  // The 64 bytes roughly cover the fixed keys. This is only a reservation, so longer output still
  // grows the string.
  b.reserve(64 + code.size() + message.size() + request_id.size());
  b += R"({"error":{"type":)";
  common::append_json_string(b, type);
  b += R"(,"code":)";
  common::append_json_string(b, code);
  b += R"(,"message":)";
  common::append_json_string(b, message);
  // The "param" key appears only when a param is set, and is otherwise absent rather than null.
  // For example:
  // {"error":{"type":"routing_error","code":…,"message":…,"param":"knowledge_space_id","request_id":…}}.
  if (param) {
    b += R"(,"param":)";
    common::append_json_string(b, *param);
  }
  b += R"(,"request_id":)";
  common::append_json_string(b, request_id);
  b += "}}";
  return out;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Control bytes other than tab are refused, and so is DEL; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

PlainResponse api_error_response(ApiError error, std::string request_id) {
  PlainResponse out = write_error_body(wire_string(error.error_type), error.code, error.message,
                                       error.param, request_id);
  out.status = error.status;
  // A request id holding such a byte still appears in the body but gets no x-request-id header, so
  // the header block never carries a control character.
  if (is_valid_header_value(request_id)) out.headers.emplace_back("x-request-id", request_id);
  if (error.retry_after) {
    char buf[24];
    // Twenty-four bytes hold the up to 20 digits of a 64-bit count, so to_chars does not run out
    // of room; 30 seconds gives "retry-after: 30".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *error.retry_after);
    out.headers.emplace_back("retry-after", std::string(buf, end));
  }
  return out;
}

}  // namespace kestro::api
