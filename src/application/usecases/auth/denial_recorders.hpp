#pragma once

// What the authentication layers leave behind when they refuse a request: an audit entry when
// the refused principal is known, and always a security event. Both are fail-soft (see
// auth_events.hpp): the recorders return nothing and the refusal's answer never depends on them.
// The sinks live as long as the application state, so they are borrowed.

#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/security_event_repo.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// The console session policy refused an authenticated user: audit "auth.access_denied" on the
// route, then security event "auth.policy_denied" (block, medium). `route` is the request path.
Awaitable<void> record_console_access_denied(AuditLogRepo& audit,
                                             SecurityEventRepo& security_events,
                                             domain::OrgId organization_id, domain::UserId user_id,
                                             std::string route, std::string reason,
                                             std::optional<std::string> request_id);

// The API-key layer or its scope check refused a request. The audit entry "api_key.auth_denied"
// is written only when both the organization and the key were identified; the security event
// "api_key.auth_denied" (block; medium for "scope_denied", "unknown_prefix" and
// "secret_mismatch", low otherwise) always.
Awaitable<void> record_api_key_auth_denied(AuditLogRepo& audit, SecurityEventRepo& security_events,
                                           std::optional<domain::OrgId> organization_id,
                                           std::optional<domain::ApiKeyId> api_key_id,
                                           std::string route, std::string reason,
                                           std::optional<std::string> request_id);

}  // namespace kestro::app
