// The MFA secret cipher: its short envelope, its one purpose, and every refusal.

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/ports/envelope_cipher.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"

namespace kestro::infra {
namespace local_envelope_cipher_test {
namespace {

using app::EnvelopeCipherError;
using app::SecretBytes;
using Kind = EnvelopeCipherError::Kind;
using Bytes = std::vector<std::uint8_t>;

SecretBytes kek(std::uint8_t seed) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return k;
}

// Seals under the only purpose these tests use. A failure is recorded with EXPECT and an empty
// vector is returned, so the calling test goes on and fails on its own size or open checks.
Bytes seal(const LocalEnvelopeCipher& c, std::string_view text) {
  auto sealed = c.seal("mfa_secrets", SecretBytes::copy_of(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(Bytes{});
}

TEST(LocalEnvelopeCipher, SealsShortEnvelopesThatOpenBack) {
  const LocalEnvelopeCipher c(kek(1));
  for (std::string text : {std::string(), std::string("JBFHX9CSUMMI2IFV"), std::string(300, 'z')}) {
    SCOPED_TRACE(text.size());
    const Bytes env = seal(c, text);
    // The envelope is 29 bytes plus the plaintext: one format byte, a 12-byte nonce and a 16-byte
    // tag, as the GCM test at the end reads them. An empty secret gives exactly 29.
    ASSERT_EQ(env.size(), 29 + text.size());
    EXPECT_EQ(env[0], 0x01);
    auto opened = c.open("mfa_secrets", env);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(opened->view(), text);
  }
}

TEST(LocalEnvelopeCipher, TwoSealsDifferAndBothOpen) {
  const LocalEnvelopeCipher c(kek(1));
  const Bytes a = seal(c, "JBFHX9CSUMMI2IFV");
  const Bytes b = seal(c, "JBFHX9CSUMMI2IFV");
  // Equal plaintexts under one key seal to different bytes, so sealing is not deterministic, yet
  // both still open.
  EXPECT_NE(a, b);
  EXPECT_EQ(c.open("mfa_secrets", a)->view(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(c.open("mfa_secrets", b)->view(), "JBFHX9CSUMMI2IFV");
}

TEST(LocalEnvelopeCipher, RefusesEveryAlteredBit) {
  const LocalEnvelopeCipher c(kek(2));
  const Bytes env = seal(c, "secret");
  // Each of the 35 bytes (29 plus the six-byte secret) has each bit flipped once, giving 280
  // variants, each opened under the original key.
  for (std::size_t pos = 0; pos < env.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE("byte " + std::to_string(pos) + " bit " + std::to_string(bit));
      Bytes bad = env;
      bad[pos] ^= static_cast<std::uint8_t>(1u << bit);
      auto opened = c.open("mfa_secrets", bad);
      ASSERT_FALSE(opened.has_value());
      // The format byte is outside the authenticated data; only its own check guards it.
      EXPECT_EQ(opened.error().kind, pos == 0 ? Kind::Malformed : Kind::NotAuthenticated);
    }
  }
}

TEST(LocalEnvelopeCipher, RefusesEveryTruncation) {
  const LocalEnvelopeCipher c(kek(2));
  const Bytes env = seal(c, "secret");
  for (std::size_t len = 0; len < env.size(); ++len) {
    SCOPED_TRACE(len);
    auto opened = c.open("mfa_secrets", Bytes(env.begin(), env.begin() + len));
    ASSERT_FALSE(opened.has_value());
    // Lengths 0 through 28 cannot hold the format byte, nonce and tag, so framing refuses them;
    // from 29 on, the shortened tail is read as the tag and authentication fails.
    EXPECT_EQ(opened.error().kind, len <= 28 ? Kind::Malformed : Kind::NotAuthenticated);
  }
}

TEST(LocalEnvelopeCipher, FormatTwoIsMalformedEvenThoughTheRestAuthenticates) {
  const LocalEnvelopeCipher c(kek(3));
  Bytes env = seal(c, "secret");
  // Only the format byte changes, so nonce, ciphertext and tag stay intact and the refusal can
  // only come from the format check.
  env[0] = 0x02;
  auto opened = c.open("mfa_secrets", env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "envelope malformado");
}

TEST(LocalEnvelopeCipher, AnyOtherPurposeIsUnknownInBothOperations) {
  const LocalEnvelopeCipher c(kek(4));
  const Bytes env = seal(c, "secret");
  // The purpose must match exactly: other case, a missing letter, a trailing space, another
  // purpose name or the empty string are each refused by both seal and open with the same message.
  for (std::string purpose : {"MFA_SECRETS", "mfa_secret", "mfa_secrets ", "byok_credentials", ""}) {
    SCOPED_TRACE(purpose);
    auto sealed = c.seal(purpose, SecretBytes::copy_of("x"));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().display(), "purpose desconocido: " + purpose);
    auto opened = c.open(purpose, env);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "purpose desconocido: " + purpose);
  }
  // The purpose is checked before the envelope is looked at.
  auto opened = c.open("x", Bytes{});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, Kind::UnknownPurpose);
}

TEST(LocalEnvelopeCipher, AnotherKekCannotOpen) {
  const Bytes env = seal(LocalEnvelopeCipher(kek(5)), "secret");
  // Same envelope under a different KEK: framing passes and GCM authentication fails.
  auto opened = LocalEnvelopeCipher(kek(6)).open("mfa_secrets", env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "envelope no autenticado");

  // Each ephemeral cipher gets its own key, so an envelope from the first does not open with the
  // second.
  auto first = LocalEnvelopeCipher::ephemeral();
  auto second = LocalEnvelopeCipher::ephemeral();
  ASSERT_TRUE(first && second);
  const Bytes eph = seal(*first, "secret");
  EXPECT_EQ(first->open("mfa_secrets", eph)->view(), "secret");
  EXPECT_FALSE(second->open("mfa_secrets", eph).has_value());
}

TEST(LocalEnvelopeCipher, BuildsFromTheKeySourceOfTheSecretProvider) {
  // 32 bytes of 0x07, standard base64 with a trailing newline as a key file would hold it.
  const std::string text = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=\n";
  char path[] = "/tmp/kestro-mfa-kek-XXXXXX";
  // mkstemp creates and opens a unique file and writes its name into path, which the builder and
  // unlink both use.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  SecretBytes sevens(32);
  for (auto& b : sevens.bytes()) b = 7;
  // The envelope is sealed with the 32 sevens directly, so opening it through either key source
  // shows that source decoded the same key.
  const Bytes env = seal(LocalEnvelopeCipher(std::move(sevens)), "JBFHX9CSUMMI2IFV");
  auto from_file = build_local_envelope_cipher(KeySource::file(path));
  auto from_text = build_local_envelope_cipher(KeySource::inline_text(text));
  // The file is removed right after the builders run; the opens below still succeed, so the key
  // was read when the cipher was built.
  unlink(path);
  ASSERT_TRUE(from_file.has_value());
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(from_file->open("mfa_secrets", env)->view(), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(from_text->open("mfa_secrets", env)->view(), "JBFHX9CSUMMI2IFV");

  // This padded text decodes to 16 bytes, as the message states, and so fails the 32-byte length
  // check.
  auto short_key = build_local_envelope_cipher(KeySource::inline_text("AAAAAAAAAAAAAAAAAAAAAA=="));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message,
            "KEK debe tener 32 bytes después de decodificar base64; recibí 16 bytes");
  auto missing = build_local_envelope_cipher(KeySource::file("/nonexistent/kek"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("KESTRO_MASTER_KEY_FILE inaccesible: "));
}

// AES-256-GCM under the KEK itself, "mfa_secrets" as associated data.
TEST(LocalEnvelopeCipher, EnvelopeOpensWithPlainGcmUnderTheKek) {
  const SecretBytes k = kek(7);
  const std::string secret = "JBFHX9CSUMMI2IFV";
  const Bytes env = seal(LocalEnvelopeCipher(k.clone()), secret);

  // The key is the KEK itself with no derivation, and the 12-byte nonce is read straight from env
  // + 1.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, k.bytes().data(), env.data() + 1),
            1);
  int n = 0;
  const std::string aad = "mfa_secrets";
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())),
            1);
  std::string out(secret.size(), '\0');
  // Ciphertext starts at byte 13 (1 + 12) and is as long as the plaintext, since GCM adds no
  // padding.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              env.data() + 13, static_cast<int>(secret.size())),
            1);
  // The last 16 bytes are the tag; DecryptFinal returns 1 only if it matches.
  Bytes tag(env.end() - 16, env.end());
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, secret);
}

}  // namespace
}  // namespace local_envelope_cipher_test
}  // namespace kestro::infra
