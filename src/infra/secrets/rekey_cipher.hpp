#pragma once

// Moves a secret envelope from the previous key version to the active one: open with the
// previous provider, seal again with the active one under the same purpose. Never touches
// storage; the rekey job reads and writes the rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/ports/secret_provider.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"

namespace kestro::infra {

struct RekeyError {
  enum class Kind {
    Truncated,  // 4 bytes or fewer: no key version to read
    Open,       // the previous provider refused the envelope
    Seal,       // the active provider could not seal the plaintext
  };

  Kind kind = Kind::Truncated;
  std::optional<app::SecretProviderError> cause;  // Open, Seal

  // For logs: the kind and, when there is one, the provider's text. Never secret material.
  std::string display() const;

  friend bool operator==(const RekeyError&, const RekeyError&) = default;
};

class RekeyCipher {
 public:
  // nullopt: the envelope already carries the active key version.
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, RekeyError>;

  // When both carry the same key version, every envelope of that version counts as current.
  RekeyCipher(LocalKekSecretProvider previous, LocalKekSecretProvider active);

  std::uint32_t previous_key_version() const { return previous_.key_version(); }
  std::uint32_t active_key_version() const { return active_.key_version(); }

  // An envelope of the active version is not opened, so a damaged one still counts as current.
  [[nodiscard]] Result rekey(app::SecretPurpose purpose,
                             std::span<const std::uint8_t> envelope) const;

 private:
  LocalKekSecretProvider previous_;
  LocalKekSecretProvider active_;
};

}  // namespace kestro::infra
