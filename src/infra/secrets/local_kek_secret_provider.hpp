#pragma once

// The SecretProvider over one 32-byte key-encryption key held in memory. Immutable after
// construction, so any number of threads may seal and open at once.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "application/ports/secret_bytes.hpp"
#include "application/ports/secret_provider.hpp"

namespace kestro::infra {

// Why a provider without a key is degraded; the readiness probe and the health line show it.
inline constexpr std::string_view kKekAbsentReason =
    "KEK ausente: configurar KESTRO_MASTER_KEY o KESTRO_MASTER_KEY_FILE";

class LocalKekSecretProvider final : public app::SecretProvider {
 public:
  // Ready, with `kek` (exactly 32 bytes, checked by the loader) under `key_version`.
  LocalKekSecretProvider(std::uint32_t key_version, app::SecretBytes kek);
  // Degraded: every seal and open answers NoKek. Outside production only.
  static LocalKekSecretProvider without_kek(std::uint32_t key_version);

  LocalKekSecretProvider(LocalKekSecretProvider&&) noexcept = default;
  LocalKekSecretProvider& operator=(LocalKekSecretProvider&&) noexcept = default;

  // app::SecretProvider
  std::uint32_t key_version() const override { return key_version_; }
  app::SecretProviderHealth health() const override;
  [[nodiscard]] SealResult seal(app::SecretPurpose purpose,
                                app::SecretBytes plaintext) const override;
  [[nodiscard]] OpenResult open(app::SecretPurpose purpose,
                                std::vector<std::uint8_t> envelope) const override;

 private:
  LocalKekSecretProvider(std::uint32_t key_version, std::optional<app::SecretBytes> kek);

  std::uint32_t key_version_;
  std::optional<app::SecretBytes> kek_;  // absent: degraded
};

}  // namespace kestro::infra
