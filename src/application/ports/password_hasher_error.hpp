#pragma once

// The failure of the password hasher.

#include <string>
#include <utility>

namespace kestro::app {

struct PasswordHasherError {
  enum class Kind { MalformedHash, Internal };

  Kind kind = Kind::Internal;
  std::string detail;  // Internal: the library's message

  static PasswordHasherError malformed_hash() { return {Kind::MalformedHash, {}}; }
  static PasswordHasherError internal(std::string text) {
    return {Kind::Internal, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const PasswordHasherError&, const PasswordHasherError&) = default;
};

}  // namespace kestro::app
