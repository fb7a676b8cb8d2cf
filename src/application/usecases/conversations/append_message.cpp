#include "application/usecases/conversations/append_message.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/base64.hpp"

namespace kestro::app {

Awaitable<std::expected<DecryptedMessage, ConversationError>> append_conversation_message(
    const ConversationDeps& deps, AppendMessageCommand command) {
  if (command.content.empty()) {
    co_return std::unexpected(ConversationError::validation("content", "content vacío"));
  }
  if (command.content.size() > kMaxStoredMessageBytes) {
    co_return std::unexpected(
        ConversationError::validation("content", "content excede 65536 bytes"));
  }

  auto found = co_await deps.conversations->find(command.organization_id, command.conversation_id);
  if (!found) co_return std::unexpected(ConversationError::from_repository(std::move(found.error())));
  if (!*found) co_return std::unexpected(ConversationError::not_found());
  const domain::Conversation& conversation = **found;
  if (conversation.created_by_principal != command.principal) {
    co_return std::unexpected(ConversationError::forbidden());
  }
  if (conversation.status == domain::ConversationStatus::Archived) {
    co_return std::unexpected(ConversationError::archived());
  }
  if (conversation.status == domain::ConversationStatus::Deleted) {
    co_return std::unexpected(ConversationError::not_found());
  }

  auto sealed = deps.secrets->seal(SecretPurpose::ConversationMessages,
                                   SecretBytes::copy_of(std::string_view(command.content)));
  if (!sealed) co_return std::unexpected(ConversationError::crypto(sealed.error().display()));

  NewConversationMessage record{
      .conversation_id = std::move(command.conversation_id),
      .organization_id = std::move(command.organization_id),
      .crypto_purpose = std::string(secret_purpose_name(SecretPurpose::ConversationMessages)),
      .content_envelope =
          common::base64_encode(*sealed, common::Base64Variant::UrlSafeUnpadded),
      .created_by_principal = std::move(command.principal),
      .request_id = std::move(command.request_id),
      .model_id = std::move(command.model_id),
      .tokens_input = command.tokens_input,
      .tokens_output = command.tokens_output,
      .is_partial = command.is_partial,
      .role = command.role,
  };
  auto stored = co_await deps.messages->append(std::move(record));
  if (!stored) {
    co_return std::unexpected(ConversationError::from_repository(std::move(stored.error())));
  }
  co_return open_message_envelope(std::move(*stored), *deps.secrets);
}

}  // namespace kestro::app
