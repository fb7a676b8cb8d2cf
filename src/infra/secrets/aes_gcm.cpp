/*
 * Wraps OpenSSL EVP for AES-256-GCM. Seal and open each run init, associated data, body, Final and
 * the tag step on a fresh cipher context, which EvpCipherCtx frees on every return. Both feed data
 * through update_in_pieces, which splits inputs into int-sized chunks because EVP counts lengths
 * in int. fill_random and random_nonce draw from the library's random source and turn its error
 * queue into text through last_openssl_error.
 */
#include "infra/secrets/aes_gcm.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cassert>

#include "infra/secrets/evp_handles.hpp"

namespace kestro::infra {

namespace aes_gcm_local {
namespace {

// EVP takes lengths as int; longer inputs go through in pieces of this size.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Takes the oldest queued error code and clears the rest of the thread's queue, so a later failure
// does not report a stale entry; an empty queue gives the fixed fallback text.
std::string last_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "error desconocido";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int as_int(std::size_t n) { return static_cast<int>(n); }

// Feeds `in` through EVP_EncryptUpdate or EVP_DecryptUpdate, writing to `out` (null for aad).
template <typename Update>
bool update_in_pieces(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out,
                      std::span<const std::uint8_t> in) {
  std::size_t done = 0;
  // A 3 GiB input runs three times with 1 GiB pieces; an empty input makes no call at all.
  while (done < in.size()) {
    const std::size_t piece = std::min(kMaxPiece, in.size() - done);
    int written = 0;
    if (update(ctx, out == nullptr ? nullptr : out + done, &written, in.data() + done,
               as_int(piece)) != 1) {
      return false;
    }
    // Only output pieces are checked: GCM is a stream mode, so each piece yields exactly as many
    // bytes as went in, while aad calls write nothing.
    if (out != nullptr && static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

}  // namespace
}  // namespace aes_gcm_local

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), aes_gcm_local::as_int(out.size())) != 1)
    return std::unexpected(aes_gcm_local::last_openssl_error());
  return {};
}

std::expected<AesGcmNonce, std::string> random_nonce() {
  AesGcmNonce nonce{};
  auto filled = fill_random(nonce);
  if (!filled) return std::unexpected(filled.error());
  return nonce;
}

bool aes256_gcm_seal(std::span<const std::uint8_t> key, const AesGcmNonce& nonce,
                     std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                     std::vector<std::uint8_t>& out) {
  assert(key.size() == kAesGcmKeyLen);
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return false;
  }
  if (!aes_gcm_local::update_in_pieces(EVP_EncryptUpdate, ctx.get(), nullptr, aad)) return false;

  // Earlier contents of out are kept; ciphertext goes after them and the 16-byte tag right after
  // it, e.g. 5 existing bytes and 10 of plaintext resize out to 31.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAesGcmTagLen);
  std::uint8_t* cipher_out = out.data() + start;
  if (!aes_gcm_local::update_in_pieces(EVP_EncryptUpdate, ctx.get(), cipher_out, plaintext))
    return false;
  int tail = 0;
  // GCM is a stream mode: Final writes nothing, but it must run before the tag exists.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher_out + plaintext.size(), &tail) != 1 || tail != 0) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aes_gcm_local::as_int(kAesGcmTagLen),
                          cipher_out + plaintext.size()) != 1) {
    return false;
  }
  return true;
}

std::expected<app::SecretBytes, AesGcmOpenFailure> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  assert(key.size() == kAesGcmKeyLen);
  assert(nonce.size() == kAesGcmNonceLen);
  assert(sealed.size() >= kAesGcmTagLen);
  // The tag is the last 16 bytes; everything before it is ciphertext, possibly empty.
  const auto ciphertext = sealed.first(sealed.size() - kAesGcmTagLen);
  const auto tag = sealed.last(kAesGcmTagLen);

  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(AesGcmOpenFailure::Library);
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) {
    return std::unexpected(AesGcmOpenFailure::Library);
  }
  if (!aes_gcm_local::update_in_pieces(EVP_DecryptUpdate, ctx.get(), nullptr, aad)) {
    return std::unexpected(AesGcmOpenFailure::Library);
  }
  // Decrypts straight into SecretBytes of the ciphertext's length; the bytes are returned only
  // after Final accepts the tag.
  app::SecretBytes plaintext(ciphertext.size());
  if (!aes_gcm_local::update_in_pieces(EVP_DecryptUpdate, ctx.get(), plaintext.bytes().data(),
                                       ciphertext)) {
    return std::unexpected(AesGcmOpenFailure::Library);
  }
  // The ctrl takes a non-const pointer but only reads the expected tag.
  std::array<std::uint8_t, kAesGcmTagLen> expected_tag{};
  std::copy(tag.begin(), tag.end(), expected_tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aes_gcm_local::as_int(kAesGcmTagLen),
                          expected_tag.data()) != 1) {
    return std::unexpected(AesGcmOpenFailure::Library);
  }
  int tail = 0;
  // Final is where the expected tag is compared, so its failure means the input did not
  // authenticate; the queued error is cleared because this outcome is reported by value, not as
  // library text.
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.bytes().data() + ciphertext.size(), &tail) != 1) {
    ERR_clear_error();
    return std::unexpected(AesGcmOpenFailure::Unauthenticated);
  }
  return plaintext;
}

}  // namespace kestro::infra
