#pragma once

// The failure of the TOTP service.

#include <string>
#include <utility>

namespace kestro::app {

struct TotpError {
  enum class Kind { InvalidSecret, Adapter };

  Kind kind = Kind::Adapter;
  std::string detail;  // InvalidSecret: why the secret was refused; Adapter: the library's message

  static TotpError invalid_secret(std::string text) {
    return {Kind::InvalidSecret, std::move(text)};
  }
  static TotpError adapter(std::string text) { return {Kind::Adapter, std::move(text)}; }

  std::string display() const;

  friend bool operator==(const TotpError&, const TotpError&) = default;
};

}  // namespace kestro::app
