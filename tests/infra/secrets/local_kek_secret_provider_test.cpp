// Sealing and opening stored secrets: layout, every refusal in its order, and the key derivation
// checked against an HKDF written out from HMAC.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/ports/secret_provider.hpp"
#include "infra/secrets/envelope.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"

namespace kestro::infra {
namespace local_kek_secret_provider_test {
namespace {

using app::SecretBytes;
using app::SecretProviderError;
using app::SecretPurpose;
using Kind = SecretProviderError::Kind;
using Bytes = std::vector<std::uint8_t>;

SecretBytes kek(std::uint8_t seed) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// The seed defaults to 1, which is the sealer's KEK in every refusal case, so an opener differs
// from it only in what a case names.
LocalKekSecretProvider provider(std::uint32_t version, std::uint8_t seed = 1) {
  return LocalKekSecretProvider(version, kek(seed));
}

Bytes seal(const LocalKekSecretProvider& p, SecretPurpose purpose, std::string_view text) {
  auto sealed = p.seal(purpose, SecretBytes::copy_of(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(Bytes{});
}

// The three purposes that seal and open. Their enum values go into header byte 5, and the bit-flip
// test takes the known ones to be 1 through 3.
constexpr std::array kPurposes = {SecretPurpose::ByokCredentials,
                                  SecretPurpose::ConversationMessages,
                                  SecretPurpose::WebhookSecrets};

TEST(LocalKekSecretProvider, SealsInTheEnvelopeLayoutAndOpensBackPerPurpose) {
  const auto p = provider(0x01020304);
  for (SecretPurpose purpose : kPurposes) {
    for (std::string text : {std::string(), std::string("sk-live-abc"), std::string(1000, 'x')}) {
      SCOPED_TRACE(std::string(app::secret_purpose_name(purpose)) + " len " +
                   std::to_string(text.size()));
      const Bytes env = seal(p, purpose, text);
      // Layout: format byte 0x01, the key version as four big-endian bytes (0x01020304 appears as
      // 01 02 03 04), the purpose byte, a 12-byte nonce, the ciphertext and a 16-byte tag, so
      // overhead is 6 + 12 + 16 = 34 bytes.
      ASSERT_EQ(env.size(), 34 + text.size());
      EXPECT_EQ(env[0], 0x01);
      EXPECT_EQ((Bytes{env.begin() + 1, env.begin() + 5}), (Bytes{0x01, 0x02, 0x03, 0x04}));
      EXPECT_EQ(env[5], static_cast<std::uint8_t>(purpose));
      auto opened = p.open(purpose, env);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(opened->view(), text);
    }
  }
}

TEST(LocalKekSecretProvider, TwoSealsOfOneSecretDifferAndBothOpen) {
  const auto p = provider(1);
  const Bytes a = seal(p, SecretPurpose::WebhookSecrets, "whsec_same");
  const Bytes b = seal(p, SecretPurpose::WebhookSecrets, "whsec_same");
  // Bytes 6 to 17 are the nonce; comparing them on their own shows that the nonce itself changes
  // between seals, not only the ciphertext.
  EXPECT_NE(Bytes(a.begin() + 6, a.begin() + 18), Bytes(b.begin() + 6, b.begin() + 18));
  EXPECT_NE(a, b);
  EXPECT_EQ(p.open(SecretPurpose::WebhookSecrets, a)->view(), "whsec_same");
  EXPECT_EQ(p.open(SecretPurpose::WebhookSecrets, b)->view(), "whsec_same");
}

// Flipping any bit anywhere is refused; header bytes trip the framing check that guards them,
// the rest fail authentication.
TEST(LocalKekSecretProvider, RefusesEveryAlteredBit) {
  const auto p = provider(7);
  const Bytes env = seal(p, SecretPurpose::ByokCredentials, "sk-secret");
  for (std::size_t pos = 0; pos < env.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(pos) + " bit " + std::to_string(bit));
      Bytes bad = env;
      bad[pos] ^= static_cast<std::uint8_t>(1u << bit);
      // Byte 0 fails the format check; bytes 1 to 4 name a key version the provider lacks; byte 5
      // names either another known purpose or an unknown one; the nonce, ciphertext and tag bytes
      // fail authentication.
      Kind expected = Kind::NotAuthenticated;
      if (pos == 0) {
        expected = Kind::UnsupportedVersion;
      } else if (pos <= 4) {
        expected = Kind::KeyVersionUnavailable;
      } else if (pos == 5) {
        // A flip always changes ByokCredentials' purpose byte. A result in 1 to 3 is another known
        // purpose and is reported as PurposeMismatch; any other value is UnsupportedPurpose.
        expected = (bad[5] >= 1 && bad[5] <= 3) ? Kind::PurposeMismatch : Kind::UnsupportedPurpose;
      }
      auto opened = p.open(SecretPurpose::ByokCredentials, bad);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, expected);
      if (expected == Kind::KeyVersionUnavailable) {
        // The reported version is 7 with the flipped bit, and byte 4 is the low byte: pos 4 bit 0
        // shifts by 0 and gives found 6, while pos 1 bit 7 shifts by 31.
        EXPECT_EQ(opened.error().found, 7u ^ (std::uint32_t{1} << (bit + 8 * (4 - pos))));
      } else if (expected == Kind::UnsupportedVersion) {
        // A bad format byte reports the byte found; for example, 0x01 with bit 1 flipped gives 3.
        EXPECT_EQ(opened.error().found, bad[0]);
      }
    }
  }
}

TEST(LocalKekSecretProvider, RefusesEveryTruncation) {
  const auto p = provider(3);
  const Bytes env = seal(p, SecretPurpose::ConversationMessages, "hola");
  for (std::size_t len = 0; len < env.size(); ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    auto opened = p.open(SecretPurpose::ConversationMessages, Bytes(env.begin(), env.begin() + len));
    ASSERT_FALSE(opened.has_value());
    // Up to 33 bytes nothing can be framed; from 34 on the tag is read from the wrong place.
    EXPECT_EQ(opened.error().kind, len <= 33 ? Kind::Malformed : Kind::NotAuthenticated);
  }
}

// One row per refusal. The row builds or alters an envelope, opens it with a provider of the given
// version and seed under open_as, and checks the kind, the text and the two recorded values.
struct RefusalCase {
  std::string name;
  // Builds the input from a valid envelope of purpose ConversationMessages, version 1, seed 1.
  std::function<Bytes(Bytes)> mutate;
  SecretPurpose open_as;
  std::uint32_t opener_version;
  std::uint8_t opener_seed;
  Kind kind;
  std::string text;
  // The values the error keeps beside its text.
  std::uint32_t found = 0;
  // found holds the version, format or purpose value that failed; expected_purpose is the purpose
  // the caller asked for, and in this table only the mismatch rows set it.
  std::uint8_t expected_purpose = 0;
};

// The rows fix the check order: length first (33 bytes of 0xff is still Malformed), then format,
// then purpose, then key version, then authentication. FormatCheckedBeforePurpose breaks bytes 0
// and 5 and still gets the format error; PurposeCheckedBeforeVersion breaks the version and still
// gets the mismatch.
const std::vector<RefusalCase> kRefusals = {
    {"OtherPurpose", [](Bytes e) { return e; }, SecretPurpose::ByokCredentials, 1, 1,
     Kind::PurposeMismatch, "purpose del envelope no coincide", 2, 1},
    {"PurposeZeroBeforeMismatch",
     [](Bytes e) {
       e[5] = 0;
       return e;
     },
     SecretPurpose::ByokCredentials, 1, 1, Kind::UnsupportedPurpose,
     "purpose de envelope no soportado", 0},
    {"PurposeFour",
     [](Bytes e) {
       e[5] = 4;
       return e;
     },
     SecretPurpose::ConversationMessages, 1, 1, Kind::UnsupportedPurpose,
     "purpose de envelope no soportado", 4},
    {"OtherKeyVersionSameKek", [](Bytes e) { return e; }, SecretPurpose::ConversationMessages, 2,
     1, Kind::KeyVersionUnavailable, "key_version no disponible", 1},
    {"OtherKek", [](Bytes e) { return e; }, SecretPurpose::ConversationMessages, 1, 9,
     Kind::NotAuthenticated, "envelope no autenticado"},
    {"FormatTwo",
     [](Bytes e) {
       e[0] = 2;
       return e;
     },
     SecretPurpose::ConversationMessages, 1, 1, Kind::UnsupportedVersion,
     "versión de envelope no soportada", 2},
    {"FormatCheckedBeforePurpose",
     [](Bytes e) {
       e[0] = 0;
       e[5] = 9;
       return e;
     },
     SecretPurpose::ConversationMessages, 1, 1, Kind::UnsupportedVersion,
     "versión de envelope no soportada"},
    {"LengthCheckedFirst", [](Bytes) { return Bytes(33, 0xff); },
     SecretPurpose::ConversationMessages, 1, 1, Kind::Malformed, "envelope malformado"},
    {"PurposeCheckedBeforeVersion",
     [](Bytes e) {
       e[4] = 9;
       return e;
     },
     SecretPurpose::ByokCredentials, 1, 1, Kind::PurposeMismatch,
     "purpose del envelope no coincide", 2, 1},
};

class LocalKekSecretProviderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(LocalKekSecretProviderRefusal, GivesTheFirstFailingCheck) {
  const RefusalCase& c = GetParam();
  const auto sealer = provider(1, 1);
  // The sealer is always version 1, seed 1 and purpose ConversationMessages; mutate then alters or
  // replaces that envelope.
  const Bytes env = c.mutate(seal(sealer, SecretPurpose::ConversationMessages, "mensaje"));
  const auto opener = provider(c.opener_version, c.opener_seed);
  auto opened = opener.open(c.open_as, env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, c.kind);
  EXPECT_EQ(opened.error().display(), c.text);
  EXPECT_EQ(opened.error().found, c.found);
  EXPECT_EQ(opened.error().expected_purpose, c.expected_purpose);
}

INSTANTIATE_TEST_SUITE_P(All, LocalKekSecretProviderRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

TEST(LocalKekSecretProvider, WithoutKekIsDegradedAndRefusesEverything) {
  // A provider without a KEK still reports its key version, so version and health can be read
  // while every seal and open fails.
  const auto p = LocalKekSecretProvider::without_kek(5);
  EXPECT_EQ(p.key_version(), 5u);
  EXPECT_EQ(p.health(),
            app::SecretProviderHealth::degraded(
                "KEK ausente: configurar KESTRO_MASTER_KEY o KESTRO_MASTER_KEY_FILE"));
  auto sealed = p.seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of("x"));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().display(), "secret provider sin KEK disponible");
  // No key is checked before the envelope is even looked at.
  for (const Bytes& env : {Bytes{}, seal(provider(5), SecretPurpose::ByokCredentials, "x")}) {
    auto opened = p.open(SecretPurpose::ByokCredentials, env);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, Kind::NoKek);
  }
  EXPECT_EQ(provider(5).health(), app::SecretProviderHealth::ready());
}

