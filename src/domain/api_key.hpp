#pragma once

// An API key as stored: applications authenticate with its prefix and secret.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct ApiKey {
  ApiKeyId id;
  OrgId organization_id;
  UserId owner_user_id;
  std::string label{};
  std::string prefix{};       // the public lookup part of the bearer token
  std::string secret_hash{};  // password hash of the secret part; the secret itself is never kept
  std::vector<std::string> scopes{};  // stored order, e.g. "chat:write"
  std::vector<RoutingMode> allowed_modes{};
  std::vector<std::string> allowed_ks{};    // knowledge-space ids
  std::vector<std::string> ip_allowlist{};  // networks with prefix length ("10.0.0.0/8")
  std::optional<std::int32_t> rate_limit_rpm{};
  std::optional<std::string> max_tier{};  // a ModelTier word, unchecked by the schema
  ApiKeyStatus status = ApiKeyStatus::Active;
  std::optional<Timestamp> expires_at{};
  std::optional<Timestamp> last_used_at{};
  Timestamp created_at{};

  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};

}  // namespace kestro::domain
