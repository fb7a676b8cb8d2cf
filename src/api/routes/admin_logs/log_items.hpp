#pragma once

// Stored log rows as the console shows them. Stored JSON documents are written compactly with
// the members of every object in ascending byte order of their keys.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/dto/money_responses.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/ports/security_event_repo.hpp"
#include "domain/enums.hpp"

namespace kestro::api {

// The route decision gives route_reason (the whole document, null when absent or not JSON),
// tier_used (its string member "tier") and fallback_chain (its array member
// "fallback_candidates", else empty). Nothing is logged for an unreadable decision.
RequestLogItemDto request_log_to_dto(app::RequestLog log);

// A stored JSON column, or nullopt after an error event (`message`, field reason) when the text
// is not JSON.
std::optional<boost::json::value> parse_stored_json(std::string_view text,
                                                    std::string_view message);

// previous_value and new_value are left out when null or not JSON (the latter logged).
AuditLogItemDto audit_log_to_dto(app::AuditLogEntry entry);

// metadata is left out when the stored text is not JSON (logged).
SecurityEventItemDto security_event_to_dto(app::SecurityEvent event);

// Exactly one of "info", "low", "medium", "high", "critical"; no trimming, no case folding.
std::optional<domain::Severity> parse_severity(std::string_view text);

}  // namespace kestro::api
