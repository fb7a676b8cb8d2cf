/*
 * Maps each ChatStageError kind to the log event of its refusal. Backend, credential, rate-limit
 * and lookup failures log an ERROR under their area's tag, carrying reason, detail or
 * credential_id as fields; the remaining kinds return without logging. Every kind is listed in the
 * switch, so adding a kind means deciding here whether it logs.
 */
#include "application/usecases/chat/chat_stage_error.hpp"

#include "logging/log.hpp"

namespace kestro::app {

void log_stage_error(const ChatStageError& e) {
  using Kind = ChatStageError::Kind;
  switch (e.kind) {
    case Kind::KeyMaxTierInvalid:
      logging::error("chat.routing", "API key tiene max_tier no canónico",
                     {{"max_tier", e.detail}});
      return;
    case Kind::RoutingBackend:
    case Kind::ProviderGone:
      // ProviderGone as built by routing (through of()) has no reason, so it never logs.
      // RoutingBackend, built through backend(), carries the repository text and does log.
      if (e.reason.empty()) return;
      logging::error("chat.provider_selection", "fallo de persistencia al seleccionar provider",
                     {{"reason", e.reason}});
      return;
    case Kind::CredentialUnreadable:
      // Identifies the provider and credential by id only; the secret bytes are never part of the
      // error.
      logging::error("chat.provider_selection", "no se pudo abrir credencial BYOK",
                     {{"provider_id", e.detail},
                      {"credential_id", e.credential_id},
                      {"reason", e.reason}});
      return;
    case Kind::CredentialNotUtf8:
      logging::error("chat.provider_selection", "credencial BYOK no es UTF-8",
                     {{"provider_id", e.detail}, {"credential_id", e.credential_id}});
      return;
    case Kind::FinancialBackend:
      logging::error("chat.financial_enforcement",
                     "falló la evaluación financiera previa a provider", {{"reason", e.reason}});
      return;
    case Kind::RateLimitBackend:
      logging::error("chat.rate_limit", "rate-limit de chat falló (fail-closed)",
                     {{"reason", e.reason}});
      return;
    case Kind::ConversationLookupFailed:
      logging::error("chat.conversation_lookup", "fallo de persistencia al resolver conversation_id",
                     {{"reason", e.reason}});
      return;
    case Kind::TierNotAllowed:
    case Kind::NoRouteAvailable:
    case Kind::FinancialCapRequired:
    case Kind::InstanceCapExceeded:
    case Kind::TierBudgetExceeded:
    case Kind::BudgetExceeded:
    case Kind::RateLimited:
    case Kind::MetadataUnsupported:
    case Kind::MessagesEmpty:
    case Kind::PartsUnsupported:
    case Kind::MessageContentEmpty:
    case Kind::ConversationNotFound:
    case Kind::ConversationForbidden:
    case Kind::ConversationArchived:
    case Kind::RetrievalUnavailable:
    case Kind::RetrievalFailed:
    case Kind::RetrievalQueryMissing:
    case Kind::RetrievalBlocked:
    case Kind::ProviderFailed:
    case Kind::OutputBlocked:
    case Kind::UsageAccountingFailed:
    case Kind::MaxCostExceeded:
    // These kinds log nothing here; their outcome is left to the HTTP mapping of each kind.
    case Kind::IdempotencyUnavailable:
      return;
  }
}

}  // namespace kestro::app
