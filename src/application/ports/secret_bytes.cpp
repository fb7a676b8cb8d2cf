/*
 * Copies, move-assigns, wipes and compares SecretBytes, with OpenSSL doing the zeroing and the
 * constant-time comparison.
 */
#include "application/ports/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

namespace kestro::app {

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  SecretBytes out(text.size());
  std::copy(text.begin(), text.end(), out.bytes_.begin());
  return out;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this guard a self-move would wipe the very buffer it then keeps.
  if (this != &other) {
    // Zeroes the held secret before its buffer is replaced, instead of freeing it with its
    // contents.
    wipe();
    bytes_ = std::move(other.bytes_);
    // Leaves the source empty whatever the vector move left behind, so its destructor has nothing
    // to wipe.
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // OPENSSL_cleanse, unlike memset, is not removed as a dead store.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size() != b.size()) return false;
  // Two empty values are equal without calling CRYPTO_memcmp, so no data pointer of an empty
  // vector is passed.
  return a.empty() || CRYPTO_memcmp(a.bytes().data(), b.bytes().data(), a.size()) == 0;
}

}  // namespace kestro::app
