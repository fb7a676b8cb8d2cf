#pragma once

// Bytes that must not outlive their use: keys, plaintexts, generated secrets. The buffer is
// overwritten with zeros when the value is destroyed or wiped, and the type cannot be copied by
// accident (copy with `clone`). Moving hands the buffer over without leaving a copy behind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestro::app {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes, to fill in place.
  explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
  static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
  static SecretBytes copy_of(std::string_view text);

  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return copy_of(bytes()); }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::span<std::uint8_t> bytes() { return bytes_; }
  // The bytes read as text, for secrets made of text (passwords, hex secrets).
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // Zeros the buffer and empties the value.
  void wipe();

  // Constant time in the contents (lengths are not secret).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kestro::app
