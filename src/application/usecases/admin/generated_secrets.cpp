/*
 * Produces one-time secrets from the kernel's getrandom source and wraps sealing failures for the
 * webhook and credential use cases. fill_random is the only reader of the random source;
 * random_hex and generate_temporary_password draw raw bytes through it and map them to text held
 * in SecretBytes. secret_prefix_suffix derives display hints, and validate_webhook_url checks a
 * URL's scheme. The seal helpers log a provider failure and turn it into the use case's SealFailed
 * error.
 */
#include "application/usecases/admin/generated_secrets.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace generated_secrets_local {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Number of bytes shown at each end of a secret by secret_prefix_suffix.
constexpr std::size_t kHintBytes = 6;

// `count` random bytes as lower-case hex, the random buffer zeroed afterwards.
std::expected<SecretBytes, RandomSourceError> random_hex(std::size_t count) {
  SecretBytes random(count);
  // On failure no hex buffer is built, and the random-source error is passed up unchanged.
  if (auto filled = fill_random(random.bytes()); !filled) {
    return std::unexpected(filled.error());
  }
  SecretBytes hex(count * 2);
  auto out = hex.bytes();
  auto in = random.bytes();
  for (std::size_t i = 0; i < count; ++i) {
    // The high nibble comes first, so byte 0xA5 becomes "a5". The output is exactly twice count
    // characters.
    out[2 * i] = static_cast<std::uint8_t>(kHexDigits[in[i] >> 4]);
    out[2 * i + 1] = static_cast<std::uint8_t>(kHexDigits[in[i] & 0xF]);
  }
  return hex;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so cutting just before one would split a
// character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool starts_with_https(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace
}  // namespace generated_secrets_local

std::expected<void, RandomSourceError> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps reading until the span is full.
  // An empty span succeeds at once.
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call is retried; any other failure returns the errno text.
      if (errno == EINTR) continue;
      return std::unexpected(RandomSourceError{std::strerror(errno)});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, RandomSourceError> generate_api_key_prefix() {
  auto hex = generated_secrets_local::random_hex(12);
  if (!hex) return std::unexpected(hex.error());
  return "ak_" + std::string(hex->view());
}

std::expected<SecretBytes, RandomSourceError> generate_hex_secret() {
  return generated_secrets_local::random_hex(32);
}

std::expected<SecretBytes, RandomSourceError> generate_webhook_secret() {
  return generated_secrets_local::random_hex(32);
}

std::expected<SecretBytes, TemporaryPasswordError> generate_temporary_password() {
  constexpr std::size_t kLength = 24;
  SecretBytes random(kLength);
  // The random-source detail is dropped, and the caller gets only TemporaryPasswordError.
  if (!fill_random(random.bytes())) return std::unexpected(TemporaryPasswordError{});
  SecretBytes password(kLength);
  auto out = password.bytes();
  auto in = random.bytes();
  for (std::size_t i = 0; i < kLength; ++i) {
    // The low six bits give an index from 0 to 63, one per alphabet character. Because 256 is a
    // multiple of 64, every character is equally likely; for example, byte 0xC1 gives 1, which is
    // 'B'.
    out[i] = static_cast<std::uint8_t>(generated_secrets_local::kPasswordAlphabet[in[i] & 0x3F]);
  }
  return password;
}

std::pair<std::string, std::string> secret_prefix_suffix(std::string_view secret) {
  // For example, "abcdefghij" gives "abcdef" and "efghij", while "abc" gives "abc" for both.
  if (secret.size() <= generated_secrets_local::kHintBytes)
    return {std::string(secret), std::string(secret)};
  const std::size_t suffix_start = secret.size() - generated_secrets_local::kHintBytes;
  // A continuation byte at index 6 means the first six bytes end inside a character, so the whole
  // secret is used.
  std::string prefix(
      generated_secrets_local::is_continuation_byte(secret[generated_secrets_local::kHintBytes])
          ? secret
          : secret.substr(0, generated_secrets_local::kHintBytes));
  // Likewise, a continuation byte at the suffix start would cut a character, so the whole secret
  // stands in.
  std::string suffix(generated_secrets_local::is_continuation_byte(secret[suffix_start])
                         ? secret
                         : secret.substr(suffix_start));
  return {std::move(prefix), std::move(suffix)};
}

std::expected<void, WebhookAdminError> validate_webhook_url(std::string_view url) {
  const std::string_view trimmed = common::trim_white_space(url);
  if (trimmed.empty() || !generated_secrets_local::starts_with_https(trimmed)) {
    return std::unexpected(WebhookAdminError::invalid_url());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, WebhookAdminError> seal_new_webhook_secret(
    const SecretProvider& secrets, const SecretBytes& secret) {
  // seal() owns and wipes the copy whatever the outcome.
  auto sealed = secrets.seal(SecretPurpose::WebhookSecrets, secret.clone());
  // The failure is logged and mapped to SealFailed by seal_webhook_secret.
  if (!sealed) return std::unexpected(seal_webhook_secret(sealed.error()));
  return std::move(*sealed);
}

WebhookAdminError seal_webhook_secret(const SecretProviderError& error) {
  // Only the provider error's display text is logged.
  logging::warn("kestro_application::usecases::admin::webhooks",
                "fallo al sellar secreto de webhook", {{"reason", error.display()}});
  return WebhookAdminError::seal_failed();
}

CredentialAdminError seal_credential_secret(const SecretProviderError& error) {
  logging::warn("kestro_application::usecases::admin::credentials",
                "fallo al sellar credencial BYOK", {{"reason", error.display()}});
  return CredentialAdminError::seal_failed();
}

}  // namespace kestro::app
