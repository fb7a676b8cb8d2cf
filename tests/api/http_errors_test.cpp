/*
 * Checks the JSON error answers the API sends. Each ApiError constructor is passed through
 * api_error_response with a request id, and the resulting PlainResponse must match the expected
 * status, content type, exact body and header list. Other tests cover how provider error kinds
 * become ApiErrors without the provider's own text, the wire word for each ApiErrorType by
 * enumerator position, how a request id unfit for a header is dropped from the headers but kept in
 * the body, and the lower-level write_error_body, which leaves the status to its caller.
 */
#include "api/http_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::api {
namespace http_errors_test {
namespace {

using Headers = HeaderList;

// One expected answer. The body is compared as an exact string, so its member order matters: type,
// code, message, then param only when the error has one, then request_id.
struct Case {
  std::string name;
  ApiError error;
  std::uint16_t status;
  std::string body;
  Headers headers;
};

// Every row expects "req-1" because that is the id the test passes in. Only invalid_field,
// invalid_field_owned and knowledge_space_not_allowed add a param. Only rate_limited adds
// retry-after, and it does so even for 0, after x-request-id. InvalidFieldOwned shows that quotes
// in an owned message come out escaped in the body.
const std::vector<Case> kConstructorCases = {
    {"Internal", ApiError::internal(), 500,
     R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"InvalidField", ApiError::invalid_field("name", "name es obligatorio."), 400,
     R"({"error":{"type":"validation_error","code":"INVALID_FIELD","message":"name es obligatorio.","param":"name","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"InvalidFieldOwned", ApiError::invalid_field_owned("limit", std::string("límite \"malo\"")),
     400,
     R"({"error":{"type":"validation_error","code":"INVALID_FIELD","message":"límite \"malo\"","param":"limit","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"FeedbackCommentTooLong", ApiError::feedback_comment_too_long(), 400,
     R"({"error":{"type":"validation_error","code":"FEEDBACK_INVALID","message":"comment excede 500 caracteres.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"IdempotencyConflictIsValidationType", ApiError::idempotency_conflict(), 409,
     R"({"error":{"type":"validation_error","code":"IDEMPOTENCY_CONFLICT","message":"La misma Idempotency-Key ya fue usada con otro payload.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"KnowledgeSpaceNotAllowedIsRoutingType", ApiError::knowledge_space_not_allowed(), 403,
     R"({"error":{"type":"routing_error","code":"KNOWLEDGE_SPACE_NOT_ALLOWED","message":"El knowledge_space_id solicitado no está autorizado para esta API key.","param":"knowledge_space_id","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"ModeUnavailable", ApiError::mode_unavailable(ApiError::kModeNotAllowed), 422,
     R"({"error":{"type":"routing_error","code":"MODE_UNAVAILABLE","message":"La API key no permite el modo solicitado.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"TierUnavailable", ApiError::mode_unavailable(ApiError::kTierNotAllowed), 422,
     R"({"error":{"type":"routing_error","code":"MODE_UNAVAILABLE","message":"La API key no permite el tier solicitado.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"RateLimitedSendsRetryAfter", ApiError::rate_limited(7), 429,
     R"({"error":{"type":"rate_limit_error","code":"RATE_LIMITED","message":"Demasiadas solicitudes. Reintentá más tarde.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}, {"retry-after", "7"}}},
    {"RateLimitedZeroStillSendsRetryAfter", ApiError::rate_limited(0), 429,
     R"({"error":{"type":"rate_limit_error","code":"RATE_LIMITED","message":"Demasiadas solicitudes. Reintentá más tarde.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}, {"retry-after", "0"}}},
    {"ServiceUnavailable", ApiError::service_unavailable(), 503,
     R"({"error":{"type":"service_unavailable_error","code":"SERVICE_UNAVAILABLE","message":"Servicio temporalmente no disponible.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"IpDenied", ApiError::ip_denied(), 403,
     R"({"error":{"type":"authorization_error","code":"IP_DENIED","message":"Origen de red no permitido.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"ScopeDenied", ApiError::scope_denied(), 403,
     R"({"error":{"type":"authorization_error","code":"SCOPE_DENIED","message":"Permisos insuficientes para esta operación.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"JsonInvalidBody", json_rejection_error(JsonRejection::InvalidBody), 400,
     R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Body JSON inválido o no coincide con el esquema.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"JsonMissingContentType", json_rejection_error(JsonRejection::MissingContentType), 400,
     R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Content-Type debe ser application/json.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
    {"JsonBodyNotRead", json_rejection_error(JsonRejection::BodyNotRead), 413,
     R"({"error":{"type":"validation_error","code":"PAYLOAD_TOO_LARGE","message":"Payload excede el límite permitido.","request_id":"req-1"}})",
     {{"x-request-id", "req-1"}}},
};

// Runs once per row of the constructor table, and each instance is named after its Case::name.
class ApiErrorResponse : public testing::TestWithParam<Case> {};

TEST_P(ApiErrorResponse, WritesExactBodyStatusAndHeaders) {
  const Case& c = GetParam();
  // The id "req-1" has to appear both in the body's request_id and in the x-request-id header of
  // every row.
  PlainResponse r = api_error_response(c.error, "req-1");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, c.body);
  EXPECT_EQ(r.headers, c.headers);
}

INSTANTIATE_TEST_SUITE_P(Constructors, ApiErrorResponse, testing::ValuesIn(kConstructorCases),
                         [](const auto& info) { return info.param.name; });

using Kind = app::ProviderErrorKind;

