// The chat route's one mapping of pipeline refusals to answers, and the replay body.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/chat/chat_routes.hpp"

namespace kestro::api {
namespace chat_errors_test {
namespace {

using Kind = app::ChatError::Kind;
using Check = app::GuardrailCheck;

// Each refusal the pipeline can give, whether a plain kind or a blocked guardrail check, has one
// expected status, type, code, message, param and Retry-After.
TEST(ChatErrorToApiError, GivesEachRefusalItsStatusTypeCodeAndText) {
  struct Case {
    app::ChatError error;
    std::uint16_t status;
    std::string_view type;
    std::string_view code;
    std::string message;
    std::optional<std::string> param;
    // Only in_progress sets Retry-After, and it carries the seconds given, here 87.
    std::optional<std::uint64_t> retry_after = std::nullopt;
  };
  using E = app::ChatError;
  // Blocked input checks answer 403 and blocked output checks answer 422. PiiOutput and
  // ContentSafetyOutput share one code and message. The scope-denied message is taken from
  // ApiError::scope_denied, so the table follows it.
  const std::vector<Case> cases = {
      {E::of(Kind::ScopeDenied), 403, "authorization_error", "SCOPE_DENIED",
       ApiError::scope_denied().message, std::nullopt},
      {E::of(Kind::IdempotencyKeyMissing), 400, "validation_error", "INVALID_FIELD",
       "Header Idempotency-Key requerido para chat completions.", "Idempotency-Key"},
      {E::of(Kind::IdempotencyKeyInvalid), 400, "validation_error", "INVALID_FIELD",
       "Header Idempotency-Key inválido.", "Idempotency-Key"},
      {E::of(Kind::EndUserIdInvalid), 400, "validation_error", "INVALID_FIELD",
       "Header X-End-User-Id inválido.", "X-End-User-Id"},
      {E::of(Kind::ModeUnavailable), 422, "routing_error", "MODE_UNAVAILABLE",
       "La API key no permite el modo solicitado.", std::nullopt},
      {E::of(Kind::TierInvalid), 400, "validation_error", "INVALID_FIELD", "Tier inválido.",
       "tier"},
      {E::of(Kind::MaxCostInvalid), 400, "validation_error", "INVALID_FIELD",
       "max_cost_usd debe ser un número finito mayor o igual a cero.", "max_cost_usd"},
      {E::of(Kind::KnowledgeSpaceMalformed), 400, "validation_error", "INVALID_FIELD",
       "knowledge_space_id no tiene el formato esperado (ks_<26 base32>).",
       "knowledge_space_id"},
      {E::of(Kind::KnowledgeSpaceNotAllowed), 403, "routing_error",
       "KNOWLEDGE_SPACE_NOT_ALLOWED",
       "El knowledge_space_id solicitado no está autorizado para esta API key.",
       "knowledge_space_id"},
      {E::blocked(Check::PiiInput), 403, "policy_violation_error", "PII_POLICY_BLOCKED",
       "La política PII bloqueó la solicitud.", std::nullopt},
      {E::blocked(Check::PiiOutput), 422, "policy_violation_error", "OUTPUT_POLICY_BLOCKED",
       "La política LLM bloqueó la salida del modelo.", std::nullopt},
      {E::blocked(Check::PromptInjectionInput), 403, "policy_violation_error",
       "PROMPT_INJECTION_BLOCKED", "La política de prompt injection bloqueó la solicitud.",
       std::nullopt},
      {E::blocked(Check::ContentSafetyInput), 403, "policy_violation_error",
       "CONTENT_POLICY_BLOCKED", "La política de contenido bloqueó la solicitud.", std::nullopt},
      {E::blocked(Check::ContentSafetyOutput), 422, "policy_violation_error",
       "OUTPUT_POLICY_BLOCKED", "La política LLM bloqueó la salida del modelo.", std::nullopt},
      {E::blocked(Check::DataExfiltrationRag), 403, "policy_violation_error",
       "RAG_EXFILTRATION_BLOCKED", "La política RAG bloqueó un fragmento recuperado.",
       std::nullopt},
      {E::of(Kind::IdempotencyConflict), 409, "validation_error", "IDEMPOTENCY_CONFLICT",
       "La misma Idempotency-Key ya fue usada con otro payload.", std::nullopt},
      {E::in_progress(87), 429, "rate_limit_error", "RATE_LIMITED",
       "Demasiadas solicitudes. Reintentá más tarde.", std::nullopt, 87},
      {E::of(Kind::IdempotencyUnavailable), 503, "service_unavailable_error",
       "SERVICE_UNAVAILABLE", "Servicio temporalmente no disponible.", std::nullopt},
      {E::of(Kind::NotServed), 500, "internal_error", "INTERNAL_ERROR",
       "Operación no disponible en esta revisión del servidor.", std::nullopt},
  };
  for (const Case& c : cases) {
    // Several cases share a code such as INVALID_FIELD, so the trace alone may not tell which case
    // failed.
    SCOPED_TRACE(c.code);
    const ApiError e = chat_error_to_api_error(c.error);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(wire_string(e.error_type), c.type);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.param, c.param);
    EXPECT_EQ(e.retry_after, c.retry_after);
  }
}

// A replay always answers 202, here for an original status of 403. Its body holds idempotency,
// with its keys in alphabetical order, and then request_id.
TEST(IdempotencyReplayResponse, Writes202WithMembersInOrder) {
  const PlainResponse stored = idempotency_replay_response("req-0", 403, "req-1");
  EXPECT_EQ(stored.status, 202);
  EXPECT_EQ(stored.content_type, "application/json");
  EXPECT_EQ(stored.body,
            R"({"idempotency":{"original_http_status":403,"original_request_id":"req-0",)"
            R"("replay_available":false,"status":"completed"},"request_id":"req-1"})");
  // A missing original request id is written as null, and a quote in the request id is escaped.
  EXPECT_EQ(idempotency_replay_response(std::nullopt, 200, "r\"2").body,
            R"({"idempotency":{"original_http_status":200,"original_request_id":null,)"
            R"("replay_available":false,"status":"completed"},"request_id":"r\"2"})");
}

}  // namespace
}  // namespace chat_errors_test
}  // namespace kestro::api
