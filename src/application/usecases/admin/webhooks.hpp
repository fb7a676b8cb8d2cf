#pragma once

// Webhook administration: create, update, rotate the signing secret, delete. Every change is one
// repository write followed by a fail-soft audit entry. A new secret is 32 random bytes as 64
// hex characters, sealed for storage and handed back once; only its first and last six
// characters are kept in clear. A URL must start with https:// and must not aim at an address
// refused for receivers.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/webhook_admin_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/webhook.hpp"

namespace kestro::app {

class AuditLogRepo;
class Clock;
class SecretProvider;
class WebhookRepository;
class WebhookTargetCheck;

struct WebhookAdminDeps {
  std::shared_ptr<WebhookRepository> webhooks;
  std::shared_ptr<const SecretProvider> secrets;
  std::shared_ptr<AuditLogRepo> audit_log;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<WebhookTargetCheck> target_check;
};

struct CreateWebhookCommand {
  std::string url;
  std::vector<std::string> events;
};

// Absent members keep the stored values; a URL becomes both the target and the name.
struct UpdateWebhookCommand {
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> events;
  std::optional<domain::WebhookStatus> status;
};

// The stored webhook and the secret shown once.
struct WebhookWithSecret {
  domain::Webhook webhook;
  SecretBytes secret;
};

using WebhookAdminResult = std::expected<domain::Webhook, WebhookAdminError>;
using WebhookSecretResult = std::expected<WebhookWithSecret, WebhookAdminError>;

Awaitable<WebhookSecretResult> create_webhook(const WebhookAdminDeps& deps,
                                              const AdminActorContext& actor,
                                              CreateWebhookCommand command);
Awaitable<WebhookAdminResult> update_webhook(const WebhookAdminDeps& deps,
                                             const AdminActorContext& actor, domain::WebhookId id,
                                             UpdateWebhookCommand command);
Awaitable<WebhookSecretResult> rotate_webhook_secret(const WebhookAdminDeps& deps,
                                                     const AdminActorContext& actor,
                                                     domain::WebhookId id);
Awaitable<std::expected<void, WebhookAdminError>> delete_webhook(const WebhookAdminDeps& deps,
                                                                 const AdminActorContext& actor,
                                                                 domain::WebhookId id);

}  // namespace kestro::app
