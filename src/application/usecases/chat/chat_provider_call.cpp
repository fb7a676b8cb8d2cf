/*
 * Turns a screened chat body into the provider's request and runs the call around it.
 * build_provider_chat_request rejects what is not forwarded. find_chat_conversation maps the
 * conversation lookup's failures onto chat refusals. chat_user_turn picks the turn's user text
 * from the built request. A call goes through admit_provider_call first; its CircuitAdmission is
 * then handed by value to call_provider_plain, which reports the call's outcome to the same
 * breaker.
 */
#include "application/usecases/chat/chat_provider_call.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/unicode.hpp"

namespace kestro::app {
namespace chat_provider_call_local {
namespace {

using Kind = ChatStageError::Kind;

// Maps each of the four lookup failures one to one onto its own chat refusal kind.
Kind conversation_refusal(ConversationLookupError::Kind kind) {
  switch (kind) {
    case ConversationLookupError::Kind::NotFound: return Kind::ConversationNotFound;
    case ConversationLookupError::Kind::Forbidden: return Kind::ConversationForbidden;
    case ConversationLookupError::Kind::Archived: return Kind::ConversationArchived;
    case ConversationLookupError::Kind::Backend: return Kind::ConversationLookupFailed;
  }
  std::unreachable();
}

}  // namespace
}  // namespace chat_provider_call_local

std::expected<ProviderChatRequest, ChatStageError> build_provider_chat_request(
    const ChatRequestBody& body, const std::string& model) {
  using Kind = ChatStageError::Kind;
  // The checks run in a fixed order: metadata, then an empty list, then each message in turn,
  // stopping at the first message that fails.
  if (body.metadata) return std::unexpected(ChatStageError::of(Kind::MetadataUnsupported));
  if (body.messages.empty()) return std::unexpected(ChatStageError::of(Kind::MessagesEmpty));
  ProviderChatRequest request;
  request.model = model;
  for (std::size_t i = 0; i < body.messages.size(); ++i) {
    const auto* text = std::get_if<std::string>(&body.messages[i].content);
    // A message holding content parts is refused before its text is looked at, so a parts message
    // never yields MessageContentEmpty.
    if (!text) return std::unexpected(ChatStageError::of(Kind::PartsUnsupported));
    if (common::trim_white_space(*text).empty()) {
      ChatStageError e = ChatStageError::of(Kind::MessageContentEmpty);
      // number carries the zero-based index of the blank message: with messages "hi", "  ", "ok"
      // the refusal has number 1.
      e.number = static_cast<std::uint32_t>(i);
      return std::unexpected(std::move(e));
    }
    request.messages.push_back(ChatMessage{body.messages[i].role, *text});
  }
  return request;
}

Awaitable<std::expected<std::optional<domain::Conversation>, ChatStageError>>
find_chat_conversation(const ConversationDeps& deps, const ChatRequestContext& ctx) {
  const auto& named = ctx.body.conversation_id;
  // An id that is absent or only white space means the request continues no conversation; it is
  // not a refusal.
  if (!named || common::trim_white_space(*named).empty()) {
    co_return std::optional<domain::Conversation>{};
  }
  // Starts as NotFound, so that without both a conversation store and a message store the request
  // is refused as ConversationNotFound.
  std::expected<std::optional<domain::Conversation>, ConversationLookupError> found =
      std::unexpected(ConversationLookupError{ConversationLookupError::Kind::NotFound, {}});
  if (deps.conversations && deps.messages) {
    // The key id's text is passed to the lookup as the principal.
    const std::string principal = ctx.caller.key_id.str();
    const std::optional<std::string_view> conversation_id(*named);
    found = co_await resolve_conversation(deps, ctx.caller.organization_id, principal,
                                          conversation_id);
  }
  if (!found) {
    ChatStageError refusal =
        ChatStageError::of(chat_provider_call_local::conversation_refusal(found.error().kind));
    refusal.reason = std::move(found.error().reason);
    co_return std::unexpected(std::move(refusal));
  }
  co_return std::move(*found);
}

// Scans every message and keeps the last user one. With user, assistant, user, the second user
// message is returned; nullopt when no message has the User role.
std::optional<std::string> chat_user_turn(const ProviderChatRequest& request) {
  std::optional<std::string> user_turn;
  for (const ChatMessage& message : request.messages) {
    if (message.role == domain::MessageRole::User) user_turn = message.content;
  }
  return user_turn;
}

std::expected<CircuitAdmission, ChatStageError> admit_provider_call(CircuitBreaker& breaker,
                                                                    const ChatRoute& route) {
  auto admission = breaker.acquire(route.breaker_key);
  if (!admission) {
    ChatStageError e = ChatStageError::of(ChatStageError::Kind::ProviderFailed);
    e.provider_error = admission.error();
    return std::unexpected(std::move(e));
  }
  return std::move(*admission);
}

Awaitable<ChatCompletionProvider::CompleteResult> call_provider_plain(
    CircuitBreaker& breaker, CircuitAdmission admission,
    std::shared_ptr<ChatCompletionProvider> client, ProviderChatRequest request) {
  // The admission is moved into exactly one of the two reports below, so each admitted call
  // reports once. A failed answer passes its retryable flag to the breaker, and the answer itself
  // is returned unchanged.
  auto answer = co_await client->complete(std::move(request), new_cancel_flag());
  if (answer) {
    breaker.record_success(std::move(admission));
  } else {
    breaker.record_failure(std::move(admission), answer.error().retryable);
  }
  co_return answer;
}

}  // namespace kestro::app
