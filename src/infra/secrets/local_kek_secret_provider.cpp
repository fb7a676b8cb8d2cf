/*
 * Seals and opens secrets for the provider port with one in-memory KEK and a fixed key version,
 * handing both to seal_envelope and open_envelope. Without a KEK the provider reports degraded
 * health and refuses every seal and open with no_kek before any envelope code runs.
 */
#include "infra/secrets/local_kek_secret_provider.hpp"

#include <cassert>
#include <string>
#include <utility>

#include "infra/secrets/envelope.hpp"

namespace kestro::infra {

LocalKekSecretProvider::LocalKekSecretProvider(std::uint32_t key_version, app::SecretBytes kek)
    : LocalKekSecretProvider(key_version, std::optional<app::SecretBytes>(std::move(kek))) {
  // This constructor always holds a key, so the dereference is valid; the length check runs only
  // in builds without NDEBUG.
  assert(kek_->size() == kKekLen);
}

LocalKekSecretProvider::LocalKekSecretProvider(std::uint32_t key_version,
                                               std::optional<app::SecretBytes> kek)
    : key_version_(key_version), kek_(std::move(kek)) {}

LocalKekSecretProvider LocalKekSecretProvider::without_kek(std::uint32_t key_version) {
  return LocalKekSecretProvider(key_version, std::optional<app::SecretBytes>());
}

app::SecretProviderHealth LocalKekSecretProvider::health() const {
  // The degraded reason is the exported text, so probes show what to configure.
  if (!kek_) return app::SecretProviderHealth::degraded(std::string(kKekAbsentReason));
  return app::SecretProviderHealth::ready();
}

auto LocalKekSecretProvider::seal(app::SecretPurpose purpose, app::SecretBytes plaintext) const
    -> SealResult {
  if (!kek_) return std::unexpected(app::SecretProviderError::no_kek());
  return seal_envelope(kek_->bytes(), key_version_, purpose, plaintext.bytes());
}

auto LocalKekSecretProvider::open(app::SecretPurpose purpose,
                                  std::vector<std::uint8_t> envelope) const -> OpenResult {
  if (!kek_) return std::unexpected(app::SecretProviderError::no_kek());
  // The envelope is passed with the provider's own key version.
  return open_envelope(kek_->bytes(), key_version_, purpose, envelope);
}

}  // namespace kestro::infra
