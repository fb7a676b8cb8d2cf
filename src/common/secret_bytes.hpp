#pragma once

// Key material and passwords: a fixed-size byte buffer overwritten with zeros before its memory
// is released, so a secret does not linger in freed heap blocks. Move-only; copies are explicit.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace kestro::common {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`; the caller still owns (and should wipe) the original.
  static SecretBytes copy_of(std::span<const unsigned char> bytes);
  static SecretBytes copy_of(std::string_view text);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] SecretBytes clone() const { return copy_of(bytes()); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  unsigned char* data() { return data_.get(); }
  const unsigned char* data() const { return data_.get(); }
  std::span<unsigned char> bytes() { return {data_.get(), size_}; }
  std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }
  // The same bytes read as text (a password, a base64 key).
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }

  // Keeps the first `size` bytes (size <= size()) and wipes the rest.
  void truncate(std::size_t size);

  // Constant-time comparison of contents (lengths are not secret).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  void wipe() noexcept;

  std::unique_ptr<unsigned char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites `bytes` with zeros in a way the optimiser cannot drop.
void wipe_bytes(std::span<unsigned char> bytes) noexcept;
void wipe_bytes(std::span<char> bytes) noexcept;

}  // namespace kestro::common
