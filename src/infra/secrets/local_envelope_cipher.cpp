/*
 * Seals and opens MFA secrets with AES-256-GCM directly under one KEK, which is either loaded from
 * a key source or drawn at random for the life of the process. seal checks the purpose and draws a
 * nonce. It writes the format byte and nonce into the envelope and hands it to aes256_gcm_seal.
 * open checks the purpose, length and format byte, then passes the nonce slice and everything
 * after it to aes256_gcm_open. Both pass the purpose text as associated data, so the tag covers
 * it. The KEK is the only state and does not change after construction.
 */
#include "infra/secrets/local_envelope_cipher.hpp"

#include <algorithm>
#include <cassert>
#include <span>
#include <utility>

#include "infra/secrets/aes_gcm.hpp"

namespace kestro::infra {

namespace local_envelope_cipher_local {
namespace {

using app::EnvelopeCipherError;

// Leading byte of every envelope; open rejects any other value as malformed.
constexpr std::uint8_t kMfaEnvelopeFormat = 0x01;
constexpr std::size_t kNonceOffset = 1;
// Ciphertext starts right after the format byte and the nonce: 1 + kAesGcmNonceLen, which is 13
// for a 12-byte nonce.
constexpr std::size_t kCiphertextOffset = kNonceOffset + kAesGcmNonceLen;
// Format byte, nonce and tag: an empty plaintext seals to this many bytes.
constexpr std::size_t kMfaEnvelopeOverhead = kCiphertextOffset + kAesGcmTagLen;

// Views the purpose constant's characters as bytes, without copying, for use as associated data.
std::span<const std::uint8_t> purpose_aad() {
  return {reinterpret_cast<const std::uint8_t*>(app::kMfaSecretsPurpose.data()),
          app::kMfaSecretsPurpose.size()};
}

}  // namespace
}  // namespace local_envelope_cipher_local

LocalEnvelopeCipher::LocalEnvelopeCipher(app::SecretBytes kek) : kek_(std::move(kek)) {
  // Checked only in builds without NDEBUG; release builds rely on callers passing a key of
  // kAesGcmKeyLen bytes.
  assert(kek_.size() == kAesGcmKeyLen);
}

std::expected<LocalEnvelopeCipher, std::string> LocalEnvelopeCipher::ephemeral() {
  app::SecretBytes kek(kAesGcmKeyLen);
  // If randomness cannot be drawn, no cipher is returned, so a partly filled key is never used.
  auto filled = fill_random(kek.bytes());
  if (!filled) return std::unexpected(std::move(filled.error()));
  return LocalEnvelopeCipher(std::move(kek));
}

std::expected<LocalEnvelopeCipher, KekLoadError> build_local_envelope_cipher(
    const KeySource& source) {
  // Any loading error is returned as it is, and no cipher is built.
  auto kek = load_kek(source);
  if (!kek) return std::unexpected(std::move(kek.error()));
  return LocalEnvelopeCipher(std::move(*kek));
}

auto LocalEnvelopeCipher::seal(std::string_view purpose, app::SecretBytes plaintext) const
    -> SealResult {
  // Only the MFA purpose is served; any other purpose fails before a nonce is drawn.
  if (purpose != app::kMfaSecretsPurpose) {
    return std::unexpected(
        app::EnvelopeCipherError::unknown_purpose(std::string(purpose)));
  }
  // A fresh random nonce for each seal, because GCM needs a nonce never to repeat under one key.
  auto nonce = random_nonce();
  if (!nonce)
    return std::unexpected(
        app::EnvelopeCipherError::cipher("OsRng: " + nonce.error()));
  // Sized to the header alone: the format byte, then the nonce. open reads ciphertext and tag from
  // kCiphertextOffset onward, so whatever aes256_gcm_seal writes must follow these bytes.
  std::vector<std::uint8_t> envelope(local_envelope_cipher_local::kCiphertextOffset);
  envelope[0] = local_envelope_cipher_local::kMfaEnvelopeFormat;
  std::copy(nonce->begin(), nonce->end(),
            envelope.begin() + local_envelope_cipher_local::kNonceOffset);
  if (!aes256_gcm_seal(kek_.bytes(), *nonce, local_envelope_cipher_local::purpose_aad(),
                       plaintext.bytes(), envelope)) {
    return std::unexpected(
        app::EnvelopeCipherError::cipher("AES-GCM seal"));
  }
  return envelope;
}

auto LocalEnvelopeCipher::open(std::string_view purpose, std::vector<std::uint8_t> envelope) const
    -> OpenResult {
  if (purpose != app::kMfaSecretsPurpose) {
    return std::unexpected(
        app::EnvelopeCipherError::unknown_purpose(std::string(purpose)));
  }
  // With a 12-byte nonce and a 16-byte tag the minimum is 29 bytes: a 28-byte envelope is
  // malformed, and a 29-byte one goes on with an empty ciphertext.
  if (envelope.size() < local_envelope_cipher_local::kMfaEnvelopeOverhead ||
      envelope[0] != local_envelope_cipher_local::kMfaEnvelopeFormat) {
    return std::unexpected(app::EnvelopeCipherError::malformed());
  }
  const std::span<const std::uint8_t> bytes(envelope);
  // The nonce comes from the envelope itself, and the subspan from kCiphertextOffset holds
  // ciphertext and tag together; the format byte is not part of the authenticated data.
  auto plaintext = aes256_gcm_open(
      kek_.bytes(), bytes.subspan(local_envelope_cipher_local::kNonceOffset, kAesGcmNonceLen),
      local_envelope_cipher_local::purpose_aad(),
      bytes.subspan(local_envelope_cipher_local::kCiphertextOffset));
  if (!plaintext) {
    // A tag mismatch is kept apart from library faults, so callers receive not_authenticated only
    // for the former.
    switch (plaintext.error()) {
      case AesGcmOpenFailure::Unauthenticated:
        return std::unexpected(
            app::EnvelopeCipherError::not_authenticated());
      case AesGcmOpenFailure::Library:
        return std::unexpected(
            app::EnvelopeCipherError::cipher("AES-GCM open"));
    }
    std::unreachable();
  }
  return std::move(*plaintext);
}

}  // namespace kestro::infra
