/*
 * Maps each SecretPurpose to the name that feeds key derivation and matches the owning table's
 * crypto_purpose column.
 */
#include "application/ports/secret_provider.hpp"

#include <utility>

namespace kestro::app {

std::string_view secret_purpose_name(SecretPurpose purpose) {
  switch (purpose) {
    case SecretPurpose::ByokCredentials: return "byok_credentials";
    case SecretPurpose::ConversationMessages: return "conversation_messages";
    case SecretPurpose::WebhookSecrets: return "webhook_secrets";
  }
  // Only the three named purposes may be passed; any other value is undefined behaviour.
  std::unreachable();
}

}  // namespace kestro::app
