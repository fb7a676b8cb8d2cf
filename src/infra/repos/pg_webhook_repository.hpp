#pragma once

#include "application/ports/webhook_repository.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Webhooks over kestro.webhooks. Holds only the pool handle.
class PgWebhookRepository final : public app::WebhookRepository {
 public:
  explicit PgWebhookRepository(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::WebhookRepository
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::WebhookId id) override;
  app::Awaitable<FindResult> find_by_id(domain::WebhookId id) override;
  app::Awaitable<WebhookResult> insert(app::NewWebhook webhook) override;
  app::Awaitable<WebhookResult> update(domain::OrgId organization_id, domain::WebhookId id,
                                       app::WebhookPatch patch) override;
  app::Awaitable<WebhookResult> rotate_secret(domain::OrgId organization_id, domain::WebhookId id,
                                              std::vector<std::uint8_t> envelope,
                                              std::string secret_prefix, std::string secret_suffix,
                                              domain::Timestamp rotated_at) override;
  app::Awaitable<DeleteResult> delete_webhook(domain::OrgId organization_id,
                                              domain::WebhookId id) override;
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  std::optional<domain::WebhookId> cursor,
                                  std::uint32_t limit) override;

 private:
  pg::Pool pool_;
};

// Deliveries over kestro.webhook_deliveries. Holds only the pool handle.
class PgWebhookDeliveryRepository final : public app::WebhookDeliveryRepository {
 public:
  explicit PgWebhookDeliveryRepository(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::WebhookDeliveryRepository
  app::Awaitable<DeliveryResult> insert(app::NewWebhookDelivery delivery) override;
  app::Awaitable<FindResult> find(domain::WebhookDeliveryId id) override;
  app::Awaitable<DeliveryResult> update_outcome(domain::WebhookDeliveryId id,
                                                app::DeliveryOutcome outcome) override;
  // Pages run on (created_at, id), the listing order: the next page starts strictly after the
  // cursor delivery. A cursor that names no delivery of the webhook falls back to the ids below it.
  app::Awaitable<ListResult> list_for_webhook(domain::WebhookId webhook_id,
                                              std::optional<domain::WebhookDeliveryId> cursor,
                                              std::uint32_t limit) override;

 private:
  pg::Pool pool_;
};

std::expected<domain::Webhook, app::RepositoryError> decode_webhook_row(const pg::Row& row);
std::expected<domain::WebhookDelivery, app::RepositoryError> decode_webhook_delivery_row(
    const pg::Row& row);

}  // namespace kestro::infra
