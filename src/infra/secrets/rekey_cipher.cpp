/*
 * Rekeys one envelope between two LocalKekSecretProviders. It reads the key version stored in the
 * envelope and returns nullopt when that is the active version. Otherwise it opens with the
 * previous provider and seals with the active one. Any failure becomes a RekeyError that records
 * the step and the provider's error.
 */
#include "infra/secrets/rekey_cipher.hpp"

#include <utility>

#include "infra/secrets/envelope.hpp"

namespace kestro::infra {

std::string RekeyError::display() const {
  switch (kind) {
    case Kind::Truncated: return "envelope truncado";
    // rekey sets cause for Open and Seal, so the dereference holds for the errors it builds.
    case Kind::Open: return "apertura con la KEK previa: " + cause->display();
    case Kind::Seal: return "sellado con la KEK activa: " + cause->display();
  }
  std::unreachable();
}

RekeyCipher::RekeyCipher(LocalKekSecretProvider previous, LocalKekSecretProvider active)
    : previous_(std::move(previous)), active_(std::move(active)) {}

auto RekeyCipher::rekey(app::SecretPurpose purpose, std::span<const std::uint8_t> envelope) const
    -> Result {
  const auto version = envelope_key_version(envelope);
  // Truncated carries no cause; display does not read it for this kind.
  if (!version) return std::unexpected(RekeyError{RekeyError::Kind::Truncated, std::nullopt});
  // Only the active version is compared, so an envelope of any other version goes to the previous
  // provider to open.
  if (*version == active_.key_version()) return std::nullopt;

  // The plaintext is a SecretBytes: it is wiped however this returns.
  auto plaintext =
      previous_.open(purpose, std::vector<std::uint8_t>(envelope.begin(), envelope.end()));
  if (!plaintext) return std::unexpected(RekeyError{RekeyError::Kind::Open, plaintext.error()});
  auto sealed = active_.seal(purpose, std::move(*plaintext));
  if (!sealed) return std::unexpected(RekeyError{RekeyError::Kind::Seal, sealed.error()});
  return std::move(*sealed);
}

}  // namespace kestro::infra
