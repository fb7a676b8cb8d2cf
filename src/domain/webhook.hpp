#pragma once

// An outbound webhook of an organization; its signing secret is kept only sealed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct Webhook {
  WebhookId id;
  OrgId organization_id;
  std::string name{};
  std::string target_url{};
  std::string crypto_purpose{};                 // "webhook_secrets"
  std::vector<std::uint8_t> secret_envelope{};  // the signing secret, sealed
  std::string secret_prefix{};                  // the only plain hints of the secret
  std::string secret_suffix{};
  std::vector<std::string> events{};
  WebhookStatus status = WebhookStatus::Active;
  std::optional<Timestamp> last_rotated_at{};
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const Webhook&, const Webhook&) = default;
};

// One queued delivery to a webhook, updated in place by every attempt.
struct WebhookDelivery {
  WebhookDeliveryId id;
  WebhookId webhook_id;
  std::string event_type{};
  std::string payload_summary_json{};  // as the database writes it back
  WebhookDeliveryStatus status = WebhookDeliveryStatus::Pending;
  std::int32_t attempt_count = 0;
  std::optional<Timestamp> last_attempt_at{};
  std::optional<std::int32_t> last_response_code{};
  std::optional<std::string> last_error{};
  std::optional<Timestamp> next_attempt_at{};
  Timestamp created_at{};
  std::optional<Timestamp> completed_at{};

  friend bool operator==(const WebhookDelivery&, const WebhookDelivery&) = default;
};

}  // namespace kestro::domain
