#include "application/usecases/conversations/message_envelope.hpp"

#include <utility>

#include "common/utf8.hpp"

namespace kestro::app {

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int pending = 0;
  for (const char c : text) {
    std::uint32_t v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      v = static_cast<std::uint32_t>(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      v = static_cast<std::uint32_t>(c - '0') + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::unexpected(std::string("carácter inválido"));
    }
    acc = (acc << 6) | v;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> pending));
      acc &= (1U << pending) - 1;
    }
  }
  // A lone last character leaves six bits that could never hold a byte: dropping them would
  // accept a text no encoder writes.
  if (acc != 0 || text.size() % 4 == 1) {
    return std::unexpected(std::string("padding implícito inválido"));
  }
  return out;
}

std::expected<DecryptedMessage, ConversationError> open_message_envelope(
    domain::ConversationMessage message, const SecretProvider& secrets) {
  auto envelope = decode_base64url(message.content_envelope);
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
