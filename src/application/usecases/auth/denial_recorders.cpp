/*
 * Records refusals from the console session policy and from the API-key layer as an audit entry
 * plus a security event. Both are written in sequence through the fail-soft emitters, audit first.
 * Each carries the route and the reason as a small JSON object; the audit entry puts the reason
 * first and the event puts the route first. The API-key recorder writes its audit entry only when
 * both the organization and the key are known. Its event is written with whichever ids are
 * present, and the event's severity depends on the reason.
 */
#include "application/usecases/auth/denial_recorders.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/usecases/auth/auth_events.hpp"
#include "common/json_text.hpp"

namespace kestro::app {
namespace denial_recorders_local {
namespace {

// The resource type of every audit entry written here; the route itself goes in as the resource
// id.
constexpr std::string_view kRouteResourceType = "http_route";
constexpr std::string_view kApiKeyDeniedKind = "api_key.auth_denied";

// A compact object of two text members in the given order. The route is the raw request path,
// which may hold quotes or backslashes: escaped, or the database would refuse the value and the
// denial would go unrecorded.
std::string two_member_object(std::string_view first_name, std::string_view first,
                              std::string_view second_name, std::string_view second) {
  // Every name and value passes through append_json_string. With route /v1/a"b and reason expired,
  // the result is {"reason":"expired","route":"/v1/a\"b"}.
  std::string out = "{";
  common::append_json_string(out, first_name);
  out.push_back(':');
  common::append_json_string(out, first);
  out.push_back(',');
  common::append_json_string(out, second_name);
  out.push_back(':');
  common::append_json_string(out, second);
  out.push_back('}');
  return out;
}

// The member order used for the audit entry's new_value.
std::string reason_then_route(std::string_view reason, std::string_view route) {
  return two_member_object("reason", reason, "route", route);
}

// The member order used for the security event's metadata: the same two values as
// reason_then_route, reversed.
std::string route_then_reason(std::string_view route, std::string_view reason) {
  return two_member_object("route", route, "reason", reason);
}

// The refusals that point at a probing client rank above the ordinary ones (expired, revoked,
// address not allowed, ...).
domain::Severity api_key_denial_severity(std::string_view reason) {
  // These are exact, case-sensitive matches. "scope_denied" gives Medium, while "expired" or
  // "Scope_Denied" gives Low.
  if (reason == "scope_denied" || reason == "unknown_prefix" || reason == "secret_mismatch") {
    return domain::Severity::Medium;
  }
  return domain::Severity::Low;
}

}  // namespace
}  // namespace denial_recorders_local

Awaitable<void> record_console_access_denied(AuditLogRepo& audit,
                                             SecurityEventRepo& security_events,
                                             domain::OrgId organization_id, domain::UserId user_id,
                                             std::string route, std::string reason,
                                             std::optional<std::string> request_id) {
  // route and request_id are copied into the entry because the security event below still needs
  // them. The ids are moved only into the event.
  NewAuditLogEntry entry{
      .organization_id = organization_id,
      .actor_principal_id = user_id.str(),
      .actor_type = domain::AuditActorType::User,
      .action = "auth.access_denied",
      .resource_type = std::string(denial_recorders_local::kRouteResourceType),
      .resource_id = route,
      .request_id = request_id,
      .new_value = denial_recorders_local::reason_then_route(reason, route),
  };
  // The audit write is awaited before the event is built. Its failure is only logged, so the event
  // is written regardless.
  co_await emit_auth_audit(audit, std::move(entry));

  NewSecurityEvent event{
      .organization_id = std::move(organization_id),
      .request_id = std::move(request_id),
      .user_id = std::move(user_id),
      .event_kind = "auth.policy_denied",
      .severity = domain::Severity::Medium,
      .decision = domain::SecurityDecision::Block,
      .metadata = denial_recorders_local::route_then_reason(route, reason),
  };
  co_await emit_auth_security_event(security_events, std::move(event));
}

Awaitable<void> record_api_key_auth_denied(AuditLogRepo& audit, SecurityEventRepo& security_events,
                                           std::optional<domain::OrgId> organization_id,
                                           std::optional<domain::ApiKeyId> api_key_id,
                                           std::string route, std::string reason,
                                           std::optional<std::string> request_id) {
  // The audit log belongs to an organization and names an actor: without both there is no entry.
  if (organization_id && api_key_id) {
    // Both optionals are known to hold values inside this branch, so they are copied out here; the
    // optionals themselves are moved into the event later.
    NewAuditLogEntry entry{
        .organization_id = *organization_id,
        .actor_principal_id = api_key_id->str(),
        .actor_type = domain::AuditActorType::ApiKey,
        .action = std::string(denial_recorders_local::kApiKeyDeniedKind),
        .resource_type = std::string(denial_recorders_local::kRouteResourceType),
        .resource_id = route,
        .request_id = request_id,
        .new_value = denial_recorders_local::reason_then_route(reason, route),
    };
    co_await emit_auth_audit(audit, std::move(entry));
  }

  // The event is written even when the organization or key is unknown, so refusals of unidentified
  // keys are still recorded, with the missing ids left empty.
  NewSecurityEvent event{
      .organization_id = std::move(organization_id),
      .request_id = std::move(request_id),
      .api_key_id = std::move(api_key_id),
      .event_kind = std::string(denial_recorders_local::kApiKeyDeniedKind),
      .severity = denial_recorders_local::api_key_denial_severity(reason),
      .decision = domain::SecurityDecision::Block,
      .metadata = denial_recorders_local::route_then_reason(route, reason),
  };
  co_await emit_auth_security_event(security_events, std::move(event));
}

}  // namespace kestro::app
