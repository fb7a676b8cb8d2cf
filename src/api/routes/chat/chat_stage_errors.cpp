/*
 * Maps chat pipeline stage failures and RAG retrieval failures to API errors with status, type,
 * code, message and, for some, the offending field. chat_stage_error_to_api_error handles each
 * stage kind. It sends retrieval failures to rag_error_to_api_error, guardrail blocks to
 * guardrail_block_error, and provider failures to provider_error_to_api_error. chat_routes uses it
 * both for error answers and, through deps.log_code, for the codes it logs.
 */
#include "api/routes/chat/chat_stage_errors.hpp"

#include <string>
#include <utility>

#include "api/dto/gateway_responses.hpp"
#include "api/routes/chat/chat_routes.hpp"

namespace kestro::api {
namespace chat_stage_errors_local {
namespace {

// Several kinds share a code; for example, NO_ROUTE_AVAILABLE covers both NoRouteAvailable and
// ProviderGone with an empty reason.
constexpr std::string_view kConfigurationError = "CONFIGURATION_ERROR";
constexpr std::string_view kNoRouteAvailable = "NO_ROUTE_AVAILABLE";
constexpr std::string_view kFinancialCapRequired = "FINANCIAL_CAP_REQUIRED";
constexpr std::string_view kInstanceCapExceeded = "INSTANCE_CAP_EXCEEDED";
constexpr std::string_view kTierBudgetExceeded = "TIER_BUDGET_EXCEEDED";
constexpr std::string_view kBudgetExceeded = "BUDGET_EXCEEDED";
constexpr std::string_view kUnsupportedModality = "UNSUPPORTED_MODALITY";
constexpr std::string_view kConversationNotFound = "CONVERSATION_NOT_FOUND";
constexpr std::string_view kKnowledgeSpaceUnavailable = "KNOWLEDGE_SPACE_UNAVAILABLE";

// `param` names the offending field when one applies; the last ApiError field is always left unset
// here.
ApiError make(std::uint16_t status, ApiErrorType type, std::string_view code, std::string message,
              std::optional<std::string> param = std::nullopt) {
  return ApiError{status, type, code, std::move(message), std::move(param), std::nullopt};
}

}  // namespace
}  // namespace chat_stage_errors_local

// Space and embedding-model outages share one message, and unsearchable spaces share another with
// vector-backend outages. Both answer 503 Routing with param knowledge_space_id. An empty query is
// a validation error on messages, and an embedding provider failure is 502.
ApiError rag_error_to_api_error(app::RagError error) {
  using E = app::RagError;
  constexpr auto kUnavailable = ApiErrorType::ServiceUnavailable;
  const auto space = [](std::string_view message) {
    return chat_stage_errors_local::make(503, ApiErrorType::Routing,
                                         chat_stage_errors_local::kKnowledgeSpaceUnavailable,
                                         std::string(message), "knowledge_space_id");
  };
  switch (error) {
    case E::NotAllowed:
      return ApiError::knowledge_space_not_allowed();
    case E::SpaceUnavailable:
    case E::EmbeddingModelUnavailable:
      return space("Knowledge Space no disponible para retrieval.");
    case E::SpaceNotSearchable:
    case E::VectorBackendUnavailable:
      return space("Backend vectorial no disponible.");
    case E::EmptyQuery:
      return ApiError::invalid_field("messages", "El contenido a embeber no puede estar vacío.");
    case E::EmbeddingFailed:
      return chat_stage_errors_local::make(502, ApiErrorType::Provider, "EMBEDDING_FAILED",
                                           "El provider de embeddings falló.");
    case E::VectorSearchRejected:
      return chat_stage_errors_local::make(503, kUnavailable, "VECTOR_INDEX_FAILED",
                                           "Backend vectorial rechazó la búsqueda.");
    case E::StoreUnavailable:
      return ApiError::service_unavailable();
  }
  std::unreachable();
}

// Statuses follow the failure: 403 for budget and permission blocks, 422 for routing and content
// it cannot serve, 404 for a missing conversation, and 503 for backend and configuration failures.
ApiError chat_stage_error_to_api_error(const app::ChatStageError& e) {
  using Kind = app::ChatStageError::Kind;
  constexpr auto kUnavailable = ApiErrorType::ServiceUnavailable;
  constexpr auto kRouting = ApiErrorType::Routing;
  constexpr auto kBudget = ApiErrorType::Budget;
  constexpr auto kValidation = ApiErrorType::Validation;
  switch (e.kind) {
    case Kind::TierNotAllowed:
      return ApiError::mode_unavailable(ApiError::kTierNotAllowed);
    case Kind::KeyMaxTierInvalid:
      return chat_stage_errors_local::make(503, kUnavailable,
                                           chat_stage_errors_local::kConfigurationError,
                                           "API key con max_tier inválido.");
    case Kind::NoRouteAvailable:
      return chat_stage_errors_local::make(
          422, kRouting, chat_stage_errors_local::kNoRouteAvailable,
          "No hay modelo activo con provider y credencial BYOK válidos.");
    case Kind::ProviderGone:
      // A non-empty reason turns a vanished provider into a plain 503; with an empty reason it is
      // 422 NO_ROUTE_AVAILABLE.
      if (!e.reason.empty()) return ApiError::service_unavailable();
      return chat_stage_errors_local::make(422, kRouting,
                                           chat_stage_errors_local::kNoRouteAvailable,
                                           "Provider seleccionado no disponible.");
    case Kind::CredentialUnreadable:
      return chat_stage_errors_local::make(503, kUnavailable,
                                           chat_stage_errors_local::kConfigurationError,
                                           "No se pudo abrir la credencial BYOK configurada.");
    case Kind::CredentialNotUtf8:
      return chat_stage_errors_local::make(503, kUnavailable,
                                           chat_stage_errors_local::kConfigurationError,
                                           "Credencial BYOK inválida.");
    // Backend failures of routing, finance, rate limiting and idempotency all collapse into the
    // generic 503, without naming the backend.
    case Kind::RoutingBackend:
    case Kind::FinancialBackend:
    case Kind::RateLimitBackend:
    case Kind::IdempotencyUnavailable:
      return ApiError::service_unavailable();
    case Kind::FinancialCapRequired:
      return chat_stage_errors_local::make(
          403, kBudget, chat_stage_errors_local::kFinancialCapRequired,
          "La organización requiere un instance financial cap activo para usar modelos "
          "cloud.");
    case Kind::InstanceCapExceeded:
      return chat_stage_errors_local::make(403, kBudget,
                                           chat_stage_errors_local::kInstanceCapExceeded,
                                           "El instance financial cap bloquea la solicitud.");
    case Kind::TierBudgetExceeded:
      return chat_stage_errors_local::make(403, kBudget,
                                           chat_stage_errors_local::kTierBudgetExceeded,
                                           "Un presupuesto de tier bloquea la solicitud.");
    case Kind::BudgetExceeded:
      return chat_stage_errors_local::make(403, kBudget, chat_stage_errors_local::kBudgetExceeded,
                                           "Un presupuesto operativo bloquea la solicitud.");
    case Kind::RateLimited:
      // Here e.number holds the retry-after seconds; other kinds reuse the same field for other
      // values.
      return ApiError::rate_limited(e.number);
    case Kind::MetadataUnsupported:
      return ApiError::invalid_field("metadata",
                                     "Campo no soportado en este slice non-streaming mínimo.");
    case Kind::MessagesEmpty:
      return ApiError::invalid_field("messages", "La solicitud debe incluir al menos un mensaje.");
    case Kind::PartsUnsupported:
      return chat_stage_errors_local::make(422, kValidation,
                                           chat_stage_errors_local::kUnsupportedModality,
                                           "Sólo se soporta contenido textual en este slice.");
    case Kind::MessageContentEmpty:
      // e.number holds the message index; for example, number 2 gives the param
      // "messages.2.content".
      return ApiError::invalid_field_owned("messages." + std::to_string(e.number) + ".content",
                                           "El contenido del mensaje no puede estar vacío.");
    case Kind::ConversationNotFound:
      return chat_stage_errors_local::make(404, ApiErrorType::NotFound,
                                           chat_stage_errors_local::kConversationNotFound,
                                           "Conversación no encontrada.");
    case Kind::ConversationForbidden:
      return chat_stage_errors_local::make(403, ApiErrorType::Authorization,
                                           "CONVERSATION_FORBIDDEN",
                                           "Sin permiso sobre la conversación.");
    case Kind::ConversationArchived:
      return chat_stage_errors_local::make(422, ApiErrorType::Validation, "CONVERSATION_ARCHIVED",
                                           "La conversación está archivada.");
    case Kind::ConversationLookupFailed:
      return ApiError::service_unavailable();
    case Kind::RetrievalUnavailable:
      return chat_stage_errors_local::make(
          503, kRouting, chat_stage_errors_local::kKnowledgeSpaceUnavailable,
          "El runtime RAG no está disponible para esta instancia.", "knowledge_space_id");
    case Kind::RetrievalFailed:
      // e.number must hold a valid RagError value for this cast; a value outside the enum reaches
      // std::unreachable in rag_error_to_api_error.
      return rag_error_to_api_error(static_cast<app::RagError>(e.number));
    case Kind::RetrievalQueryMissing:
      return ApiError::invalid_field("messages",
                                     "Se requiere al menos un mensaje user con contenido para usar RAG.");
    case Kind::RetrievalBlocked:
      // Answers like the DataExfiltrationRag guardrail: 403 RAG_EXFILTRATION_BLOCKED.
      return guardrail_block_error(app::GuardrailCheck::DataExfiltrationRag);
    case Kind::ProviderFailed:
      // Without provider error details there is nothing to translate, so the answer is a generic
      // internal error.
      if (!e.provider_error) return ApiError::internal();
      return provider_error_to_api_error(*e.provider_error);
    case Kind::OutputBlocked:
      // Answered as the PiiOutput block: 422 OUTPUT_POLICY_BLOCKED, the same code a content-safety
      // output block gives.
      return guardrail_block_error(app::GuardrailCheck::PiiOutput);
    case Kind::UsageAccountingFailed:
      return chat_stage_errors_local::make(500, ApiErrorType::Internal,
                                           codes::kUsageAccountingFailed,
                                           "No se pudo registrar el uso y costo de la request.");
    case Kind::MaxCostExceeded:
      // Names max_cost_usd as the param, so the client can tell which request field set the limit
      // that was exceeded.
      return chat_stage_errors_local::make(403, kBudget, codes::kMaxCostExceeded,
                                           "El costo real de la request excedió max_cost_usd.",
                                           "max_cost_usd");
  }
  std::unreachable();
}

}  // namespace kestro::api
