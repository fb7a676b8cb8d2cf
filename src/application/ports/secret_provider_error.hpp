#pragma once

// The failures of the envelope encryption of stored secrets, and the narrower form in which the
// conversation use case reports a failed sealing.

#include <cstdint>
#include <string>
#include <utility>

namespace kestro::app {

struct SecretProviderError {
  enum class Kind {
    NoKek,
    Malformed,
    UnsupportedVersion,
    UnsupportedPurpose,
    PurposeMismatch,
    KeyVersionUnavailable,
    NotAuthenticated,
    Backend,
  };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: what failed (never key material or plaintext)
  // What the refused envelope carried, for logs and callers (the display text leaves it out):
  // the format byte (UnsupportedVersion), the purpose byte (UnsupportedPurpose, PurposeMismatch)
  // or the key version (KeyVersionUnavailable), so operators can tell which key a row needs.
  std::uint32_t found = 0;
  std::uint8_t expected_purpose = 0;  // PurposeMismatch: the purpose the caller asked for

  static SecretProviderError no_kek() { return {Kind::NoKek, {}}; }
  static SecretProviderError malformed() { return {Kind::Malformed, {}}; }
  static SecretProviderError unsupported_version(std::uint8_t format) {
    return {Kind::UnsupportedVersion, {}, format};
  }
  static SecretProviderError unsupported_purpose(std::uint8_t purpose) {
    return {Kind::UnsupportedPurpose, {}, purpose};
  }
  static SecretProviderError purpose_mismatch(std::uint8_t expected, std::uint8_t found) {
    return {Kind::PurposeMismatch, {}, found, expected};
  }
  static SecretProviderError key_version_unavailable(std::uint32_t found) {
    return {Kind::KeyVersionUnavailable, {}, found};
  }
  static SecretProviderError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static SecretProviderError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  std::string display() const;

  friend bool operator==(const SecretProviderError&, const SecretProviderError&) = default;
};

struct KeyAvailabilityError {
  enum class Kind { NoKek, Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the provider's text

  static KeyAvailabilityError no_kek() { return {Kind::NoKek, {}}; }
  static KeyAvailabilityError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  std::string display() const;

  friend bool operator==(const KeyAvailabilityError&, const KeyAvailabilityError&) = default;
};

}  // namespace kestro::app
