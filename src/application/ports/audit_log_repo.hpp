#pragma once

// The organization's append-only audit log. PgAuditLogRepo in production, FakeAuditLogRepo in
// tests.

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

// One entry to append; the repository makes its id and the database stamps its time.
struct NewAuditLogEntry {
  domain::OrgId organization_id;
  std::string actor_principal_id;  // a user id, an API key id or a system name
  domain::AuditActorType actor_type = domain::AuditActorType::User;
  std::string action;         // "api_key.created", ...
  std::string resource_type;  // "api_key", ...
  std::optional<std::string> resource_id{};
  std::optional<std::string> request_id{};
  std::optional<std::string> previous_value{};  // JSON text
  std::optional<std::string> new_value{};       // JSON text
  std::optional<std::string> source_ip{};       // an IP address
  std::optional<std::string> user_agent{};

  friend bool operator==(const NewAuditLogEntry&, const NewAuditLogEntry&) = default;
};

// One stored entry as the list returns it (source address and user agent are not read back).
struct AuditLogEntry {
  domain::AuditLogId id;
  domain::OrgId organization_id;
  std::string actor_principal_id;
  domain::AuditActorType actor_type = domain::AuditActorType::User;
  std::string action;
  std::string resource_type;
  std::optional<std::string> resource_id{};
  std::optional<std::string> request_id{};
  domain::Timestamp occurred_at{};
  std::optional<std::string> previous_value{};  // JSON text as the database prints it
  std::optional<std::string> new_value{};

  friend bool operator==(const AuditLogEntry&, const AuditLogEntry&) = default;
};

struct AuditLogQuery {
  std::optional<domain::AuditLogId> after{};  // cursor: the last entry of the previous page
  std::optional<domain::Timestamp> from{};    // inclusive
  std::optional<domain::Timestamp> to{};      // inclusive
  std::uint32_t limit = 50;                   // clamped to 1..200 by the repository
};

struct AuditLogPage {
  std::vector<AuditLogEntry> items;  // newest first
  bool has_more = false;
};

class AuditLogRepo {
 public:
  using AppendResult = std::expected<domain::AuditLogId, RepositoryError>;
  using ListResult = std::expected<AuditLogPage, RepositoryError>;

  virtual ~AuditLogRepo() = default;

  // Inserts one entry under a fresh id and returns the id. Never updates or deletes an entry.
  virtual Awaitable<AppendResult> append(NewAuditLogEntry entry) = 0;
  // One page of the organization's entries, newest first (by time, then id); `has_more` when
  // further entries match. Reads only.
  virtual Awaitable<ListResult> list(domain::OrgId organization_id, AuditLogQuery query) = 0;
};

}  // namespace kestro::app
