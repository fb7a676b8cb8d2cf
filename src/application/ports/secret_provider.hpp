#pragma once

// Envelope encryption of the secrets kept in PostgreSQL (provider credentials, conversation
// message contents, webhook signing secrets). Synchronous: sealing is in-memory work.
// LocalKekSecretProvider in production, FakeSecretProvider in tests.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/secret_bytes.hpp"
#include "application/ports/secret_provider_error.hpp"

namespace kestro::app {

// What a secret is for. The id is the envelope's purpose byte; the name feeds the key
// derivation and equals the `crypto_purpose` column of the owning table.
enum class SecretPurpose : std::uint8_t {
  ByokCredentials = 1,
  ConversationMessages = 2,
  WebhookSecrets = 3,
};

// "byok_credentials", "conversation_messages", "webhook_secrets".
std::string_view secret_purpose_name(SecretPurpose purpose);

// Decided when the provider is built and never changed afterwards.
struct SecretProviderHealth {
  enum class State { Ready, Degraded, Fail };

  State state = State::Ready;
  std::string reason;  // Degraded, Fail

  static SecretProviderHealth ready() { return {State::Ready, {}}; }
  static SecretProviderHealth degraded(std::string reason) {
    return {State::Degraded, std::move(reason)};
  }
  static SecretProviderHealth fail(std::string reason) { return {State::Fail, std::move(reason)}; }

  friend bool operator==(const SecretProviderHealth&, const SecretProviderHealth&) = default;
};

class SecretProvider {
 public:
  using SealResult = std::expected<std::vector<std::uint8_t>, SecretProviderError>;
  using OpenResult = std::expected<SecretBytes, SecretProviderError>;

  virtual ~SecretProvider() = default;

  // The active key version, written into every envelope sealed and required of every one opened.
  virtual std::uint32_t key_version() const = 0;
  // A copy of the health fixed at construction. Never fails, never blocks.
  virtual SecretProviderHealth health() const = 0;
  // The envelope of `plaintext` under `purpose`; NoKek without a key, Backend when the cipher or
  // the random source fails. The plaintext is wiped when the call returns.
  [[nodiscard]] virtual SealResult seal(SecretPurpose purpose, SecretBytes plaintext) const = 0;
  // The plaintext of an envelope sealed under `purpose` with the active key version; refuses a
  // wrong format byte, an unknown or different purpose, another key version, a short or
  // tampered envelope, each with its own error kind.
  [[nodiscard]] virtual OpenResult open(SecretPurpose purpose,
                                        std::vector<std::uint8_t> envelope) const = 0;
};

}  // namespace kestro::app
