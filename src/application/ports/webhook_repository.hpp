#pragma once

// An organization's outbound webhooks and the record of their deliveries. PgWebhookRepository
// and PgWebhookDeliveryRepository in production. Webhooks are deleted softly: a deleted one is
// invisible to every operation but keeps its delivery rows.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "domain/webhook.hpp"

namespace kestro::app {

struct NewWebhook {
  domain::OrgId organization_id;
  std::string name{};
  std::string target_url{};
  std::string crypto_purpose{};  // the table accepts only "webhook_secrets"
  std::vector<std::uint8_t> secret_envelope{};
  std::string secret_prefix{};
  std::string secret_suffix{};
  std::vector<std::string> events{};
};

// An absent member keeps the stored value; a present event list replaces the stored one whole.
struct WebhookPatch {
  std::optional<std::string> name{};
  std::optional<std::string> target_url{};
  std::optional<std::vector<std::string>> events{};
  std::optional<domain::WebhookStatus> status{};

  bool empty() const { return !name && !target_url && !events && !status; }
};

class WebhookRepository {
 public:
  using FindResult = std::expected<std::optional<domain::Webhook>, RepositoryError>;
  using WebhookResult = std::expected<domain::Webhook, RepositoryError>;
  using DeleteResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::Webhook>, RepositoryError>;

  virtual ~WebhookRepository() = default;

  // The organization's live webhook with the id, or nullopt.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::WebhookId id) = 0;
  // The live webhook with the id, whatever its organization (the delivery worker's lookup).
  virtual Awaitable<FindResult> find_by_id(domain::WebhookId id) = 0;
  // Stores the webhook under a fresh id; it starts active.
  virtual Awaitable<WebhookResult> insert(NewWebhook webhook) = 0;
  // NotFound when the organization has no live webhook with the id.
  virtual Awaitable<WebhookResult> update(domain::OrgId organization_id, domain::WebhookId id,
                                          WebhookPatch patch) = 0;
  // Replaces the sealed secret and its hints and sets last_rotated_at to `rotated_at`.
  virtual Awaitable<WebhookResult> rotate_secret(domain::OrgId organization_id,
                                                 domain::WebhookId id,
                                                 std::vector<std::uint8_t> envelope,
                                                 std::string secret_prefix,
                                                 std::string secret_suffix,
                                                 domain::Timestamp rotated_at) = 0;
  // Marks the live webhook deleted; NotFound when none was.
  virtual Awaitable<DeleteResult> delete_webhook(domain::OrgId organization_id,
                                                 domain::WebhookId id) = 0;
  // Live webhooks by id text, descending, below the cursor id; `limit` clamped to 1..200.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id,
                                     std::optional<domain::WebhookId> cursor,
                                     std::uint32_t limit) = 0;
};

struct NewWebhookDelivery {
  domain::WebhookId webhook_id;
  std::string event_type{};
  std::string payload_summary_json{};  // must be JSON text
};

// Every member is written; an absent one clears its column.
struct DeliveryOutcome {
  domain::WebhookDeliveryStatus status = domain::WebhookDeliveryStatus::Pending;
  std::int32_t attempt_count = 0;
  domain::Timestamp last_attempt_at{};
  std::optional<std::int32_t> last_response_code{};
  std::optional<std::string> last_error{};
  std::optional<domain::Timestamp> next_attempt_at{};
  std::optional<domain::Timestamp> completed_at{};
};

class WebhookDeliveryRepository {
 public:
  using FindResult = std::expected<std::optional<domain::WebhookDelivery>, RepositoryError>;
  using DeliveryResult = std::expected<domain::WebhookDelivery, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::WebhookDelivery>, RepositoryError>;

  virtual ~WebhookDeliveryRepository() = default;

  // A pending row with no attempt yet.
  virtual Awaitable<DeliveryResult> insert(NewWebhookDelivery delivery) = 0;
  virtual Awaitable<FindResult> find(domain::WebhookDeliveryId id) = 0;
  // NotFound when no delivery has the id.
  virtual Awaitable<DeliveryResult> update_outcome(domain::WebhookDeliveryId id,
                                                   DeliveryOutcome outcome) = 0;
  // The webhook's deliveries, newest first (created_at, then id), after the cursor delivery.
  virtual Awaitable<ListResult> list_for_webhook(domain::WebhookId webhook_id,
                                                 std::optional<domain::WebhookDeliveryId> cursor,
                                                 std::uint32_t limit) = 0;
};

}  // namespace kestro::app
