// Moving envelopes from the previous key version to the active one.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/secrets/rekey_cipher.hpp"

namespace kestro::infra {
namespace rekey_cipher_test {
namespace {

using app::SecretBytes;
using app::SecretProviderError;
using app::SecretPurpose;
using Bytes = std::vector<std::uint8_t>;

// A 32-byte KEK whose byte i is seed XOR (i*13), truncated to 8 bits; seed 0x11 gives 0x11, 0x1c,
// 0x0b and so on.
SecretBytes kek(std::uint8_t seed) {
  SecretBytes k(32);
  for (std::size_t i = 0; i < 32; ++i) k.bytes()[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return k;
}

constexpr std::uint8_t kOldSeed = 0x11;
constexpr std::uint8_t kNewSeed = 0x22;

// The previous provider is version 1 and the active one version 2; each call builds a new provider
// from the same seed, so an envelope from one instance opens under another.
LocalKekSecretProvider old_provider() { return LocalKekSecretProvider(1, kek(kOldSeed)); }
LocalKekSecretProvider new_provider() { return LocalKekSecretProvider(2, kek(kNewSeed)); }

// On a failed seal the expectation fails and an empty envelope is returned, which later checks
// then refuse.
Bytes seal(const LocalKekSecretProvider& p, SecretPurpose purpose, std::string_view text) {
  auto sealed = p.seal(purpose, SecretBytes::copy_of(text));
  EXPECT_TRUE(sealed.has_value());
  return sealed.value_or(Bytes{});
}

// Each test gets a cipher that moves version-1 envelopes to version 2.
class RekeyCipherTest : public testing::Test {
 protected:
  RekeyCipher cipher{old_provider(), new_provider()};
};

TEST_F(RekeyCipherTest, ConvertsAnEnvelopeOfThePreviousVersion) {
  const Bytes old_env = seal(old_provider(), SecretPurpose::WebhookSecrets, "whsec_abc");
  auto result = cipher.rekey(SecretPurpose::WebhookSecrets, old_env);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(result->has_value());
  const Bytes& new_env = **result;
  // Conversion keeps the envelope's size, so the byte offsets checked below hold for both.
  ASSERT_EQ(new_env.size(), old_env.size());
  // Bytes 1 to 4 hold the key version, most significant byte first; after conversion they read 2.
  EXPECT_EQ((Bytes{new_env.begin() + 1, new_env.begin() + 5}), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(new_env[5], old_env[5]);
  // Byte 5 is kept, while bytes 6-17, 18-26 and 27-42 each differ from the old envelope; the
  // middle range is 9 bytes, the length of "whsec_abc".
  for (auto [from, to] : {std::pair{6, 18}, std::pair{18, 27}, std::pair{27, 43}}) {
    EXPECT_NE(Bytes(new_env.begin() + from, new_env.begin() + to),
              Bytes(old_env.begin() + from, old_env.begin() + to))
        << "bytes " << from << " to " << to;
  }
  EXPECT_EQ(new_provider().open(SecretPurpose::WebhookSecrets, new_env)->view(), "whsec_abc");

  // Idempotent: the converted envelope is current.
  auto again = cipher.rekey(SecretPurpose::WebhookSecrets, new_env);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

// Whether an envelope is current is decided from the version bytes alone: with 2 in bytes 1-4 it
// is current despite a broken last byte, an unknown first byte and a purpose other than the one it
// was sealed for.
TEST_F(RekeyCipherTest, ActiveVersionIsCurrentWithoutBeingOpened) {
  Bytes env = seal(new_provider(), SecretPurpose::ByokCredentials, "sk");
  env.back() ^= 0xff;  // a damaged tag is not noticed: nothing is opened
  env[0] = 0x7f;       // nor is the format byte read
  auto result = cipher.rekey(SecretPurpose::ConversationMessages, env);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  // Five bytes carrying the active version are enough.
  auto short_current = cipher.rekey(SecretPurpose::ByokCredentials, Bytes{1, 0, 0, 0, 2});
  ASSERT_TRUE(short_current.has_value());
  EXPECT_FALSE(short_current->has_value());
}

// One refused envelope, the purpose passed to rekey, and the error expected back.
struct FailureCase {
  std::string name;
  Bytes envelope;
  SecretPurpose purpose;
  RekeyError expected;
};

// Each case fails in a different place: fewer than five bytes is Truncated with no provider error,
// while anything longer reaches the previous provider and comes back as Kind::Open with its error.
std::vector<FailureCase> failure_cases() {
  const Bytes byok_v1 = seal(old_provider(), SecretPurpose::ByokCredentials, "sk");
  Bytes tampered = byok_v1;
  // Flipping the low bit of byte 20 leaves the version bytes intact, so the envelope reaches the
  // provider and fails authentication.
  tampered[20] ^= 1;
  // purpose_mismatch takes the requested purpose first and the sealed one second; version 3
  // belongs to neither provider; a version-1 envelope under a third KEK fails to authenticate.
  return {
      {"Empty", {}, SecretPurpose::ByokCredentials, {RekeyError::Kind::Truncated, std::nullopt}},
      {"FourBytes", {1, 0, 0, 0}, SecretPurpose::ByokCredentials,
       {RekeyError::Kind::Truncated, std::nullopt}},
      {"FiveBytesOfPreviousVersion", {1, 0, 0, 0, 1}, SecretPurpose::ByokCredentials,
       {RekeyError::Kind::Open, SecretProviderError::malformed()}},
      {"OtherPurpose", byok_v1, SecretPurpose::WebhookSecrets,
       {RekeyError::Kind::Open,
        SecretProviderError::purpose_mismatch(
            static_cast<std::uint8_t>(SecretPurpose::WebhookSecrets),
            static_cast<std::uint8_t>(SecretPurpose::ByokCredentials))}},
      {"ThirdVersion", seal(LocalKekSecretProvider(3, kek(kOldSeed)),
                            SecretPurpose::ByokCredentials, "sk"),
       SecretPurpose::ByokCredentials,
       {RekeyError::Kind::Open, SecretProviderError::key_version_unavailable(3)}},
      {"Tampered", tampered, SecretPurpose::ByokCredentials,
       {RekeyError::Kind::Open, SecretProviderError::not_authenticated()}},
      {"SealedUnderAnotherKek",
       seal(LocalKekSecretProvider(1, kek(0x33)), SecretPurpose::ByokCredentials, "sk"),
       SecretPurpose::ByokCredentials,
       {RekeyError::Kind::Open, SecretProviderError::not_authenticated()}},
  };
}

TEST_F(RekeyCipherTest, RefusesWhatThePreviousProviderCannotOpen) {
  for (const FailureCase& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    auto result = cipher.rekey(c.purpose, c.envelope);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
  }
}

// The previous provider opens the envelope, but an active provider without a KEK cannot seal,
// which is reported as Kind::Seal.
TEST(RekeyCipher, ActiveWithoutKekFailsToSeal) {
  const RekeyCipher cipher(old_provider(), LocalKekSecretProvider::without_kek(2));
  auto result = cipher.rekey(SecretPurpose::ByokCredentials,
                             seal(old_provider(), SecretPurpose::ByokCredentials, "sk"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (RekeyError{RekeyError::Kind::Seal, SecretProviderError::no_kek()}));
}

// With both providers at version 1, a version-1 envelope counts as current and is returned
// unconverted, even though the active provider uses the other seed's KEK.
TEST(RekeyCipher, EqualVersionsMakeEveryEnvelopeOfThatVersionCurrent) {
  const RekeyCipher cipher(old_provider(), LocalKekSecretProvider(1, kek(kNewSeed)));
  auto result = cipher.rekey(SecretPurpose::ByokCredentials,
                             seal(old_provider(), SecretPurpose::ByokCredentials, "sk"));
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace rekey_cipher_test
}  // namespace kestro::infra
