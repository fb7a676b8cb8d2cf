#pragma once

// Appending a message to a conversation: the conversation routes and the chat pipeline both
// come through here, so every stored message passes the same content checks and is sealed the
// same way.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/conversation_message_repo.hpp"
#include "application/ports/conversation_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/usecases/conversations/conversation_error.hpp"
#include "application/usecases/conversations/message_envelope.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

inline constexpr std::size_t kMaxStoredMessageBytes = 65'536;

struct ConversationDeps {
  std::shared_ptr<ConversationRepo> conversations;
  std::shared_ptr<ConversationMessageRepo> messages;
  std::shared_ptr<const SecretProvider> secrets;
};

struct AppendMessageCommand {
  domain::OrgId organization_id;
  std::string principal;  // who appends; must have created the conversation
  domain::ConversationId conversation_id;
  std::string content;  // UTF-8
  std::optional<std::string> request_id{};
  std::optional<domain::ModelId> model_id{};
  std::optional<std::int32_t> tokens_input{};
  std::optional<std::int32_t> tokens_output{};
  bool is_partial = false;
  domain::MessageRole role = domain::MessageRole::User;
};

// Checks the content, the conversation (the caller's organization, its creator, active), seals
// the content and stores it; answers the stored message opened again from what was stored.
Awaitable<std::expected<DecryptedMessage, ConversationError>> append_conversation_message(
    const ConversationDeps& deps, AppendMessageCommand command);

}  // namespace kestro::app
