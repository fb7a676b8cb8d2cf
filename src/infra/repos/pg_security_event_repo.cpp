/*
 * Stores and lists security events in kestro.security_events. record generates an id, sends
 * severity and decision as text, and lets the statement turn absent metadata into an empty JSON
 * object. list pages in descending (occurred_at, id) order with optional time, severity and kind
 * filters. It fetches one extra row to set has_more and decodes rows through
 * decode_security_event_row, which stops at the first bad column. The page it returns carries only
 * items and has_more; the next request passes an event id as query.after.
 */
#include "infra/repos/pg_security_event_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_security_event_repo_local {
namespace {

// When $10 is NULL the row gets '{}', so metadata is never stored as NULL by this statement.
constexpr pg::Statement kRecord{
    .name = "security_event_record",
    .sql = "INSERT INTO kestro.security_events (id, organization_id, request_id, api_key_id, "
           "user_id, event_kind, severity, decision, rule_id, metadata) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, COALESCE($10::jsonb, '{}'::jsonb))"};

// Paged on the listing order (occurred_at, id), not on the id alone, whose text order is not
// creation order; see PgAuditLogRepo's list.
constexpr pg::Statement kList{
    .name = "security_event_list",
    .sql = "WITH cursor_event AS (SELECT occurred_at FROM kestro.security_events "
           "WHERE organization_id = $1 AND id = $2) "
           "SELECT id, organization_id, request_id, api_key_id, user_id, event_kind, severity, "
           "decision, rule_id, metadata::text AS metadata_text, occurred_at "
           "FROM kestro.security_events "
           "WHERE organization_id = $1 "
           "AND ($2::text IS NULL "
           "OR (occurred_at, id) < ((SELECT occurred_at FROM cursor_event), $2) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_event) AND id < $2)) "
           "AND ($3::timestamptz IS NULL OR occurred_at >= $3) "
           "AND ($4::timestamptz IS NULL OR occurred_at <= $4) "
           "AND ($5::text IS NULL OR severity = $5) "
           "AND ($6::text IS NULL OR event_kind = $6) "
           "ORDER BY occurred_at DESC, id DESC LIMIT $7"};

// Reported when a stored severity word is not accepted by domain::Severity.
constexpr std::string_view kSeverityRejection = "severity fuera del CHECK";
// Reported when a stored decision word is not accepted by domain::SecurityDecision.
constexpr std::string_view kDecisionRejection = "decision fuera del CHECK";

}  // namespace
}  // namespace pg_security_event_repo_local

// organization_id, request_id, api_key_id, user_id, rule_id and metadata may be NULL. id,
// event_kind, severity, decision and occurred_at must be present. Metadata is read from the
// metadata_text alias that kList produces by casting jsonb to text, so any other select feeding
// this decoder must use that alias.
std::expected<app::SecurityEvent, app::RepositoryError> decode_security_event_row(
    const pg::Row& row) {
  using OptionalText = std::optional<std::string>;
  auto id = read_id<domain::SecurityEventId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_optional_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto request_id = get_column<OptionalText>(row, "request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto api_key_id = read_optional_id<domain::ApiKeyId>(row, "api_key_id");
  if (!api_key_id) return std::unexpected(std::move(api_key_id.error()));
  auto user_id = read_optional_id<domain::UserId>(row, "user_id");
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  // event_kind stays free text, unlike severity and decision, which must parse into their domain
  // types.
  auto kind = get_column<std::string>(row, "event_kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto severity = read_word<domain::Severity>(row, "severity",
                                              pg_security_event_repo_local::kSeverityRejection);
  if (!severity) return std::unexpected(std::move(severity.error()));
  auto decision = read_word<domain::SecurityDecision>(
      row, "decision", pg_security_event_repo_local::kDecisionRejection);
  if (!decision) return std::unexpected(std::move(decision.error()));
  auto rule_id = get_column<OptionalText>(row, "rule_id");
  if (!rule_id) return std::unexpected(std::move(rule_id.error()));
  auto metadata = get_column<OptionalText>(row, "metadata_text");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto occurred_at = read_time(row, "occurred_at");
  if (!occurred_at) return std::unexpected(std::move(occurred_at.error()));
  return app::SecurityEvent{.id = std::move(*id),
                            .organization_id = std::move(*org),
                            .request_id = std::move(*request_id),
                            .api_key_id = std::move(*api_key_id),
                            .user_id = std::move(*user_id),
                            .event_kind = std::move(*kind),
                            .severity = *severity,
                            .decision = *decision,
                            .rule_id = std::move(*rule_id),
                            .metadata = std::move(*metadata),
                            .occurred_at = *occurred_at};
}

// Returns the generated id on success; no row is read back, so the caller never sees the metadata
// default the statement applied.
auto PgSecurityEventRepo::record(app::NewSecurityEvent event) -> app::Awaitable<RecordResult> {
  auto id = domain::SecurityEventId::new_id();
  auto done = co_await pool_.execute(pg_security_event_repo_local::kRecord, id,
                                     event.organization_id, event.request_id, event.api_key_id,
                                     event.user_id, event.event_kind, event.severity.text(),
                                     event.decision.text(), event.rule_id, event.metadata);
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return id;
}

auto PgSecurityEventRepo::list(domain::OrgId organization_id, app::SecurityEventQuery query)
    -> app::Awaitable<ListResult> {
  // The limit is clamped, and one extra row is requested so that has_more can be derived from the
  // raw row count.
  const std::int64_t limit = clamp_page_limit(query.limit);
  std::optional<std::string_view> severity;
  // The severity filter is bound as its text form to match the stored word; an absent severity
  // binds NULL, which disables the filter.
  if (query.severity) severity = query.severity->text();
  auto rows =
      co_await pool_.query(pg_security_event_repo_local::kList, organization_id, query.after,
                           query.from, query.to, severity, query.event_kind, limit + 1);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // has_more compares the raw row count with limit, so it does not depend on how many rows
  // decode_rows returns.
  auto items = decode_rows(*rows, decode_security_event_row, static_cast<std::size_t>(limit));
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return app::SecurityEventPage{.items = std::move(*items),
                                   .has_more = rows->size() > static_cast<std::size_t>(limit)};
}

}  // namespace kestro::infra
