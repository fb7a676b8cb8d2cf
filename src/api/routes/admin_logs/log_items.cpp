/*
 * Turns stored request-log, audit-log and security-event rows into the console's item DTOs by
 * moving each row's members over and parsing its stored JSON text columns into JSON values. Stored
 * JSON that cannot be read becomes an absent value. Audit and security columns go through
 * `parse_stored_json`, which logs an error event under the admin routes target. The route decision
 * goes through the quiet parser and is never logged.
 */
#include "api/routes/admin_logs/log_items.hpp"

#include <string>
#include <system_error>
#include <utility>

#include <boost/json/parse.hpp>

#include "logging/log.hpp"

namespace kestro::api {
namespace log_items_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_api::routes::admin";

// Parses without throwing. On failure it returns nullopt and, only when `reason` is non-null,
// stores the parser's error message there.
std::optional<boost::json::value> parse_quietly(std::string_view text, std::string* reason) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    if (reason) *reason = ec.message();
    return std::nullopt;
  }
  return v;
}

}  // namespace
}  // namespace log_items_local

std::optional<boost::json::value> parse_stored_json(std::string_view text,
                                                    std::string_view message) {
  // The parser's error text is attached to the event as its `reason` field. The caller's `message`
  // is the event text, so each column kind can be told apart in the log.
  std::string reason;
  auto v = log_items_local::parse_quietly(text, &reason);
  if (!v) logging::error(log_items_local::kLogTarget, message, {{"reason", reason}});
  return v;
}

RequestLogItemDto request_log_to_dto(app::RequestLog log) {
  RequestLogItemDto dto{.request_id = std::move(log.request_id),
                        .api_key_id = std::move(log.api_key_id),
                        .status = log.status,
                        .mode = log.requested_mode,
                        .end_user_id = std::move(log.end_user_id),
                        .tokens_input = log.tokens_input,
                        .tokens_output = log.tokens_output,
                        .latency_ms = log.latency_ms,
                        .error_type = std::move(log.error_code),
                        .created_at = log.started_at};
  // Provider and model ids are optional on a stored row and stay absent in the DTO when the row
  // has none.
  if (log.selected_provider_id) dto.provider_id = std::move(*log.selected_provider_id).str();
  if (log.selected_model_id) dto.model_id = std::move(*log.selected_model_id).str();
  if (log.route_decision_json) {
    // A null pointer is passed for the reason, so a bad decision is dropped silently and
    // `route_reason` stays null.
    dto.route_reason = log_items_local::parse_quietly(*log.route_decision_json, nullptr);
  }
  // A decision that parses but is not an object, such as a bare array, is still kept whole in
  // `route_reason`. In that case `tier_used` stays absent and `fallback_chain` stays empty.
  if (dto.route_reason && dto.route_reason->is_object()) {
    const auto& decision = dto.route_reason->get_object();
    // A `tier` member that is not a string, such as a number, is ignored rather than converted.
    if (const auto* tier = decision.if_contains("tier"); tier && tier->is_string()) {
      dto.tier_used = std::string(tier->get_string());
    }
    if (const auto* chain = decision.if_contains("fallback_candidates"); chain && chain->is_array()) {
      // The candidate elements are copied as JSON values exactly as stored, with no check of their
      // types.
      dto.fallback_chain.assign(chain->get_array().begin(), chain->get_array().end());
    }
  }
  return dto;
}

AuditLogItemDto audit_log_to_dto(app::AuditLogEntry entry) {
  AuditLogItemDto dto{.id = std::move(entry.id),
                      .actor_id = std::move(entry.actor_principal_id),
                      .actor_type = entry.actor_type,
                      .action = std::move(entry.action),
                      .resource_type = std::move(entry.resource_type),
                      .resource_id = std::move(entry.resource_id),
                      .request_id = std::move(entry.request_id),
                      .occurred_at = entry.occurred_at};
  // One shared message for both value columns, so the log does not say whether the previous or the
  // new value was unreadable.
  constexpr std::string_view kInvalid = "audit_log entry con JSON inválido en DB";
  if (entry.previous_value) dto.previous_value = parse_stored_json(*entry.previous_value, kInvalid);
  if (entry.new_value) dto.new_value = parse_stored_json(*entry.new_value, kInvalid);
  return dto;
}

SecurityEventItemDto security_event_to_dto(app::SecurityEvent event) {
  SecurityEventItemDto dto{.id = std::move(event.id),
                           .event_kind = std::move(event.event_kind),
                           .severity = event.severity,
                           .decision = event.decision,
                           .request_id = std::move(event.request_id),
                           .rule_id = std::move(event.rule_id),
                           .occurred_at = event.occurred_at};
  // The key and user ids are optional on an event and are turned into their string form only when
  // present.
  if (event.api_key_id) dto.api_key_id = std::move(*event.api_key_id).str();
  if (event.user_id) dto.user_id = std::move(*event.user_id).str();
  if (event.metadata) {
    dto.metadata =
        parse_stored_json(*event.metadata, "security_event metadata con JSON inválido en DB");
  }
  return dto;
}

std::optional<domain::Severity> parse_severity(std::string_view text) {
  return domain::Severity::parse(text);
}

}  // namespace kestro::api
