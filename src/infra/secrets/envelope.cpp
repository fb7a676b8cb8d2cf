/*
 * Builds and opens the secret envelope laid out in envelope.hpp. seal_envelope draws a nonce and
 * derives the data key for the key version and purpose with HKDF-SHA256. It then writes the
 * six-byte header and the nonce, and lets aes256_gcm_seal append ciphertext and tag with the
 * header as associated data. open_envelope checks the header against the caller's purpose and key
 * version before deriving the same key and authenticating. Derived keys live only in SecretBytes
 * for the length of one call.
 */
#include "infra/secrets/envelope.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/evp_handles.hpp"

namespace kestro::infra {

namespace envelope_local {
namespace {

using app::SecretProviderError;

constexpr std::string_view kInfoPrefix = "kestro/";
// The nonce follows the 6-byte header, and ciphertext starts at 6 + 12 = 18.
constexpr std::size_t kNonceOffset = kEnvelopeHeaderLen;
constexpr std::size_t kCiphertextOffset = kNonceOffset + kAesGcmNonceLen;

// The fetched algorithm is immutable and shareable between threads; the derived keys are not
// kept.
EVP_KDF* hkdf_algorithm() {
  // Fetched once, on first use: a function-local static is initialised once even when threads
  // race. It stays null if the fetch fails, which derive_data_key reports as a backend error.
  static const EvpKdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  return kdf.get();
}

// Most significant byte first: 258 (0x00000102) gives 00 00 01 02.
std::array<std::uint8_t, 4> big_endian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Purpose ids outside these three are reported as unsupported before any comparison with the
// requested purpose.
bool is_known_purpose(std::uint8_t id) {
  return id == static_cast<std::uint8_t>(app::SecretPurpose::ByokCredentials) ||
         id == static_cast<std::uint8_t>(app::SecretPurpose::ConversationMessages) ||
         id == static_cast<std::uint8_t>(app::SecretPurpose::WebhookSecrets);
}

std::array<std::uint8_t, kEnvelopeHeaderLen> header_of(std::uint32_t key_version,
                                                       app::SecretPurpose purpose) {
  const auto version = big_endian(key_version);
  return {kEnvelopeFormat, version[0], version[1], version[2], version[3],
          static_cast<std::uint8_t>(purpose)};
}

}  // namespace
}  // namespace envelope_local

// Reads bytes 1 to 4 without looking at the format byte, so five bytes are enough to report a
// version.
std::optional<std::uint32_t> envelope_key_version(std::span<const std::uint8_t> envelope) {
  if (envelope.size() < 5) return std::nullopt;
  return (std::uint32_t{envelope[1]} << 24) | (std::uint32_t{envelope[2]} << 16) |
         (std::uint32_t{envelope[3]} << 8) | std::uint32_t{envelope[4]};
}

std::expected<app::SecretBytes, app::SecretProviderError> derive_data_key(
    std::span<const std::uint8_t> kek, std::uint32_t key_version, app::SecretPurpose purpose) {
  // Info is the prefix plus the purpose name, laid out in a fixed buffer and passed with its exact
  // length, so no terminator is included.
  const std::string_view name = app::secret_purpose_name(purpose);
  std::array<char, 64> info{};
  const std::size_t info_len = envelope_local::kInfoPrefix.size() + name.size();
  envelope_local::kInfoPrefix.copy(info.data(), envelope_local::kInfoPrefix.size());
  name.copy(info.data() + envelope_local::kInfoPrefix.size(), name.size());
  // The salt ties each key to its version: the same KEK and purpose under versions 1 and 2 derive
  // different keys.
  auto salt = envelope_local::big_endian(key_version);

  EVP_KDF* kdf = envelope_local::hkdf_algorithm();
  if (kdf == nullptr)
    return std::unexpected(app::SecretProviderError::backend("HKDF-SHA256"));
  EvpKdfCtx ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return std::unexpected(app::SecretProviderError::backend("HKDF-SHA256"));

  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers; the KDF only reads these buffers (and copies the key
  // into memory it wipes when freed).
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(kek.data()),
                                        kek.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info_len),
      OSSL_PARAM_construct_end(),
  };
  app::SecretBytes key(kAesGcmKeyLen);
  // Asks for exactly 32 bytes, the AES-256 key length; the error queue is cleared since the
  // failure is reported as a backend error instead.
  if (EVP_KDF_derive(ctx.get(), key.bytes().data(), key.size(), params) != 1) {
    ERR_clear_error();
    return std::unexpected(app::SecretProviderError::backend("HKDF-SHA256"));
  }
  return key;
}

