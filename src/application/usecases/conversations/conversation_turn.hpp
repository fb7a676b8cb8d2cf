#pragma once

// A chat completion that names a conversation: the lookup before the provider is called, and
// the turn stored after the request completed. Storing is fail-soft; the lookup is not.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"
#include "application/usecases/conversations/append_message.hpp"
#include "application/usecases/conversations/conversation_error.hpp"
#include "domain/conversation.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// Why a named conversation cannot be continued. Backend carries the store's reason, for the log.
struct ConversationLookupError {
  enum class Kind { NotFound, Forbidden, Archived, Backend };
  Kind kind = Kind::NotFound;
  std::string reason;
};

// nullopt when the request names no conversation (absent, or blank once trimmed); otherwise
// the organization's conversation, which `principal` created and which is active. A malformed
// id is not found, like an unknown one.
Awaitable<std::expected<std::optional<domain::Conversation>, ConversationLookupError>>
resolve_conversation(const ConversationDeps& deps, const domain::OrgId& organization_id,
                     std::string_view principal, std::optional<std::string_view> conversation_id);

struct ConversationTurn {
  domain::Conversation conversation;
  std::optional<std::string> user_content{};
  std::optional<std::string> assistant_content{};
  std::optional<std::uint32_t> prompt_tokens{};
  std::optional<std::uint32_t> completion_tokens{};
  std::string principal;  // the API key's id
  std::string request_id;
  std::optional<domain::ModelId> model_id{};
};

// Appends the user message, then the assistant message, each only when present; a failed
// append is logged and ends the turn. Never fails.
Awaitable<void> persist_conversation_turn(const ConversationDeps& deps, ConversationTurn turn);

// The log's reason for a failed append: never message content.
std::string conversation_persist_reason(const ConversationError& error);

}  // namespace kestro::app
