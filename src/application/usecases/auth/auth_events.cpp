/*
 * Writes one audit entry or one security event to its sink. When the write fails, it logs the
 * failure together with the action or kind instead of returning it.
 */
#include "application/usecases/auth/auth_events.hpp"

#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "logging/log.hpp"

namespace kestro::app {

Awaitable<void> emit_auth_audit(AuditLogRepo& audit, NewAuditLogEntry entry) {
  // The action is copied before the entry is moved into append, so the failure log can still name
  // it; kind below is copied for the same reason.
  const std::string action = entry.action;
  auto appended = co_await audit.append(std::move(entry));
  if (!appended) {
    logging::error("auth.audit", "audit log emission failed (fail-soft)",
                   {{"reason", appended.error().display()}, {"action", action}});
  }
}

Awaitable<void> emit_auth_security_event(SecurityEventRepo& security_events,
                                         NewSecurityEvent event) {
  const std::string kind = event.event_kind;
  auto recorded = co_await security_events.record(std::move(event));
  if (!recorded) {
    logging::error("auth.security", "security event emission failed (fail-soft)",
                   {{"reason", recorded.error().display()}, {"kind", kind}});
  }
}

}  // namespace kestro::app
