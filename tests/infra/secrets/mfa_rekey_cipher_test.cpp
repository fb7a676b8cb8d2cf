// Moving MFA envelopes from the previous KEK to the active one.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/secrets/mfa_rekey_cipher.hpp"

namespace kestro::infra {
namespace mfa_rekey_cipher_test {
namespace {

using app::EnvelopeCipherError;
using app::SecretBytes;
using Bytes = std::vector<std::uint8_t>;

// Builds a 32-byte KEK whose byte i is seed + 5*i, wrapping mod 256, so seed 1 gives 1, 6, 11, and
// so on, and different seeds give different keys.
SecretBytes kek(std::uint8_t seed) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<std::uint8_t>(seed + 5 * i);
  return k;
}

// Seals under the seed's KEK with the "mfa_secrets" label; on failure the expectation fails but an
// empty vector is returned so the test keeps running.
Bytes seal(std::uint8_t seed, std::string_view text) {
  auto sealed = LocalEnvelopeCipher(kek(seed)).seal("mfa_secrets", SecretBytes::copy_of(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(Bytes{});
}

// rekey returns an expected holding an optional envelope: the error side is a failure, and an
// empty optional means the envelope is already current and needs no rewrite.
TEST(MfaRekeyCipher, ResealsUnderTheActiveKekOnce) {
  const MfaRekeyCipher cipher(LocalEnvelopeCipher(kek(1)), LocalEnvelopeCipher(kek(2)));
  auto converted = cipher.rekey(seal(1, "JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(converted.has_value()) << converted.error().display();
  ASSERT_TRUE(converted->has_value());
  EXPECT_EQ(LocalEnvelopeCipher(kek(2)).open("mfa_secrets", **converted)->view(),
            "JBSWY3DPEHPK3PXP");
  // The result no longer opens under the previous KEK, so it was resealed and not just passed
  // through.
  EXPECT_FALSE(LocalEnvelopeCipher(kek(1)).open("mfa_secrets", **converted).has_value());

  // Rekeying the output returns an empty optional, so running the conversion twice leaves already
  // converted envelopes alone.
  auto again = cipher.rekey(**converted);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

// As in the first test, an envelope the active KEK already holds is reported as current.
TEST(MfaRekeyCipher, EqualKeysChangeNothing) {
  const MfaRekeyCipher cipher(LocalEnvelopeCipher(kek(1)), LocalEnvelopeCipher(kek(1)));
  auto result = cipher.rekey(seal(1, "secret"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

TEST(MfaRekeyCipher, RefusesWhatNeitherKekOpens) {
  const MfaRekeyCipher cipher(LocalEnvelopeCipher(kek(1)), LocalEnvelopeCipher(kek(2)));
  Bytes tampered = seal(1, "secret");
  // Flipping bit 0x40 of byte 15 keeps the length, so the failure comes from authentication and
  // not from parsing.
  tampered[15] ^= 0x40;
  const std::vector<std::pair<Bytes, MfaRekeyError>> cases = {
      {seal(3, "secret"), {MfaRekeyError::Kind::Open, EnvelopeCipherError::not_authenticated()}},
      {tampered, {MfaRekeyError::Kind::Open, EnvelopeCipherError::not_authenticated()}},
      {Bytes{1, 2, 3}, {MfaRekeyError::Kind::Open, EnvelopeCipherError::malformed()}},
  };
  for (const auto& [envelope, expected] : cases) {
    auto result = cipher.rekey(envelope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
  }
}

}  // namespace
}  // namespace mfa_rekey_cipher_test
}  // namespace kestro::infra
