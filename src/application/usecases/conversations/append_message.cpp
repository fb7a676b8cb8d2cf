/*
 * Validates a message's content, seals it under the conversation-messages purpose and stores it
 * with one append_if_open call, which answers the conversation as read next to the stored row. One
 * refusal helper serves both the sealing-failure path and the stored path, so both report errors
 * in the same order. On success the stored row is opened again with open_message_envelope, so the
 * answer comes from the stored envelope rather than the input text. The command is consumed: its
 * strings move into the record.
 */
#include "application/usecases/conversations/append_message.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/base64.hpp"

namespace kestro::app {
namespace append_message_local {
namespace {

// Why the conversation refuses the append, in the order the routes answer: absent, another
// creator's, archived, deleted.
std::optional<ConversationError> refusal(const std::optional<domain::Conversation>& conversation,
                                         std::string_view principal) {
  if (!conversation) return ConversationError::not_found();
  // Ownership is checked before status, so another creator's archived conversation answers
  // forbidden, not archived.
  if (conversation->created_by_principal != principal) return ConversationError::forbidden();
  switch (conversation->status) {
    case domain::ConversationStatus::Active: return std::nullopt;
    case domain::ConversationStatus::Archived: return ConversationError::archived();
    // A deleted conversation answers not_found, so callers cannot tell it from an unknown id.
    case domain::ConversationStatus::Deleted: return ConversationError::not_found();
  }
  std::unreachable();
}

}  // namespace
}  // namespace append_message_local

Awaitable<std::expected<DecryptedMessage, ConversationError>> append_conversation_message(
    const ConversationDeps& deps, AppendMessageCommand command) {
  // Empty content is refused before any sealing or store call.
  if (command.content.empty()) {
    co_return std::unexpected(ConversationError::validation("content", "content vacío"));
  }
  // The limit counts UTF-8 bytes, not characters: 65,536 bytes pass and 65,537 fail.
  if (command.content.size() > kMaxStoredMessageBytes) {
    co_return std::unexpected(
        ConversationError::validation("content", "content excede 65536 bytes"));
  }

  // Sealed before the conversation is read: the read, the checks and the write then take one
  // round trip. A conversation's refusal still outranks a sealing failure.
  auto sealed = deps.secrets->seal(SecretPurpose::ConversationMessages,
                                   SecretBytes::copy_of(std::string_view(command.content)));
  // The conversation is still read so that a repository failure, or a missing, foreign or archived
  // conversation, is reported ahead of the crypto error; only an active conversation the principal
  // created lets the sealing error through.
  if (!sealed) {
    auto found =
        co_await deps.conversations->find(command.organization_id, command.conversation_id);
    if (!found) {
      co_return std::unexpected(ConversationError::from_repository(std::move(found.error())));
    }
    if (auto refused = append_message_local::refusal(*found, command.principal)) {
      co_return std::unexpected(*refused);
    }
    co_return std::unexpected(ConversationError::crypto(sealed.error().display()));
  }

  // Copied because command.principal moves into the record, yet the refusal check after the insert
  // still needs it.
  const std::string principal = command.principal;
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
  auto attempt = co_await deps.messages->append_if_open(std::move(record));
  if (!attempt) {
    co_return std::unexpected(ConversationError::from_repository(std::move(attempt.error())));
  }
  // Checked before stored, so a refused conversation answers its refusal whatever stored holds.
  if (auto refused = append_message_local::refusal(attempt->conversation, principal)) {
    co_return std::unexpected(*refused);
  }
  // The row lock holds the conversation as read until the insert: never reached in practice.
  if (!attempt->stored) {
    co_return std::unexpected(ConversationError::from_repository(RepositoryError::not_found()));
  }
  // Opening can still fail here, and the caller then gets a Crypto error although the row is
  // already stored.
  co_return open_message_envelope(std::move(*attempt->stored), *deps.secrets);
}

}  // namespace kestro::app