// The data key written out from its definition: PRK = HMAC(salt = version BE, KEK), key =
// HMAC(PRK, info || 0x01); then plain AES-256-GCM with the six header bytes as associated data.
TEST(LocalKekSecretProvider, EnvelopeOpensWithAnIndependentHkdfAndGcm) {
  const std::uint32_t version = 1;
  const auto p = provider(version, 42);
  const std::string secret = "sk-proj-0123456789";
  const Bytes env = seal(p, SecretPurpose::ByokCredentials, secret);

  const SecretBytes k = kek(42);
  // The salt is the version as four big-endian bytes; version 1 gives 00 00 00 01, the same bytes
  // the envelope header carries.
  const std::uint8_t salt[4] = {0, 0, 0, 1};
  unsigned char prk[32];
  unsigned prk_len = 0;
  // HKDF-Extract: HMAC-SHA256 keyed by the salt over the KEK yields the 32-byte PRK.
  ASSERT_NE(HMAC(EVP_sha256(), salt, 4, k.bytes().data(), k.size(), prk, &prk_len), nullptr);
  // One SHA-256 block already gives the 32 bytes AES-256 needs, so a single expand round with
  // counter 0x01 is enough; the info is "kestro/" followed by the purpose name.
  const std::string info = std::string("kestro/byok_credentials") + '\x01';
  unsigned char data_key[32];
  unsigned key_len = 0;
  ASSERT_NE(HMAC(EVP_sha256(), prk, prk_len, reinterpret_cast<const unsigned char*>(info.data()),
                 info.size(), data_key, &key_len),
            nullptr);
  ASSERT_EQ(key_len, 32u);

  // derive_data_key must agree byte for byte with the hand-built derivation before the envelope is
  // decrypted with that key.
  auto derived = derive_data_key(k.bytes(), version, SecretPurpose::ByokCredentials);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(Bytes(derived->bytes().begin(), derived->bytes().end()),
            Bytes(data_key, data_key + 32));

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, data_key, env.data() + 6), 1);
  int n = 0;
  // The six header bytes (format, version and purpose) go in as associated data through a null
  // output buffer.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, env.data(), 6), 1);
  std::string out(secret.size(), '\0');
  // Ciphertext begins at byte 18, after the 6 header bytes and the 12 nonce bytes, and is as long
  // as the secret.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              env.data() + 18, static_cast<int>(secret.size())),
            1);
  Bytes tag(env.end() - 16, env.end());
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, secret);
}

TEST(LocalKekSecretProvider, DataKeysDifferPerPurposeAndVersion) {
  const SecretBytes k = kek(3);
  auto a = derive_data_key(k.bytes(), 1, SecretPurpose::ByokCredentials);
  auto b = derive_data_key(k.bytes(), 1, SecretPurpose::WebhookSecrets);
  auto c = derive_data_key(k.bytes(), 2, SecretPurpose::ByokCredentials);
  ASSERT_TRUE(a && b && c);
  // Changing only the purpose (the info) or only the version (the salt) changes the derived key.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
}

}  // namespace
}  // namespace local_kek_secret_provider_test
}  // namespace kestro::infra
