#pragma once

// The failure of the envelope cipher of MFA secrets.

#include <string>
#include <utility>

namespace kestro::app {

struct EnvelopeCipherError {
  enum class Kind { UnknownPurpose, Malformed, NotAuthenticated, Cipher };

  Kind kind = Kind::Cipher;
  std::string detail;  // UnknownPurpose: the purpose; Cipher: the library's message

  static EnvelopeCipherError unknown_purpose(std::string purpose) {
    return {Kind::UnknownPurpose, std::move(purpose)};
  }
  static EnvelopeCipherError malformed() { return {Kind::Malformed, {}}; }
  static EnvelopeCipherError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static EnvelopeCipherError cipher(std::string text) { return {Kind::Cipher, std::move(text)}; }

  std::string display() const;

  friend bool operator==(const EnvelopeCipherError&, const EnvelopeCipherError&) = default;
};

}  // namespace kestro::app
