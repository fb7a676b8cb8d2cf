/*
 * Stores and pages audit-log entries in PostgreSQL through the pool. append makes a fresh id,
 * binds the entry's fields to one prepared INSERT and returns that id. list runs one keyset-paged
 * SELECT and turns its rows into entries with decode_audit_log_row. Both map a database failure
 * through map_database_error, and a row that fails to decode fails the whole page. The JSON values
 * go in as text cast to jsonb and come back cast to text, and the source address is cast to inet.
 */
#include "infra/repos/pg_audit_log_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_audit_log_repo_local {
namespace {

// The twelve parameters follow the column list in order. $9 and $10 must be valid JSON text and
// $11 must parse as an address, or the server refuses the row and append returns the mapped error.
constexpr pg::Statement kAppend{
    .name = "audit_log_append",
    .sql = "INSERT INTO kestro.audit_logs (id, organization_id, actor_principal_id, actor_type, "
           "action, resource_type, resource_id, request_id, previous_value, new_value, source_ip, "
           "user_agent) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::jsonb, $10::jsonb, $11::inet, $12)"};

// Identifier text order is not creation order, so the cursor cannot be compared on the id
// alone: the page continues after the cursor entry's (occurred_at, id), the listing order. The
// id comparison is kept only for a cursor that names no entry of the organization.
constexpr pg::Statement kList{
    .name = "audit_log_list",
    .sql = "WITH cursor_entry AS (SELECT occurred_at FROM kestro.audit_logs "
           "WHERE organization_id = $1 AND id = $2) "
           "SELECT id, organization_id, actor_principal_id, actor_type, action, resource_type, "
           "resource_id, request_id, occurred_at, previous_value::text AS previous_value_text, "
           "new_value::text AS new_value_text "
           "FROM kestro.audit_logs "
           "WHERE organization_id = $1 "
           "AND ($2::text IS NULL "
           "OR (occurred_at, id) < ((SELECT occurred_at FROM cursor_entry), $2) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_entry) AND id < $2)) "
           "AND ($3::timestamptz IS NULL OR occurred_at >= $3) "
           "AND ($4::timestamptz IS NULL OR occurred_at <= $4) "
           "ORDER BY occurred_at DESC, id DESC LIMIT $5"};

// The rejection text read_word is given for an actor_type column whose word it cannot read as an
// AuditActorType.
constexpr std::string_view kActorTypeRejection = "actor_type fuera del CHECK";

}  // namespace
}  // namespace pg_audit_log_repo_local

// Columns are read in select-list order, and the first failed read returns its error as it is. The
// two JSON values are read under their text aliases from kList. Nullable columns are read as
// optional text, so a SQL NULL becomes nullopt rather than an error.
std::expected<app::AuditLogEntry, app::RepositoryError> decode_audit_log_row(const pg::Row& row) {
  using OptionalText = std::optional<std::string>;
  auto id = read_id<domain::AuditLogId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto actor = get_column<std::string>(row, "actor_principal_id");
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto actor_type = read_word<domain::AuditActorType>(row, "actor_type",
                                                      pg_audit_log_repo_local::kActorTypeRejection);
  if (!actor_type) return std::unexpected(std::move(actor_type.error()));
  auto action = get_column<std::string>(row, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  auto resource_type = get_column<std::string>(row, "resource_type");
  if (!resource_type) return std::unexpected(std::move(resource_type.error()));
  auto resource_id = get_column<OptionalText>(row, "resource_id");
  if (!resource_id) return std::unexpected(std::move(resource_id.error()));
  auto request_id = get_column<OptionalText>(row, "request_id");
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto occurred_at = read_time(row, "occurred_at");
  if (!occurred_at) return std::unexpected(std::move(occurred_at.error()));
  auto previous_value = get_column<OptionalText>(row, "previous_value_text");
  if (!previous_value) return std::unexpected(std::move(previous_value.error()));
  auto new_value = get_column<OptionalText>(row, "new_value_text");
  if (!new_value) return std::unexpected(std::move(new_value.error()));
  return app::AuditLogEntry{.id = std::move(*id),
                            .organization_id = std::move(*org),
                            .actor_principal_id = std::move(*actor),
                            .actor_type = *actor_type,
                            .action = std::move(*action),
                            .resource_type = std::move(*resource_type),
                            .resource_id = std::move(*resource_id),
                            .request_id = std::move(*request_id),
                            .occurred_at = *occurred_at,
                            .previous_value = std::move(*previous_value),
                            .new_value = std::move(*new_value)};
}

auto PgAuditLogRepo::append(app::NewAuditLogEntry entry) -> app::Awaitable<AppendResult> {
  // The id is made on this side and returned only after the insert succeeds; on failure it is
  // dropped with the entry.
  auto id = domain::AuditLogId::new_id();
  auto done = co_await pool_.execute(
      pg_audit_log_repo_local::kAppend, id, entry.organization_id, entry.actor_principal_id,
      entry.actor_type.text(), entry.action, entry.resource_type, entry.resource_id,
      entry.request_id, entry.previous_value, entry.new_value, entry.source_ip, entry.user_agent);
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return id;
}

auto PgAuditLogRepo::list(domain::OrgId organization_id, app::AuditLogQuery query)
    -> app::Awaitable<ListResult> {
  // One row past the page is fetched to learn whether more exist. With a clamped limit of 50, the
  // query asks for 51 rows and decode_rows is handed 50. has_more is true only when 51 rows came
  // back.
  const std::int64_t limit = clamp_page_limit(query.limit);
  // A null `after` starts at the newest entry, and `from` and `to` are inclusive bounds only when
  // set.
  auto rows = co_await pool_.query(pg_audit_log_repo_local::kList, organization_id, query.after,
                                   query.from, query.to, limit + 1);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  auto items = decode_rows(*rows, decode_audit_log_row, static_cast<std::size_t>(limit));
  if (!items) co_return std::unexpected(std::move(items.error()));
  co_return app::AuditLogPage{.items = std::move(*items),
                              .has_more = rows->size() > static_cast<std::size_t>(limit)};
}

}  // namespace kestro::infra
