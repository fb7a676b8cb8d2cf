#include "application/ports/secret_bytes.hpp"

#include <utility>

#include <openssl/crypto.h>

namespace kestro::app {

SecretBytes SecretBytes::zeros(std::size_t size) {
  return SecretBytes(std::vector<std::uint8_t>(size, 0));
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  return SecretBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SecretBytes SecretBytes::copy_of(std::string_view text) {
  return SecretBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // OPENSSL_cleanse, unlike memset, is not removed as a dead store.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace kestro::app
