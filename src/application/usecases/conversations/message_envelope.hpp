#pragma once

// Opening stored conversation messages. Their content is kept sealed by the secret provider
// under the conversation-messages purpose, as unpadded URL-safe base64 text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/secret_provider.hpp"
#include "application/ports/secret_provider_error.hpp"
#include "application/usecases/conversations/conversation_error.hpp"
#include "domain/conversation.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// A stored message with its plain content in place of the envelope.
struct DecryptedMessage {
  domain::ConversationMessageId id;
  domain::ConversationId conversation_id;
  domain::OrgId organization_id;
  std::optional<std::string> request_id{};
  std::int64_t sequence = 0;
  domain::MessageRole role = domain::MessageRole::User;
  std::string content;  // UTF-8
  std::optional<std::int32_t> tokens_input{};
  std::optional<std::int32_t> tokens_output{};
  std::optional<domain::ModelId> model_id{};
  bool is_partial = false;
  std::string created_by_principal;
  domain::Timestamp created_at{};

  friend bool operator==(const DecryptedMessage&, const DecryptedMessage&) = default;
};

// The envelope text's strict decoder: unpadded URL-safe base64. Refuses any other character
// ("carácter inválido") and leftover bits that are not zero, or a lone last character
// ("padding implícito inválido").
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(
    std::string_view text);

// Decodes the envelope text, opens it, checks the content is UTF-8. Every failure is Crypto:
// "envelope base64 inválido: <fault>", the provider's error text, or "contenido descifrado no
// es UTF-8".
[[nodiscard]] std::expected<DecryptedMessage, ConversationError> open_message_envelope(
    domain::ConversationMessage message, const SecretProvider& secrets);

// A failed sealing of message content as the conversation use case reports it.
ConversationError conversation_error_text(const KeyAvailabilityError& error);

}  // namespace kestro::app
