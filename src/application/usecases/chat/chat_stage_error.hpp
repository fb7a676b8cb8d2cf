#pragma once

// Why a chat request ended in the stages after the idempotency claim (routing, money, rate
// limit, provider request, provider call, output screening, bookkeeping). The HTTP side maps each
// kind to its answer; the log event that goes with a refusal is emitted by log_stage_error, and
// only once the request has reached the stage (a replay never logs a routing failure).

#include <cstdint>
#include <optional>
#include <string>

#include "application/ports/provider_error.hpp"

namespace kestro::app {

struct ChatStageError {
  enum class Kind : std::uint8_t {
    // Routing.
    TierNotAllowed,        // the requested tier is above the key's limit
    KeyMaxTierInvalid,     // the key's stored max_tier is no tier word (field: detail)
    NoRouteAvailable,      // no candidate model
    ProviderGone,          // the chosen provider vanished between listing and reading
    CredentialUnreadable,  // the credential's envelope could not be opened
    CredentialNotUtf8,
    RoutingBackend,
    // Money.
    FinancialCapRequired,
    InstanceCapExceeded,
    TierBudgetExceeded,
    BudgetExceeded,
    FinancialBackend,
    // Rate limit.
    RateLimited,  // number: seconds until the window ends
    RateLimitBackend,
    // Provider request.
    MetadataUnsupported,
    MessagesEmpty,
    PartsUnsupported,
    MessageContentEmpty,  // number: the message's position
    ConversationNotFound,
    ConversationForbidden,
    ConversationArchived,
    ConversationLookupFailed,  // reason: the store's text
    RetrievalUnavailable,
    RetrievalFailed,        // number: the RagError
    RetrievalQueryMissing,  // no user message with content to retrieve for
    RetrievalBlocked,       // the retrieved context failed its screen
    // Provider call.
    ProviderFailed,  // provider_error set
    // Output screening.
    OutputBlocked,
    // Bookkeeping.
    UsageAccountingFailed,
    MaxCostExceeded,
    IdempotencyUnavailable,
  };

  Kind kind = Kind::RoutingBackend;
  std::string reason{};  // for the log only: a repository's or cipher's text
  std::string detail{};  // KeyMaxTierInvalid: the stored text; credential errors: provider id
  std::string credential_id{};
  std::uint32_t number = 0;
  std::optional<ProviderError> provider_error{};

  static ChatStageError of(Kind kind) { return ChatStageError{kind}; }
  static ChatStageError backend(Kind kind, std::string reason) {
    ChatStageError e{kind};
    e.reason = std::move(reason);
    return e;
  }

  friend bool operator==(const ChatStageError&, const ChatStageError&) = default;
};

// The ERROR or WARN event of the refusal, for the kinds that have one; nothing for the others.
void log_stage_error(const ChatStageError& error);

}  // namespace kestro::app
