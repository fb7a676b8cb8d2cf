/*
 * Wraps OpenSSL's one-shot EVP signing and verification for Ed25519, and a SHA-256 digest rendered
 * as hexadecimal. Each call builds its key and digest context in EvpPkey and EvpMdCtx handles that
 * live only for that call, so nothing is kept between calls. Signing derives the public key from
 * the seed and returns it with the signature. A caller can then verify later with only public
 * material.
 */
#include "infra/catalog_sync/ed25519.hpp"

#include <openssl/evp.h>

#include <cstddef>

#include "infra/secrets/evp_handles.hpp"

namespace kestro::infra {
namespace ed25519_local {
namespace {

// Reinterprets the view's chars as the unsigned bytes OpenSSL expects, without copying.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace
}  // namespace ed25519_local

std::expected<Ed25519Signed, std::string> ed25519_sign(std::span<const std::uint8_t, 32> seed,
                                                       std::string_view message) {
  EvpPkey key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::unexpected("EVP_PKEY_new_raw_private_key failed");

  Ed25519Signed out{};
  // The length is in/out: OpenSSL writes back how many bytes it produced, and anything other than
  // 32 is treated as a failure.
  std::size_t public_length = out.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &public_length) != 1 ||
      public_length != out.public_key.size()) {
    return std::unexpected("EVP_PKEY_get_raw_public_key failed");
  }

  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected("EVP_MD_CTX_new failed");
  // Ed25519 hashes internally: no digest is named and the message goes in one shot.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected("EVP_DigestSignInit failed");
  }
  // The same in/out length pattern: a signature that is not exactly 64 bytes counts as a failed
  // signing.
  std::size_t signature_length = out.signature.size();
  if (EVP_DigestSign(ctx.get(), out.signature.data(), &signature_length,
                     ed25519_local::bytes_of(message), message.size()) != 1 ||
      signature_length != out.signature.size()) {
    return std::unexpected("EVP_DigestSign failed");
  }
  return out;
}

std::expected<bool, std::string> ed25519_verify(const Ed25519PublicKey& public_key,
                                                std::string_view message,
                                                std::span<const std::uint8_t, 64> signature) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                          public_key.size()));
  if (!key) return std::unexpected("EVP_PKEY_new_raw_public_key failed");
  EvpMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return std::unexpected("EVP_MD_CTX_new failed");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::unexpected("EVP_DigestVerifyInit failed");
  }
  // 1 valid, 0 a signature that does not verify; anything else is a failure to check, which
  // for Ed25519 is also how a malformed signature is reported.
  const int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                       ed25519_local::bytes_of(message), message.size());
  // Only verdict 1 becomes true; 0 and every other verdict come back as false, never as an error.
  return verdict == 1;
}

std::expected<std::string, std::string> sha256_hex(std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits any digest; the length check below then insists on SHA-256's 32 bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    return std::unexpected("EVP_Digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: a byte 0xA7 becomes "a7", so 32 bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace kestro::infra