app::SecretProvider::SealResult seal_envelope(std::span<const std::uint8_t> kek,
                                              std::uint32_t key_version,
                                              app::SecretPurpose purpose,
                                              std::span<const std::uint8_t> plaintext) {
  // Every seal draws its own nonce, since one data key serves all envelopes of a version and
  // purpose.
  auto nonce = random_nonce();
  if (!nonce)
    return std::unexpected(app::SecretProviderError::backend("OsRng: " + nonce.error()));
  auto key = derive_data_key(kek, key_version, purpose);
  if (!key) return std::unexpected(key.error());

  const auto header = envelope_local::header_of(key_version, purpose);
  // Sized up front: g++ 12 warns falsely on insert after reserve.
  std::vector<std::uint8_t> envelope(envelope_local::kCiphertextOffset);
  std::copy(header.begin(), header.end(), envelope.begin());
  std::copy(nonce->begin(), nonce->end(), envelope.begin() + envelope_local::kNonceOffset);
  // The header is the associated data, so a changed format, version or purpose byte fails the tag;
  // a 10-byte plaintext yields 18 + 10 + 16 = 44 bytes.
  if (!aes256_gcm_seal(key->bytes(), *nonce, header, plaintext, envelope)) {
    return std::unexpected(app::SecretProviderError::backend("AES-GCM seal"));
  }
  return envelope;
}

app::SecretProvider::OpenResult open_envelope(std::span<const std::uint8_t> kek,
                                              std::uint32_t key_version,
                                              app::SecretPurpose purpose,
                                              std::span<const std::uint8_t> envelope) {
  // 34 bytes leave at least 16 after offset 18, which is what aes256_gcm_open asserts for the tag.
  if (envelope.size() < kEnvelopeOverhead)
    return std::unexpected(app::SecretProviderError::malformed());
  if (envelope[0] != kEnvelopeFormat) {
    return std::unexpected(app::SecretProviderError::unsupported_version(envelope[0]));
  }
  if (!envelope_local::is_known_purpose(envelope[5])) {
    return std::unexpected(app::SecretProviderError::unsupported_purpose(envelope[5]));
  }
  if (envelope[5] != static_cast<std::uint8_t>(purpose)) {
    return std::unexpected(app::SecretProviderError::purpose_mismatch(
        static_cast<std::uint8_t>(purpose), envelope[5]));
  }
  // The length check above leaves room for the version.
  if (const std::uint32_t found = *envelope_key_version(envelope); found != key_version) {
    // The error names the version the envelope carries, not the one requested.
    return std::unexpected(app::SecretProviderError::key_version_unavailable(found));
  }
  auto key = derive_data_key(kek, key_version, purpose);
  if (!key) return std::unexpected(key.error());
  auto plaintext = aes256_gcm_open(
      key->bytes(), envelope.subspan(envelope_local::kNonceOffset, kAesGcmNonceLen),
      envelope.first(kEnvelopeHeaderLen), envelope.subspan(envelope_local::kCiphertextOffset));
  if (!plaintext) {
    switch (plaintext.error()) {
      case AesGcmOpenFailure::Unauthenticated:
        return std::unexpected(app::SecretProviderError::not_authenticated());
      case AesGcmOpenFailure::Library:
        return std::unexpected(app::SecretProviderError::backend("AES-GCM open"));
    }
    // Every enumerator returns above; this tells the compiler the end is not reached.
    std::unreachable();
  }
  return std::move(*plaintext);
}

}  // namespace kestro::infra
