#include "infra/secrets/mfa_rekey_cipher.hpp"

#include <utility>

namespace kestro::infra {

std::string MfaRekeyError::display() const {
  switch (kind) {
    case Kind::Open: return "apertura con la KEK previa: " + cause.display();
    case Kind::Seal: return "sellado con la KEK activa: " + cause.display();
  }
  std::unreachable();
}

MfaRekeyCipher::MfaRekeyCipher(LocalEnvelopeCipher previous, LocalEnvelopeCipher active)
    : previous_(std::move(previous)), active_(std::move(active)) {}

auto MfaRekeyCipher::rekey(std::span<const std::uint8_t> envelope) const -> Result {
  const std::vector<std::uint8_t> bytes(envelope.begin(), envelope.end());
  // Authentication under the active KEK is the only mark of a converted envelope. Opening it
  // first also makes a second run, or equal keys, change nothing.
  if (active_.open(app::kMfaSecretsPurpose, bytes)) return std::nullopt;
  auto plaintext = previous_.open(app::kMfaSecretsPurpose, bytes);
  if (!plaintext) return std::unexpected(MfaRekeyError{MfaRekeyError::Kind::Open, plaintext.error()});
  auto sealed = active_.seal(app::kMfaSecretsPurpose, std::move(*plaintext));
  if (!sealed) return std::unexpected(MfaRekeyError{MfaRekeyError::Kind::Seal, sealed.error()});
  return std::move(*sealed);
}

}  // namespace kestro::infra
