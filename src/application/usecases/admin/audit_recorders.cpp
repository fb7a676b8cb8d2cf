/*
 * Implements the per-module audit recorders as thin wrappers. Each passes its module's constant
 * (resource type, log target, warning text) to one shared coroutine, which builds a
 * NewAuditLogEntry from the actor and appends it. A failed append is only logged with its reason
 * and action. Nothing is returned, so callers cannot tell success from failure. The document
 * recorder first joins two ids into the resource id. The user recorder takes a prebuilt entry and
 * logs failures at error level under its own fixed target.
 */
#include "application/usecases/admin/audit_recorders.hpp"

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "logging/log.hpp"

namespace kestro::app {
namespace audit_recorders_local {
namespace {

// What differs between the module recorders.
struct AuditModule {
  // Copied into the entry's resource_type.
  std::string_view resource_type;
  // Target of the failure warning. The API-key module uses the same text as kApiKeyUseCaseTarget,
  // so its warnings share the use cases' log target.
  std::string_view log_target;
  // Message of the failure warning, logged together with the reason and the action.
  std::string_view failure_message;
};

// String views over literals with static storage, so the references held by record_module_audit
// never dangle.
constexpr AuditModule kApiKeys{"api_key", "kestro_application::usecases::admin::api_keys",
                               "fallo al registrar audit log de API key (fail-soft)"};
constexpr AuditModule kCredentials{"provider_credential",
                                   "kestro_application::usecases::admin::credentials",
                                   "fallo al registrar audit log de credencial BYOK (fail-soft)"};
constexpr AuditModule kDocuments{"document", "kestro_application::usecases::admin::knowledge_docs",
                                 "fallo al registrar audit log de document (fail-soft)"};
constexpr AuditModule kKnowledgeSpaces{
    "knowledge_space", "kestro_application::usecases::admin::knowledge_spaces",
    "fallo al registrar audit log de knowledge_space (fail-soft)"};
constexpr AuditModule kSecurityPolicies{
    "security_policy", "kestro_application::usecases::admin::security_policies",
    "fallo al registrar audit log de security_policy (fail-soft)"};
constexpr AuditModule kWebhooks{"webhook", "kestro_application::usecases::admin::webhooks",
                                "fallo al registrar audit log de webhook (fail-soft)"};
constexpr AuditModule kProviders{"provider", "kestro_application::usecases::admin::providers",
                                 "fallo al registrar audit log de provider (fail-soft)"};

// `module` points at one of the constants above, which outlive every call.
Awaitable<void> record_module_audit(AuditLogRepo& audit_log, const AuditModule& module,
                                    const AdminActorContext& actor, std::string_view action,
                                    std::string resource_id,
                                    std::optional<std::string> previous_value,
                                    std::optional<std::string> new_value) {
  // The actor type is User for every module, and the principal id is the user id's string form.
  // request_id is copied rather than moved because `actor` is a const reference owned by the
  // caller. Fields not named here keep their defaults.
  NewAuditLogEntry entry{
      .organization_id = actor.organization_id,
      .actor_principal_id = actor.user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = std::string(action),
      .resource_type = std::string(module.resource_type),
      .resource_id = std::move(resource_id),
      .request_id = actor.request_id,
      .previous_value = std::move(previous_value),
      .new_value = std::move(new_value),
  };
  // The entry is moved into append, so only `module` and `action` remain usable for the warning.
  auto appended = co_await audit_log.append(std::move(entry));
  // The failure is logged and swallowed. The action tag shows which change lost its entry.
  if (!appended) {
    logging::warn(module.log_target, module.failure_message,
                  {{"reason", logging::Display{appended.error().display()}}, {"action", action}});
  }
}

}  // namespace
}  // namespace audit_recorders_local

// Each module wrapper differs only in the AuditModule constant it passes. Every argument is
// forwarded unchanged.
Awaitable<void> record_api_key_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                     std::string_view action, std::string resource_id,
                                     std::optional<std::string> previous_value,
                                     std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kApiKeys, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_credential_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                        std::string_view action, std::string resource_id,
                                        std::optional<std::string> previous_value,
                                        std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kCredentials, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_knowledge_space_audit(AuditLogRepo& audit_log,
                                             const AdminActorContext& actor,
                                             std::string_view action, std::string resource_id,
                                             std::optional<std::string> previous_value,
                                             std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kKnowledgeSpaces, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_security_policy_audit(AuditLogRepo& audit_log,
                                             const AdminActorContext& actor,
                                             std::string_view action, std::string resource_id,
                                             std::optional<std::string> previous_value,
                                             std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kSecurityPolicies, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_webhook_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                     std::string_view action, std::string resource_id,
                                     std::optional<std::string> previous_value,
                                     std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kWebhooks, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_provider_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                      std::string_view action, std::string resource_id,
                                      std::optional<std::string> previous_value,
                                      std::optional<std::string> new_value) {
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kProviders, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

Awaitable<void> record_document_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                      std::string_view action, std::string knowledge_space_id,
                                      std::string document_id,
                                      std::optional<std::string> previous_value,
                                      std::optional<std::string> new_value) {
  // knowledge_space_id is moved into the concatenation. For example, space "ks1" and document "d9"
  // give the resource id "ks1/d9".
  std::string resource_id = std::move(knowledge_space_id) + "/" + document_id;
  co_await audit_recorders_local::record_module_audit(
      audit_log, audit_recorders_local::kDocuments, actor, action, std::move(resource_id),
      std::move(previous_value), std::move(new_value));
}

// Bypasses record_module_audit because the caller has already filled every field, including the
// resource type.
Awaitable<void> record_user_audit(AuditLogRepo& audit_log, NewAuditLogEntry entry) {
  // The action is copied out before the entry is moved into append, so the failure log can still
  // name it.
  const std::string action = entry.action;
  auto appended = co_await audit_log.append(std::move(entry));
  // As with the module recorders, a failure is only logged; here it is logged at error level with
  // a fixed target.
  if (!appended) {
    logging::error("admin.users.audit", "audit log emission failed (fail-soft)",
                   {{"reason", logging::Display{appended.error().display()}}, {"action", action}});
  }
}

}  // namespace kestro::app
