/*
 * Defines the error value of the provider-credential administration use cases: a kind, plus detail
 * text for backend failures only, created through the named factories.
 */
#pragma once

// The error of the provider-credential administration use cases.

#include <string>
#include <utility>

namespace kestro::app {

struct CredentialAdminError {
  enum class Kind { NotFound, ProviderNotFound, EmptySecret, SealFailed, StatusNotAllowed, Backend };

  // A default-constructed error is Backend with empty detail.
  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the repository error's display text

  static CredentialAdminError not_found() { return {Kind::NotFound, {}}; }
  static CredentialAdminError provider_not_found() { return {Kind::ProviderNotFound, {}}; }
  static CredentialAdminError empty_secret() { return {Kind::EmptySecret, {}}; }
  static CredentialAdminError seal_failed() { return {Kind::SealFailed, {}}; }
  static CredentialAdminError status_not_allowed() { return {Kind::StatusNotAllowed, {}}; }
  static CredentialAdminError backend(std::string text) {
    return {Kind::Backend, std::move(text)};
  }

  // Compares kind and detail, so two backend errors with different text are unequal.
  friend bool operator==(const CredentialAdminError&, const CredentialAdminError&) = default;
};

}  // namespace kestro::app
