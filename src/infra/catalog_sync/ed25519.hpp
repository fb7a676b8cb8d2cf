#pragma once

// Ed25519 (RFC 8032) and SHA-256 through OpenSSL's EVP interface, for the signed catalog.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestro::infra {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519Signed {
  Ed25519Signature signature;
  Ed25519PublicKey public_key;
};

// Derives the key pair from `seed` (RFC 8032 key generation) and signs `message`. The private
// key lives only inside the call and is freed, cleansed by OpenSSL, before it returns. The error
// names the OpenSSL step that failed.
[[nodiscard]] std::expected<Ed25519Signed, std::string> ed25519_sign(
    std::span<const std::uint8_t, 32> seed, std::string_view message);

// True when `signature` is a valid signature of `message` under `public_key`, false when it is
// not; an error when OpenSSL could not run the check at all.
[[nodiscard]] std::expected<bool, std::string> ed25519_verify(
    const Ed25519PublicKey& public_key, std::string_view message,
    std::span<const std::uint8_t, 64> signature);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits; an error only when OpenSSL fails.
[[nodiscard]] std::expected<std::string, std::string> sha256_hex(std::string_view bytes);

}  // namespace kestro::infra
