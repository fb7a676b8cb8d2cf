#pragma once

// What goes to the provider and the call itself: the provider's request built from the screened
// body, the conversation the request continues (the key's own active one), the breaker's
// admission and the plain call with its outcome reported to the breaker.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/ports/circuit_breaker.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/chat/chat_routing.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "application/usecases/conversations/conversation_turn.hpp"
#include "domain/conversation.hpp"

namespace kestro::app {

// The provider's request for `model`, or what the gateway does not forward (metadata, no
// messages, content parts, a blank message).
std::expected<ProviderChatRequest, ChatStageError> build_provider_chat_request(
    const ChatRequestBody& body, const std::string& model);

// The conversation the request names, when it names one: the key's own active one of its
// organization, or the refusal. Without a conversation store nothing can be found.
Awaitable<std::expected<std::optional<domain::Conversation>, ChatStageError>>
find_chat_conversation(const ConversationDeps& deps, const ChatRequestContext& ctx);

// The turn's user message: the last user message sent upstream, after input redaction.
std::optional<std::string> chat_user_turn(const ProviderChatRequest& request);

// The breaker's admission (ProviderFailed with the CircuitOpen error when refused).
std::expected<CircuitAdmission, ChatStageError> admit_provider_call(CircuitBreaker& breaker,
                                                                    const ChatRoute& route);

// The plain call, its outcome reported through `admission`.
Awaitable<ChatCompletionProvider::CompleteResult> call_provider_plain(
    CircuitBreaker& breaker, CircuitAdmission admission, std::shared_ptr<ChatCompletionProvider> client,
    ProviderChatRequest request);

}  // namespace kestro::app
