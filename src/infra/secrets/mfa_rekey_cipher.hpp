#pragma once

// Moves an MFA envelope from the previous KEK to the active one. MFA envelopes carry no key
// version, so "already current" means "opens under the active KEK"; only what does not is opened
// with the previous KEK and sealed again. Never touches storage.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "application/ports/envelope_cipher_error.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"

namespace kestro::infra {

struct MfaRekeyError {
  enum class Kind {
    Open,  // neither KEK opens the envelope; `cause` is the previous KEK's refusal
    Seal,  // the active KEK could not seal the plaintext
  };

  Kind kind = Kind::Open;
  app::EnvelopeCipherError cause;

  // For logs: what failed and the cipher's text. Never secret material.
  std::string display() const;

  friend bool operator==(const MfaRekeyError&, const MfaRekeyError&) = default;
};

class MfaRekeyCipher {
 public:
  // nullopt: the envelope already opens under the active KEK.
  using Result = std::expected<std::optional<std::vector<std::uint8_t>>, MfaRekeyError>;

  MfaRekeyCipher(LocalEnvelopeCipher previous, LocalEnvelopeCipher active);

  [[nodiscard]] Result rekey(std::span<const std::uint8_t> envelope) const;

 private:
  LocalEnvelopeCipher previous_;
  LocalEnvelopeCipher active_;
};

}  // namespace kestro::infra
