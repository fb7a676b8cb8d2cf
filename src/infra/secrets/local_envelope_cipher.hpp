#pragma once

// The EnvelopeCipher of MFA secrets: AES-256-GCM under the KEK itself, with no key version and no
// derived key. Envelope: 0x01, the 12-byte nonce, ciphertext, 16-byte tag; the associated data is
// the purpose text, and the format byte is outside it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/envelope_cipher.hpp"
#include "application/ports/secret_bytes.hpp"
#include "infra/secrets/key_source.hpp"

namespace kestro::infra {

// Logged by start-up when no KEK is configured and the cipher runs on an ephemeral key.
inline constexpr std::string_view kEphemeralMfaKekWarning =
    "KESTRO_MASTER_KEY ausente: cipher MFA usa KEK efímera en proceso (sólo dev)";

class LocalEnvelopeCipher final : public app::EnvelopeCipher {
 public:
  // `kek` is exactly 32 bytes (checked by the loader).
  explicit LocalEnvelopeCipher(app::SecretBytes kek);
  // A cipher on 32 fresh random bytes that live as long as it does: secrets sealed with it
  // cannot be opened after a restart. Fails with the random source's reason.
  static std::expected<LocalEnvelopeCipher, std::string> ephemeral();

  LocalEnvelopeCipher(LocalEnvelopeCipher&&) noexcept = default;
  LocalEnvelopeCipher& operator=(LocalEnvelopeCipher&&) noexcept = default;

  // app::EnvelopeCipher
  [[nodiscard]] SealResult seal(std::string_view purpose,
                                app::SecretBytes plaintext) const override;
  [[nodiscard]] OpenResult open(std::string_view purpose,
                                std::vector<std::uint8_t> envelope) const override;

 private:
  app::SecretBytes kek_;
};

// The cipher under the KEK of a File or Inline source, read and decoded exactly as the secret
// provider's; the errors are the provider's loading errors. An Absent source fails: start-up
// then uses `ephemeral()` and says so.
std::expected<LocalEnvelopeCipher, KekLoadError> build_local_envelope_cipher(
    const KeySource& source);

}  // namespace kestro::infra