struct ProviderCase {
  Kind kind;
  std::uint16_t status;
  ApiErrorType type;
  std::string code;
  std::string message;
};

// Each kind maps to a fixed status, type, code and message. InvalidResponse answers like
// BadRequest, and Cancelled like StreamInterrupted. ModelUnavailable is the only kind typed as
// Routing.
TEST(ProviderErrorToApiError, MapsEveryKindAndDropsProviderMessage) {
  const std::vector<ProviderCase> cases = {
      {Kind::AuthFailed, 502, ApiErrorType::Provider, "PROVIDER_AUTH_FAILED",
       "El proveedor rechazó la credencial configurada."},
      {Kind::RateLimited, 502, ApiErrorType::Provider, "PROVIDER_RATE_LIMITED",
       "El proveedor limitó la solicitud."},
      {Kind::Timeout, 504, ApiErrorType::Provider, "PROVIDER_TIMEOUT",
       "El proveedor no respondió dentro del tiempo esperado."},
      {Kind::Unavailable, 503, ApiErrorType::Provider, "PROVIDER_UNAVAILABLE",
       "El proveedor no está disponible."},
      {Kind::CircuitOpen, 503, ApiErrorType::Provider, "PROVIDER_CIRCUIT_OPEN",
       "El circuito del proveedor está abierto."},
      {Kind::BadRequest, 502, ApiErrorType::Provider, "PROVIDER_BAD_REQUEST",
       "El proveedor rechazó la solicitud."},
      {Kind::ModelUnavailable, 503, ApiErrorType::Routing, "MODEL_UNAVAILABLE",
       "El modelo no está disponible."},
      {Kind::StreamInterrupted, 502, ApiErrorType::Provider, "STREAM_INTERRUPTED",
       "La respuesta del proveedor fue interrumpida."},
      {Kind::InvalidResponse, 502, ApiErrorType::Provider, "PROVIDER_BAD_REQUEST",
       "El proveedor rechazó la solicitud."},
      {Kind::Cancelled, 502, ApiErrorType::Provider, "STREAM_INTERRUPTED",
       "La respuesta del proveedor fue interrumpida."},
  };
  for (const auto& c : cases) {
    // The kind is traced as its integer, so a failure shows which row it came from.
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The provider message contains "upstream", so the search at 421 would find it if any of that
    // text reached the body.
    ApiError e = provider_error_to_api_error({"upstream said: secret-ish detail", true, c.kind});
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error_type, c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // With no param and no retry-after on these errors, the only header left is x-request-id,
    // which is checked at 422.
    EXPECT_FALSE(e.param);
    EXPECT_FALSE(e.retry_after);
    PlainResponse r = api_error_response(e, "r");
    EXPECT_EQ(r.body.find("upstream"), std::string::npos);
    EXPECT_EQ(r.headers, (Headers{{"x-request-id", "r"}}));
  }
}

// Each index is cast straight to the enum. The list must therefore follow enumerator order from
// zero, and inserting an enumerator shifts every later check.
TEST(ApiErrorType, WireStringsInOrder) {
  const std::vector<std::string> words = {
      "validation_error", "authentication_error", "authorization_error",
      "policy_violation_error", "rate_limit_error", "provider_error", "routing_error",
      "budget_error", "service_unavailable_error", "not_found_error", "conflict_error",
      "internal_error"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(wire_string(static_cast<ApiErrorType>(i)), words[i]);
  }
}

// A tab, non-ASCII UTF-8 and the empty string are kept as header values. A newline, DEL or NUL
// drops only the x-request-id header. retry-after is still sent, and the body still carries
// request_id in every case.
TEST(ApiErrorResponseRequestId, InvalidHeaderValueDropsOnlyTheHeader) {
  const std::vector<std::pair<std::string, bool>> ids = {
      {"abc\tdef", true},    {"ñandú", true}, {"abc\ndef", false},
      {"abc\x7f", false},    {std::string("a\0b", 3), false}, {"", true},
  };
  for (const auto& [id, header_sent] : ids) {
    SCOPED_TRACE(id);
    PlainResponse r = api_error_response(ApiError::rate_limited(3), id);
    Headers expected;
    // When the id is kept, x-request-id comes before retry-after, matching the order the response
    // builds.
    if (header_sent) expected.emplace_back("x-request-id", id);
    expected.emplace_back("retry-after", "3");
    EXPECT_EQ(r.headers, expected);
    EXPECT_NE(r.body.find(R"("request_id":)"), std::string::npos);
  }
}

// The newline in this id drops the header, while the body keeps the id with the newline and quote
// JSON-escaped. internal sends no retry-after, so no headers remain at all.
TEST(ApiErrorResponseRequestId, BodyEscapesTheId) {
  PlainResponse r = api_error_response(ApiError::internal(), "a\nb\"c");
  EXPECT_EQ(r.body,
            R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":"a\nb\"c"}})");
  EXPECT_TRUE(r.headers.empty());
}

// write_error_body takes the type and code as plain strings. It returns status 200 and no headers,
// not even x-request-id, so setting the status and headers is left to the caller.
TEST(WriteErrorBody, Status200NoHeadersCallerChoosesStatus) {
  PlainResponse r = write_error_body("not_found_error", "RESOURCE_NOT_FOUND", "No encontrado.",
                                     std::string("id"), "x");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body,
            R"({"error":{"type":"not_found_error","code":"RESOURCE_NOT_FOUND","message":"No encontrado.","param":"id","request_id":"x"}})");
}

}  // namespace
}  // namespace http_errors_test
}  // namespace kestro::api
