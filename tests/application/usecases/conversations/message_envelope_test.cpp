/*
 * Tests the conversation message envelope helpers: open_message_envelope turns a stored message
 * into one with readable content, and decode_base64url is the strict decoder behind it.
 * sealed_text and stored_message build a stored message whose content is sealed by a
 * FakeSecretProvider and encoded the way the opener expects. The success case checks that only the
 * content changes and every other field is copied. The failure cases check that each bad envelope
 * becomes a Crypto error with its own reason. The last test covers how key-availability errors
 * turn into conversation error text.
 */
#include "application/usecases/conversations/message_envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "support/fakes/fake_secret_provider.hpp"

namespace kestro::app {
namespace message_envelope_test {
namespace {

using testing_support::FakeSecretProvider;

// Seals the content under the given purpose and encodes it URL-safe without padding, which is the
// only text form the opener accepts (see the Padding and StandardAlphabet cases).
std::string sealed_text(const SecretProvider& secrets, SecretPurpose purpose,
                        std::string_view content) {
  auto envelope = secrets.seal(purpose, SecretBytes::copy_of(content));
  EXPECT_TRUE(envelope.has_value());
  return common::base64_encode(*envelope, common::Base64Variant::UrlSafeUnpadded);
}

// Every field except the content gets a distinct non-default value (sequence 4, tokens 12 and 34,
// partial, created 5 s after the epoch), so the first test can tell a copied field from a
// defaulted one.
domain::ConversationMessage stored_message(std::string content_envelope) {
  return domain::ConversationMessage{.id = domain::ConversationMessageId::new_id(),
                                     .conversation_id = domain::ConversationId::new_id(),
                                     .organization_id = domain::OrgId::new_id(),
                                     .request_id = "req-9",
                                     .sequence = 4,
                                     .role = domain::MessageRole::Assistant,
                                     .crypto_purpose = "conversation_messages",
                                     .content_envelope = std::move(content_envelope),
                                     .tokens_input = 12,
                                     .tokens_output = 34,
                                     .model_id = domain::ModelId::new_id(),
                                     .is_partial = true,
                                     .created_by_principal = "key_x",
                                     .created_at = domain::Timestamp{} + std::chrono::seconds(5)};
}

TEST(OpenMessageEnvelope, OpensTheContentAndKeepsEveryOtherField) {
  FakeSecretProvider secrets;
  const auto message =
      stored_message(sealed_text(secrets, SecretPurpose::ConversationMessages, "hola ñandú"));
  // The same provider that sealed the content opens it, so the purpose and key version match.
  auto opened = open_message_envelope(message, secrets);
  ASSERT_TRUE(opened.has_value());
  // The non-ASCII text shows that multi-byte UTF-8 content comes back byte for byte and passes the
  // UTF-8 check.
  EXPECT_EQ(opened->content, "hola ñandú");
  EXPECT_EQ(opened->id, message.id);
  EXPECT_EQ(opened->conversation_id, message.conversation_id);
  EXPECT_EQ(opened->organization_id, message.organization_id);
  EXPECT_EQ(opened->request_id, message.request_id);
  EXPECT_EQ(opened->sequence, 4);
  EXPECT_EQ(opened->role, domain::MessageRole::Assistant);
  EXPECT_EQ(opened->tokens_input, 12);
  EXPECT_EQ(opened->tokens_output, 34);
  EXPECT_EQ(opened->model_id, message.model_id);
  EXPECT_TRUE(opened->is_partial);
  EXPECT_EQ(opened->created_by_principal, "key_x");
  EXPECT_EQ(opened->created_at, message.created_at);
}

TEST(OpenMessageEnvelope, RefusesWithTheCryptoReason) {
  // Two providers with different key versions: an envelope sealed by `older` names version 1,
  // which `secrets` cannot open, so the opener gives "key_version no disponible".
  FakeSecretProvider secrets(/*key_version=*/2);
  FakeSecretProvider older(/*key_version=*/1);
  const std::string good = sealed_text(secrets, SecretPurpose::ConversationMessages, "x");
  // Envelopes whose length leaves padding in base64 so the padded forms differ.
  const std::vector<std::uint8_t> raw = *secrets.seal(SecretPurpose::ConversationMessages,
                                                      SecretBytes::copy_of(std::string_view("x")));
  // This is a valid envelope written with padding; the decoder refuses it because '=' is not in
  // its alphabet.
  const std::string padded = common::base64_encode(raw, common::Base64Variant::UrlSafePadded);
  // These are the three bytes that "-_-_" decodes to in the decoder test, so their
  // standard-alphabet text uses exactly the characters where the two alphabets differ.
  const std::string standard = common::base64_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf},
                                                     common::Base64Variant::StandardPadded);
  struct Case {
    std::string name;
    std::string envelope_text;
    std::string reason_prefix;  // the reason begins with it
  };
  // Each reason prefix that ends in a space is followed by a detail from the decoder; a prefix
  // without a trailing space is the whole message.
  const std::vector<Case> cases = {
      {"Padding", padded, "envelope base64 inválido: "},
      {"StandardAlphabet", standard, "envelope base64 inválido: "},
      {"OtherPurpose", sealed_text(secrets, SecretPurpose::WebhookSecrets, "x"),
       "purpose del envelope no coincide"},
      {"OtherKeyVersion", sealed_text(older, SecretPurpose::ConversationMessages, "x"),
       "key_version no disponible"},
      {"Short",
       common::base64_encode(std::vector<std::uint8_t>(10, 1),
                             common::Base64Variant::UrlSafeUnpadded),
       "envelope malformado"},
      {"NotUtf8", sealed_text(secrets, SecretPurpose::ConversationMessages, "caf\xe9"),
       "contenido descifrado no es UTF-8"},
  };
  ASSERT_NE(padded.back(), good.back());  // the padded text really ends with "="
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is opened with `secrets` (key version 2); only the envelope text differs.
    auto opened = open_message_envelope(stored_message(c.envelope_text), secrets);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, ConversationError::Kind::Crypto);
    EXPECT_TRUE(opened.error().message.starts_with(c.reason_prefix)) << opened.error().message;
    // A reason with no detail after it must match exactly, so extra text in the message would fail
    // here.
    if (c.reason_prefix.back() != ' ') {
      EXPECT_EQ(opened.error().message, c.reason_prefix);
    }
  }
}

