#pragma once

// The secret envelope: the byte string in which provider credentials, conversation message
// contents and webhook secrets are stored.
//
//   offset 0   1 byte   format, 0x01
//          1   4 bytes  key version, big-endian (rekeying reads it in SQL, so it stays here)
//          5   1 byte   purpose id
//          6  12 bytes  AES-GCM nonce
//         18   n bytes  ciphertext
//       18+n  16 bytes  tag
//
// The first six bytes are the associated data, so none of them can change unnoticed. Each
// (key version, purpose) pair has its own data key, derived from the KEK with HKDF-SHA256.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "application/ports/secret_provider.hpp"

namespace kestro::infra {

inline constexpr std::uint8_t kEnvelopeFormat = 0x01;
inline constexpr std::size_t kEnvelopeHeaderLen = 6;
// Header, nonce and tag: an empty plaintext seals to this many bytes.
inline constexpr std::size_t kEnvelopeOverhead = 34;
inline constexpr std::size_t kKekLen = 32;

// Bytes 1 to 4 read big-endian, or nullopt when the envelope is too short to hold them.
std::optional<std::uint32_t> envelope_key_version(std::span<const std::uint8_t> envelope);

// HKDF-SHA256 (RFC 5869): salt = key version big-endian, input key = the KEK,
// info = "kestro/" + purpose name, 32 bytes out. Backend when the library fails.
std::expected<app::SecretBytes, app::SecretProviderError> derive_data_key(
    std::span<const std::uint8_t> kek, std::uint32_t key_version, app::SecretPurpose purpose);

// The envelope of `plaintext` under a fresh nonce and the data key of (key_version, purpose).
app::SecretProvider::SealResult seal_envelope(std::span<const std::uint8_t> kek,
                                              std::uint32_t key_version,
                                              app::SecretPurpose purpose,
                                              std::span<const std::uint8_t> plaintext);

// Checks, in order: length, format byte, known purpose, the requested purpose, the key version;
// then authenticates and decrypts. The first failing check decides the error.
app::SecretProvider::OpenResult open_envelope(std::span<const std::uint8_t> kek,
                                              std::uint32_t key_version,
                                              app::SecretPurpose purpose,
                                              std::span<const std::uint8_t> envelope);

}  // namespace kestro::infra
