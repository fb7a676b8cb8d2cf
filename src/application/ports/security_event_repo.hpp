#pragma once

// The organization's security events: authentication refusals, denied routes, MFA and user
// administration, guardrail findings. PgSecurityEventRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// One event to record; the repository makes its id and the database stamps its time. Events
// that happen before any organization is known are stored without one.
struct NewSecurityEvent {
  std::optional<domain::OrgId> organization_id{};
  std::optional<std::string> request_id{};
  std::optional<domain::ApiKeyId> api_key_id{};
  std::optional<domain::UserId> user_id{};
  std::string event_kind;  // "api_key.auth_denied", ...
  domain::Severity severity = domain::Severity::Info;
  domain::SecurityDecision decision = domain::SecurityDecision::Block;
  std::optional<std::string> rule_id{};
  std::optional<std::string> metadata{};  // JSON object text; absent stores {}

  friend bool operator==(const NewSecurityEvent&, const NewSecurityEvent&) = default;
};

struct SecurityEvent {
  domain::SecurityEventId id;
  std::optional<domain::OrgId> organization_id{};
  std::optional<std::string> request_id{};
  std::optional<domain::ApiKeyId> api_key_id{};
  std::optional<domain::UserId> user_id{};
  std::string event_kind;
  domain::Severity severity = domain::Severity::Info;
  domain::SecurityDecision decision = domain::SecurityDecision::Block;
  std::optional<std::string> rule_id{};
  std::optional<std::string> metadata{};  // JSON text as the database prints it
  domain::Timestamp occurred_at{};

  friend bool operator==(const SecurityEvent&, const SecurityEvent&) = default;
};

struct SecurityEventQuery {
  std::optional<domain::SecurityEventId> after{};  // cursor: the last event of the previous page
  std::optional<domain::Timestamp> from{};         // inclusive
  std::optional<domain::Timestamp> to{};           // inclusive
  std::optional<domain::Severity> severity{};
  std::optional<std::string> event_kind{};  // exact match
  std::uint32_t limit = 50;                 // clamped to 1..200 by the repository
};

struct SecurityEventPage {
  std::vector<SecurityEvent> items;  // newest first
  bool has_more = false;
};

class SecurityEventRepo {
 public:
  using RecordResult = std::expected<domain::SecurityEventId, RepositoryError>;
  using ListResult = std::expected<SecurityEventPage, RepositoryError>;

  virtual ~SecurityEventRepo() = default;

  // Inserts one event under a fresh id. Writers treat a failure as fail-soft.
  virtual Awaitable<RecordResult> record(NewSecurityEvent event) = 0;
  // One page of the organization's events, newest first (by time, then id); `has_more` when
  // further events match. Events stored without an organization are never listed. Reads only.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id, SecurityEventQuery query) = 0;
};

}  // namespace kestro::app
