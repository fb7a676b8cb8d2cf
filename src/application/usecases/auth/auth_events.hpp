#pragma once

// Fail-soft emission of the audit entries and security events of console authentication and of
// the authentication refusals: a failed write is logged at ERROR and never reaches the caller,
// whose answer does not depend on it. Neither retries.

#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/security_event_repo.hpp"

namespace kestro::app {

// Appends `entry`; a failure is logged on "auth.audit" with `reason` and `action`.
Awaitable<void> emit_auth_audit(AuditLogRepo& audit, NewAuditLogEntry entry);

// Records `event`; a failure is logged on "auth.security" with `reason` and `kind`.
Awaitable<void> emit_auth_security_event(SecurityEventRepo& security_events,
                                         NewSecurityEvent event);

}  // namespace kestro::app
