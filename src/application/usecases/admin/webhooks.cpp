/*
 * Implements webhook administration as free functions over WebhookAdminDeps. Creation checks the
 * URL rule, the optional target check and a non-empty event list. Update checks whichever of these
 * the command supplies, then, like rotation and deletion, loads the current row through find_live,
 * scoped to the actor's organization. Each change then makes one repository write and records an
 * audit entry with the before and after values. Creation and rotation get a fresh secret from
 * new_sealed_secret, store only its sealed envelope and clear prefix and suffix, and return the
 * clear secret in WebhookWithSecret.
 */
#include "application/usecases/admin/webhooks.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/audit_log_repo.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/secret_provider.hpp"
#include "application/ports/webhook_repository.hpp"
#include "application/ports/webhook_target_check.hpp"
#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/generated_secrets.hpp"

namespace kestro::app {
namespace webhooks_local {
namespace {

constexpr std::string_view kCreated = "webhook.created";
constexpr std::string_view kUpdated = "webhook.updated";
constexpr std::string_view kRotated = "webhook.rotated";
constexpr std::string_view kDeleted = "webhook.deleted";
// Stored with each row as the purpose under which its secret envelope was sealed.
constexpr std::string_view kCryptoPurpose = "webhook_secrets";

// Holds the clear secret for the one-time answer next to what is stored: the envelope and the
// clear prefix and suffix.
struct SealedSecret {
  SecretBytes secret;
  std::vector<std::uint8_t> envelope;
  std::string prefix;
  std::string suffix;
};

std::expected<SealedSecret, WebhookAdminError> new_sealed_secret(const SecretProvider& secrets) {
  auto secret = generate_webhook_secret();
  if (!secret) return std::unexpected(WebhookAdminError::secret_generation_failed());
  // Prefix and suffix are taken from the clear secret before sealing, so the stored row can show a
  // recognizable part without opening the envelope.
  auto [prefix, suffix] = secret_prefix_suffix(secret->view());
  auto envelope = seal_new_webhook_secret(secrets, *secret);
  // A sealing failure is passed on as the error the sealing helper returned.
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return SealedSecret{std::move(*secret), std::move(*envelope), std::move(prefix),
                      std::move(suffix)};
}

// The URL rule, then where it points.
Awaitable<std::expected<void, WebhookAdminError>> check_url(const WebhookAdminDeps& deps,
                                                            const std::string& url) {
  auto valid = validate_webhook_url(url);
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  // With no target_check configured, only the URL rule applies.
  if (deps.target_check) {
    const bool allowed = co_await deps.target_check->target_allowed(url);
    if (!allowed) co_return std::unexpected(WebhookAdminError::target_not_allowed());
  }
  co_return std::expected<void, WebhookAdminError>{};
}

Awaitable<WebhookAdminResult> find_live(const WebhookAdminDeps& deps,
                                        const AdminActorContext& actor,
                                        const domain::WebhookId& id) {
  // The lookup includes the organization, so another organization's webhook is simply not found.
  auto found = co_await deps.webhooks->find(actor.organization_id, id);
  if (!found) {
    co_return std::unexpected(admin_error_from_repository<WebhookAdminError>(found.error()));
  }
  // An empty result becomes NotFound; a store error keeps the kind admin_error_from_repository
  // gives it.
  if (!*found) co_return std::unexpected(WebhookAdminError::not_found());
  co_return std::move(**found);
}

}  // namespace
}  // namespace webhooks_local

Awaitable<WebhookSecretResult> create_webhook(const WebhookAdminDeps& deps,
                                              const AdminActorContext& actor,
                                              CreateWebhookCommand command) {
  // The URL is checked before the events, so a request wrong in both reports the URL error.
  auto url_ok = co_await webhooks_local::check_url(deps, command.url);
  if (!url_ok) co_return std::unexpected(std::move(url_ok.error()));
  if (command.events.empty()) co_return std::unexpected(WebhookAdminError::events_required());
  // The secret is made only after validation, so a rejected request costs no generation or
  // sealing.
  auto sealed = webhooks_local::new_sealed_secret(*deps.secrets);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The URL also becomes the name; the clear secret never goes into the row.
  NewWebhook row{.organization_id = actor.organization_id,
                 .name = command.url,
                 .target_url = command.url,
                 .crypto_purpose = std::string(webhooks_local::kCryptoPurpose),
                 .secret_envelope = std::move(sealed->envelope),
                 .secret_prefix = std::move(sealed->prefix),
                 .secret_suffix = std::move(sealed->suffix),
                 .events = std::move(command.events)};
  auto stored = co_await deps.webhooks->insert(std::move(row));
  if (!stored) {
    co_return std::unexpected(admin_error_from_repository<WebhookAdminError>(stored.error()));
  }
  // The audit entry has no old value and the stored row as its new value; its result is not
  // checked.
  co_await record_webhook_audit(*deps.audit_log, actor, webhooks_local::kCreated, stored->id.str(),
                                std::nullopt, webhook_audit_value(*stored));
  co_return WebhookWithSecret{std::move(*stored), std::move(sealed->secret)};
}

Awaitable<WebhookAdminResult> update_webhook(const WebhookAdminDeps& deps,
                                             const AdminActorContext& actor, domain::WebhookId id,
                                             UpdateWebhookCommand command) {
  // Validation runs before the lookup, so bad input is refused without reading the store.
  if (command.url) {
    auto url_ok = co_await webhooks_local::check_url(deps, *command.url);
    if (!url_ok) co_return std::unexpected(std::move(url_ok.error()));
  }
  if (command.events && command.events->empty()) {
    co_return std::unexpected(WebhookAdminError::events_required());
  }
  // The lookup runs even for an empty command, so a missing webhook is NotFound even when nothing
  // would change.
  auto current = co_await webhooks_local::find_live(deps, actor, id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Nothing to change: no write, no audit entry.
  if (!command.url && !command.events && !command.status) co_return std::move(*current);

  // Designated initializers run in order, so name copies the URL before target_url moves it;
  // absent members stay empty and leave the stored values alone.
  WebhookPatch patch{.name = command.url,
                     .target_url = std::move(command.url),
                     .events = std::move(command.events),
                     .status = command.status};
  auto updated = co_await deps.webhooks->update(actor.organization_id, id, std::move(patch));
  if (!updated) {
    co_return std::unexpected(admin_error_from_repository<WebhookAdminError>(updated.error()));
  }
  // The old value comes from the row read before the write, the new one from the row the update
  // returned.
  co_await record_webhook_audit(*deps.audit_log, actor, webhooks_local::kUpdated, id.str(),
                                webhook_audit_value(*current), webhook_audit_value(*updated));
  co_return std::move(*updated);
}

Awaitable<WebhookSecretResult> rotate_webhook_secret(const WebhookAdminDeps& deps,
                                                     const AdminActorContext& actor,
                                                     domain::WebhookId id) {
  auto current = co_await webhooks_local::find_live(deps, actor, id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto sealed = webhooks_local::new_sealed_secret(*deps.secrets);
  if (!sealed) co_return std::unexpected(std::move(sealed.error()));
  // The rotation time comes from the injected clock and is passed to the store with the new
  // envelope.
  const auto rotated_at = deps.clock->now();
  auto rotated = co_await deps.webhooks->rotate_secret(
      actor.organization_id, id, std::move(sealed->envelope), std::move(sealed->prefix),
      std::move(sealed->suffix), rotated_at);
  if (!rotated) {
    co_return std::unexpected(admin_error_from_repository<WebhookAdminError>(rotated.error()));
  }
  co_await record_webhook_audit(*deps.audit_log, actor, webhooks_local::kRotated, id.str(),
                                webhook_audit_value(*current), webhook_audit_value(*rotated));
  co_return WebhookWithSecret{std::move(*rotated), std::move(sealed->secret)};
}

Awaitable<std::expected<void, WebhookAdminError>> delete_webhook(const WebhookAdminDeps& deps,
                                                                 const AdminActorContext& actor,
                                                                 domain::WebhookId id) {
  // Reading first makes a missing webhook NotFound and gives the audit entry its old value; the
  // new value is left empty.
  auto current = co_await webhooks_local::find_live(deps, actor, id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto deleted = co_await deps.webhooks->delete_webhook(actor.organization_id, id);
  if (!deleted) {
    co_return std::unexpected(admin_error_from_repository<WebhookAdminError>(deleted.error()));
  }
  co_await record_webhook_audit(*deps.audit_log, actor, webhooks_local::kDeleted, id.str(),
                                webhook_audit_value(*current), std::nullopt);
  co_return std::expected<void, WebhookAdminError>{};
}

}  // namespace kestro::app
