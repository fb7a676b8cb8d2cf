#include "application/usecases/conversations/message_envelope.hpp"

#include <utility>

#include "common/base64.hpp"
#include "common/utf8.hpp"

namespace kestro::app {

std::expected<DecryptedMessage, ConversationError> open_message_envelope(
    domain::ConversationMessage message, const SecretProvider& secrets) {
  auto envelope =
      common::base64_decode(message.content_envelope, common::Base64Variant::UrlSafeUnpadded);
  if (!envelope) {
    return std::unexpected(ConversationError::crypto("envelope base64 inválido: " +
                                                     envelope.error()));
  }
  auto plain = secrets.open(SecretPurpose::ConversationMessages, std::move(*envelope));
  if (!plain) return std::unexpected(ConversationError::crypto(plain.error().display()));
  if (!common::is_valid_utf8(plain->view())) {
    return std::unexpected(ConversationError::crypto("contenido descifrado no es UTF-8"));
  }
  return DecryptedMessage{
      .id = std::move(message.id),
      .conversation_id = std::move(message.conversation_id),
      .organization_id = std::move(message.organization_id),
      .request_id = std::move(message.request_id),
      .sequence = message.sequence,
      .role = message.role,
      .content = std::string(plain->view()),
      .tokens_input = message.tokens_input,
      .tokens_output = message.tokens_output,
      .model_id = std::move(message.model_id),
      .is_partial = message.is_partial,
      .created_by_principal = std::move(message.created_by_principal),
      .created_at = message.created_at,
  };
}

ConversationError conversation_error_text(const KeyAvailabilityError& error) {
  return ConversationError::crypto(error.display());
}

}  // namespace kestro::app