// Three characters give two bytes and two characters give one, and the unused low bits of the last
// character must be zero: 'R' is 17 (010001), so "AR" leaves 0001 and is refused, and 'F' is 5
// (000101), so "AAF" leaves 01 and is refused.
TEST(DecodeBase64Url, IsStrictAboutCharactersAndLeftoverBits) {
  struct Case {
    std::string text;
    std::expected<std::vector<std::uint8_t>, std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"", std::vector<std::uint8_t>{}},
      {"AQ", std::vector<std::uint8_t>{0x01}},
      {"AAE", std::vector<std::uint8_t>{0x00, 0x01}},
      {"-_-_", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}},
      {"AR", std::unexpected(std::string("padding implícito inválido"))},
      {"AAF", std::unexpected(std::string("padding implícito inválido"))},
      // A lone last character cannot hold a byte, even when its bits are zero.
      {"AAAAA", std::unexpected(std::string("padding implícito inválido"))},
      {"A=", std::unexpected(std::string("carácter inválido"))},
      {"AQ==", std::unexpected(std::string("carácter inválido"))},
      {"+/", std::unexpected(std::string("carácter inválido"))},
      {"AQ ", std::unexpected(std::string("carácter inválido"))},
      // A foreign character in a whole group, before a valid tail or a lone last character.
      {"AA*AAQ", std::unexpected(std::string("carácter inválido"))},
      {"AAAA\xc3\xa1" "AAAA", std::unexpected(std::string("carácter inválido"))},
      {"AAAAAAA.A", std::unexpected(std::string("carácter inválido"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole std::expected is compared, so a refusal must carry the exact error text, not just
    // fail.
    EXPECT_EQ(decode_base64url(c.text), c.decoded);
  }
}

// Encodes and decodes lengths 0 to 70, which covers each remainder of the length mod 3 many times;
// the bytes follow n*37+0xb1, cut to 8 bits, so they are not all alike.
TEST(DecodeBase64Url, DecodesWhatTheEncoderWritesAtEveryTailLength) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    const std::string text = common::base64_encode(bytes, common::Base64Variant::UrlSafeUnpadded);
    EXPECT_EQ(decode_base64url(text), bytes);
    // The byte is appended after the check, so the first pass round-trips the empty input.
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 0xb1));
  }
}

// A missing KEK maps to fixed text, while a backend failure keeps its detail after "secret
// provider: ".
TEST(ConversationErrorText, ReportsASealingFailure) {
  EXPECT_EQ(conversation_error_text(KeyAvailabilityError::no_kek()),
            ConversationError::crypto("secret provider sin KEK disponible"));
  EXPECT_EQ(conversation_error_text(KeyAvailabilityError::backend("AES-GCM seal")),
            ConversationError::crypto("secret provider: AES-GCM seal"));
}

}  // namespace
}  // namespace message_envelope_test
}  // namespace kestro::app
