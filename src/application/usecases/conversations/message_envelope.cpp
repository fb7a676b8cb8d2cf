/*
 * Turns stored envelope text back into a message. decode_base64url decodes strict unpadded
 * URL-safe base64 through a 256-entry lookup table. open_message_envelope opens the bytes with the
 * secret provider, checks they are UTF-8, and copies the row's metadata into a DecryptedMessage.
 * Every failure becomes a Crypto ConversationError. The decoder checks characters once, after
 * decoding, through a flag bit ORed over every sextet.
 */
#include "application/usecases/conversations/message_envelope.hpp"

#include <array>
#include <utility>

#include "common/utf8.hpp"

namespace kestro::app {

namespace message_envelope_local {
namespace {

// Each character's six bits; kNotInAlphabet for every other byte. Exports decode tens of
// megabytes of envelopes, so the decoder works a group of four characters at a time.
constexpr std::uint8_t kNotInAlphabet = 0x40;
// Built at compile time: the 64 alphabet characters get 0..63 and all other bytes get 0x40, a bit
// no valid sextet sets.
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['-'] = 62;
  table['_'] = 63;
  return table;
}();

}  // namespace
}  // namespace message_envelope_local

std::expected<std::vector<std::uint8_t>, std::string> decode_base64url(std::string_view text) {
  const std::size_t groups = text.size() / 4;
  const std::size_t rest = text.size() % 4;
  // Full groups give 3 bytes each, and a tail of 2 or 3 characters gives 1 or 2 bytes. Example: 10
  // characters make 2 groups plus rest 2, so 7 bytes; a lone last character adds none and is
  // refused below.
  std::vector<std::uint8_t> out(groups * 3 + (rest > 1 ? rest - 1 : 0));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* to = out.data();
  std::uint8_t seen = 0;  // every sextet ORed: kNotInAlphabet set if any character is foreign
  for (std::size_t g = 0; g < groups; ++g, in += 4, to += 3) {
    const std::uint8_t a = message_envelope_local::kSextets[in[0]];
    const std::uint8_t b = message_envelope_local::kSextets[in[1]];
    const std::uint8_t c = message_envelope_local::kSextets[in[2]];
    const std::uint8_t d = message_envelope_local::kSextets[in[3]];
    // A foreign character still writes bytes here, but the flag test after both loops refuses the
    // whole text, so none of it is returned.
    seen |= a | b | c | d;
    // The four sextets pack into 24 bits, which are split into three bytes, high to low.
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                            (std::uint32_t{c} << 6) | std::uint32_t{d};
    to[0] = static_cast<std::uint8_t>(v >> 16);
    to[1] = static_cast<std::uint8_t>(v >> 8);
    to[2] = static_cast<std::uint8_t>(v);
  }
  std::uint32_t tail = 0;
  for (std::size_t i = 0; i < rest; ++i) {
    const std::uint8_t v = message_envelope_local::kSextets[in[i]];
    seen |= v;
    // tail collects the leftover sextets in order: 12 bits for two characters, 18 for three.
    tail = (tail << 6) | v;
  }
  if ((seen & message_envelope_local::kNotInAlphabet) != 0) {
    return std::unexpected(std::string("carácter inválido"));
  }
  // A lone last character leaves six bits that could never hold a byte, and the bits under the
  // last byte must be zero: dropping either would accept a text no encoder writes.
  bool leftover = rest == 1;
  if (rest == 2) {
    // Two characters give 12 bits: the top 8 are the byte, and the low 4 must be zero.
    to[0] = static_cast<std::uint8_t>(tail >> 4);
    leftover = (tail & 0xF) != 0;
  } else if (rest == 3) {
    // Three characters give 18 bits: bytes from bits 17..10 and 9..2, and the low 2 must be zero.
    to[0] = static_cast<std::uint8_t>(tail >> 10);
    to[1] = static_cast<std::uint8_t>(tail >> 2);
    leftover = (tail & 0x3) != 0;
  }
  if (leftover) return std::unexpected(std::string("padding implícito inválido"));
  // Empty text decodes to an empty vector without error.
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
  // The provider's error text becomes the Crypto message unchanged.
  if (!plain) return std::unexpected(ConversationError::crypto(plain.error().display()));
  // Only bytes that are valid UTF-8 are copied into the content string.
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

// Wraps the key error's display text as a Crypto error.
ConversationError conversation_error_text(const KeyAvailabilityError& error) {
  return ConversationError::crypto(error.display());
}

}  // namespace kestro::app
