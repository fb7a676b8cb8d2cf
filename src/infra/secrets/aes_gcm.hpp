#pragma once

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, over OpenSSL EVP. The envelopes of stored
// secrets and of MFA secrets both use it, each with its own framing and associated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "application/ports/secret_bytes.hpp"

namespace kestro::infra {

inline constexpr std::size_t kAesGcmKeyLen = 32;
inline constexpr std::size_t kAesGcmNonceLen = 12;
inline constexpr std::size_t kAesGcmTagLen = 16;

using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceLen>;

// Fills `out` from the random source, or gives the library's reason for failing.
std::expected<void, std::string> fill_random(std::span<std::uint8_t> out);
// A fresh nonce from the random source, or the library's reason for failing.
std::expected<AesGcmNonce, std::string> random_nonce();

// Appends ciphertext and tag to `out`; false when the library refuses (in practice only for a
// plaintext beyond the algorithm's length limit), leaving `out` in an unspecified state.
[[nodiscard]] bool aes256_gcm_seal(std::span<const std::uint8_t> key,
                                   const AesGcmNonce& nonce, std::span<const std::uint8_t> aad,
                                   std::span<const std::uint8_t> plaintext,
                                   std::vector<std::uint8_t>& out);

enum class AesGcmOpenFailure {
  Unauthenticated,  // the tag does not match: altered input, wrong key, nonce or aad
  Library,          // the library failed before the tag could be checked
};

// `sealed` is ciphertext followed by the 16-byte tag; the caller checks it is at least that long.
std::expected<app::SecretBytes, AesGcmOpenFailure> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

}  // namespace kestro::infra
