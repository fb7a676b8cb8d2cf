/*
 * Provides a heap buffer for secret bytes that is overwritten with OPENSSL_cleanse before it is
 * freed or replaced, and an equality test whose timing does not depend on the contents. A move
 * hands over the pointer and sets the source's size to zero, so only the new owner wipes the
 * bytes.
 */
#include "common/secret_bytes.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace kestro::common {

void wipe_bytes(std::span<unsigned char> bytes) noexcept {
  // Skips the call for empty spans, whose data pointer may be null.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe_bytes(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size == 0 ? nullptr : std::make_unique<unsigned char[]>(size)), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const unsigned char> bytes) {
  SecretBytes out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.data());
  return out;
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  return copy_of(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check, a self-move would wipe the buffer it is about to keep.
  if (this != &other) {
    // The old contents are wiped before the unique_ptr assignment frees them.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() noexcept {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
}

void SecretBytes::truncate(std::size_t size) {
  assert(size <= size_);
  // Wipes the bytes from `size` to the old end; the allocation itself is kept.
  wipe_bytes(std::span(data_.get() + size, size_ - size));
  size_ = size;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  // Two empty buffers may both hold null pointers, so the comparison call is skipped.
  if (a.size_ == 0) return true;
  return CRYPTO_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

}  // namespace kestro::common
