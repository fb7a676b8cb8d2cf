#pragma once

// Model providers of an organization and the credentials it brings for them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct Provider {
  ProviderId id;
  OrgId organization_id;
  std::string name{};
  std::string base_url{};
  std::string settings_json = "{}";  // a JSON object, as the database prints it
  ProviderStatus status = ProviderStatus::Active;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const Provider&, const Provider&) = default;
};

struct ProviderCredential {
  CredentialId id;
  OrgId organization_id;
  ProviderId provider_id;
  std::string label{};
  std::string crypto_purpose{};                 // "byok_credentials"
  std::vector<std::uint8_t> secret_envelope{};  // the secret, sealed by the secret provider
  CredentialStatus status = CredentialStatus::Active;
  std::optional<Timestamp> last_validated_at{};
  std::optional<std::string> last_error{};
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const ProviderCredential&, const ProviderCredential&) = default;
};

}  // namespace kestro::domain
