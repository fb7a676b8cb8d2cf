#pragma once

// The error of the webhook administration use case.

#include <string>
#include <utility>

namespace kestro::app {

struct WebhookAdminError {
  enum class Kind {
    NotFound,
    InvalidUrl,
    // The URL's host is, or resolves to, an address that may not receive signed requests.
    TargetNotAllowed,
    EventsRequired,
    SealFailed,
    SecretGenerationFailed,
    Backend
  };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the repository error's display text

  static WebhookAdminError not_found() { return {Kind::NotFound, {}}; }
  static WebhookAdminError invalid_url() { return {Kind::InvalidUrl, {}}; }
  static WebhookAdminError target_not_allowed() { return {Kind::TargetNotAllowed, {}}; }
  static WebhookAdminError events_required() { return {Kind::EventsRequired, {}}; }
  static WebhookAdminError seal_failed() { return {Kind::SealFailed, {}}; }
  static WebhookAdminError secret_generation_failed() {
    return {Kind::SecretGenerationFailed, {}};
  }
  static WebhookAdminError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  friend bool operator==(const WebhookAdminError&, const WebhookAdminError&) = default;
};

}  // namespace kestro::app
