#pragma once

// Secrets handed to a person exactly once (API keys, webhook signing secrets, temporary
// passwords), drawn from the operating system's random source, and the sealing of secrets
// through the secret provider. Random buffers are zeroed once the text is built.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/secret_bytes.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/usecases/admin/credential_admin_error.hpp"
#include "application/usecases/admin/webhook_admin_error.hpp"

namespace kestro::app {

// The operating system's random source failed; the caller turns this into its own error.
struct RandomSourceError {
  std::string detail;  // the system's error text
  std::string display() const { return "OsRng: " + detail; }
  friend bool operator==(const RandomSourceError&, const RandomSourceError&) = default;
};

struct TemporaryPasswordError {
  std::string display() const { return "OsRng falló al emitir temporary_password"; }
  friend bool operator==(const TemporaryPasswordError&, const TemporaryPasswordError&) = default;
};

// Fills `out` from the operating system, continuing short reads and retrying interrupted ones.
[[nodiscard]] std::expected<void, RandomSourceError> fill_random(std::span<std::uint8_t> out);

// "ak_" and 12 random bytes in lower-case hex: 27 characters, stored in clear for lookup.
[[nodiscard]] std::expected<std::string, RandomSourceError> generate_api_key_prefix();
// 32 random bytes in lower-case hex: the API key secret, 64 characters.
[[nodiscard]] std::expected<SecretBytes, RandomSourceError> generate_hex_secret();
// 32 random bytes in lower-case hex: a webhook signing secret, 64 characters.
[[nodiscard]] std::expected<SecretBytes, RandomSourceError> generate_webhook_secret();
// 24 characters, each a random byte's low six bits indexing A-Z, a-z, 0-9, "-", "_".
[[nodiscard]] std::expected<SecretBytes, TemporaryPasswordError> generate_temporary_password();

// The display hints of a secret: its first and its last six bytes. The whole secret stands in
// for a hint when it is six bytes or shorter or when the cut would split a character.
std::pair<std::string, std::string> secret_prefix_suffix(std::string_view secret);

// White space trimmed, not empty and starting with "https://" in any letter case. The caller
// keeps the URL as given.
[[nodiscard]] std::expected<void, WebhookAdminError> validate_webhook_url(std::string_view url);

// Seals a copy of `secret` under the webhook-secret purpose; the copy is zeroed either way.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, WebhookAdminError> seal_new_webhook_secret(
    const SecretProvider& secrets, const SecretBytes& secret);

// The failure paths of sealing: log the provider's error (never the secret) and give the use
// case's SealFailed.
WebhookAdminError seal_webhook_secret(const SecretProviderError& error);
CredentialAdminError seal_credential_secret(const SecretProviderError& error);

}  // namespace kestro::app
