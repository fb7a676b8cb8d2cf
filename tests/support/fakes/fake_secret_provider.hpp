#pragma once

// A deterministic stand-in for envelope encryption. Envelopes keep the real layout (format byte,
// key version, purpose byte, 12-byte nonce, body, 16-byte tag) and open() checks them in the
// real order, but the "cipher" is a fixed XOR and the tag a checksum: tests see every refusal
// without any cryptography. fail_next() makes the next seal or open fail once.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/secret_provider.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSecretProvider final : public app::SecretProvider,
                                 public FailableFake<app::SecretProviderError> {
 public:
  explicit FakeSecretProvider(std::uint32_t key_version = 1, bool has_kek = true)
      : key_version_(key_version), has_kek_(has_kek) {}

  // The plaintext of the last seal, to check what was sealed.
  const std::vector<std::uint8_t>& last_sealed() const { return last_sealed_; }

  // app::SecretProvider
  std::uint32_t key_version() const override { return key_version_; }
  app::SecretProviderHealth health() const override;
  SealResult seal(app::SecretPurpose purpose, app::SecretBytes plaintext) const override;
  OpenResult open(app::SecretPurpose purpose, std::vector<std::uint8_t> envelope) const override;

 private:
  std::uint32_t key_version_;
  bool has_kek_;
  mutable std::vector<std::uint8_t> last_sealed_;
};

}  // namespace kestro::testing_support
