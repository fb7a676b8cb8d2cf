#pragma once

// The failures of the envelope encryption of stored secrets, and the narrower form in which the
// conversation use case reports a failed sealing.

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

  static SecretProviderError no_kek() { return {Kind::NoKek, {}}; }
  static SecretProviderError malformed() { return {Kind::Malformed, {}}; }
  static SecretProviderError unsupported_version() { return {Kind::UnsupportedVersion, {}}; }
  static SecretProviderError unsupported_purpose() { return {Kind::UnsupportedPurpose, {}}; }
  static SecretProviderError purpose_mismatch() { return {Kind::PurposeMismatch, {}}; }
  static SecretProviderError key_version_unavailable() { return {Kind::KeyVersionUnavailable, {}}; }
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
