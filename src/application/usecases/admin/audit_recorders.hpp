#pragma once

// Audit emission of the console administration: one recorder per module. The operation first
// settles its change, then awaits its recorder; a failed append is logged and dropped, never
// passed to the caller, and never retried. Each call appends at most one entry.

#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/usecases/admin/actor_context.hpp"

namespace kestro::app {

// Module recorders: actor and request from `actor`, actor type user, the module's resource type,
// the given resource id, the values as given (absent when nullopt), no source address and no
// user agent. `action` is a static text such as "api_key.created"; `actor` must outlive the
// call (await the recorder at once). A failure is logged at WARN.
Awaitable<void> record_api_key_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                     std::string_view action, std::string resource_id,
                                     std::optional<std::string> previous_value,
                                     std::optional<std::string> new_value);
Awaitable<void> record_credential_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                        std::string_view action, std::string resource_id,
                                        std::optional<std::string> previous_value,
                                        std::optional<std::string> new_value);
Awaitable<void> record_knowledge_space_audit(AuditLogRepo& audit_log,
                                             const AdminActorContext& actor,
                                             std::string_view action, std::string resource_id,
                                             std::optional<std::string> previous_value,
                                             std::optional<std::string> new_value);
// Resource type "security_policy" for policy and rule changes alike.
Awaitable<void> record_security_policy_audit(AuditLogRepo& audit_log,
                                             const AdminActorContext& actor,
                                             std::string_view action, std::string resource_id,
                                             std::optional<std::string> previous_value,
                                             std::optional<std::string> new_value);
Awaitable<void> record_webhook_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                     std::string_view action, std::string resource_id,
                                     std::optional<std::string> previous_value,
                                     std::optional<std::string> new_value);
Awaitable<void> record_provider_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                      std::string_view action, std::string resource_id,
                                      std::optional<std::string> previous_value,
                                      std::optional<std::string> new_value);
// The resource id is "<knowledge space id>/<document id>".
Awaitable<void> record_document_audit(AuditLogRepo& audit_log, const AdminActorContext& actor,
                                      std::string_view action, std::string knowledge_space_id,
                                      std::string document_id,
                                      std::optional<std::string> previous_value,
                                      std::optional<std::string> new_value);

// The user module builds its entries itself; a failure is logged at ERROR on
// "admin.users.audit".
Awaitable<void> record_user_audit(AuditLogRepo& audit_log, NewAuditLogEntry entry);

}  // namespace kestro::app
