/*
 * Stores and pages external events in kestro.oracle_events. Insert makes the id here and lets the
 * database set received_at. Every statement selects payload cast to text, so decode_oracle_event
 * reads the same column set from find, insert and list rows. Decoding goes through the oracle_rows
 * helpers, which take a label per column that ends up in the error. list pages newest first, with
 * a keyset cursor given as an event id.
 */
#include "infra/repos/pg_oracle_event_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/oracle_row_reads.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace rows = oracle_rows;

namespace pg_oracle_event_repo_local {
namespace {

constexpr pg::Statement kFind{
    .name = "oracle_event_find",
    .sql = "SELECT id, source, kind, payload::text AS payload, severity, received_at "
           "FROM kestro.oracle_events WHERE id = $1"};

// received_at is not inserted, so its value comes from the table and is read back through
// RETURNING.
constexpr pg::Statement kInsert{
    .name = "oracle_event_insert",
    .sql = "INSERT INTO kestro.oracle_events (id, source, kind, payload, severity) "
           "VALUES ($1, $2, $3, $4::jsonb, $5) "
           "RETURNING id, source, kind, payload::text AS payload, severity, received_at"};

// Identifier text order is not insertion order, so the cursor is the cursor event's
// (received_at, id), the listing order; the id comparison stays only for a cursor that names
// no event.
constexpr pg::Statement kList{
    .name = "oracle_event_list",
    .sql = "WITH cursor_event AS (SELECT received_at FROM kestro.oracle_events WHERE id = $1) "
           "SELECT id, source, kind, payload::text AS payload, severity, received_at "
           "FROM kestro.oracle_events "
           "WHERE ($1::text IS NULL "
           "OR (received_at, id) < ((SELECT received_at FROM cursor_event), $1) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_event) AND id < $1)) "
           "AND ($2::text IS NULL OR kind = $2) "
           "ORDER BY received_at DESC, id DESC LIMIT $3"};

}  // namespace
}  // namespace pg_oracle_event_repo_local

// The id and severity are read as text first and then parsed, so a failed column read and a failed
// parse carry different labels. The first failure stops decoding.
std::expected<app::OracleEvent, app::RepositoryError> decode_oracle_event(const pg::Row& row) {
  auto id_text = rows::column<std::string>(row, "id", "oracle_events.id");
  if (!id_text) return std::unexpected(std::move(id_text.error()));
  auto id = rows::id<domain::OracleEventId>(std::move(*id_text), "oracle_events.id prefix");
  if (!id) return std::unexpected(std::move(id.error()));
  auto severity_text = rows::column<std::string>(row, "severity", "oracle_events.severity");
  if (!severity_text) return std::unexpected(std::move(severity_text.error()));
  auto severity = rows::word<domain::Severity>(*severity_text, "oracle_events.severity enum");
  if (!severity) return std::unexpected(std::move(severity.error()));
  auto payload = rows::column<std::string>(row, "payload", "oracle_events.payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto source = rows::column<std::string>(row, "source", "oracle_events.source");
  if (!source) return std::unexpected(std::move(source.error()));
  auto kind = rows::column<std::string>(row, "kind", "oracle_events.kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto received_at = rows::time(row, "received_at", "oracle_events.received_at");
  if (!received_at) return std::unexpected(std::move(received_at.error()));
  return app::OracleEvent{.id = std::move(*id),
                          .source = std::move(*source),
                          .kind = std::move(*kind),
                          .payload = std::move(*payload),
                          .severity = *severity,
                          .received_at = *received_at};
}

auto PgOracleEventRepo::find(domain::OracleEventId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_oracle_event_repo_local::kFind, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto event = decode_oracle_event(**row);
  if (!event) co_return std::unexpected(std::move(event.error()));
  co_return std::move(*event);
}

auto PgOracleEventRepo::insert(app::NewOracleEvent event) -> app::Awaitable<InsertResult> {
  // The id is generated here and bound as $1.
  auto id = domain::OracleEventId::new_id();
  auto row = co_await pool_.query_one(pg_oracle_event_repo_local::kInsert, id, event.source,
                                      event.kind, event.payload, event.severity.text());
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_oracle_event(*row);
}

auto PgOracleEventRepo::list(app::OracleEventQuery query) -> app::Awaitable<ListResult> {
  // The value from clamp_page_limit is bound as int64 for LIMIT $3.
  const std::int64_t limit = clamp_page_limit(query.limit);
  // With no cursor, the first page comes back. Take a cursor event with received_at 10 and id e5:
  // rows at 10 with an id below e5 qualify, and so do all rows before 10. If the cursor names no
  // event, the subquery is null and the tuple test is not true, so rows whose id sorts below the
  // cursor text qualify instead.
  auto found =
      co_await pool_.query(pg_oracle_event_repo_local::kList, query.after, query.kind, limit);
  if (!found) co_return std::unexpected(map_database_error(found.error()));
  // Each row is decoded with decode_oracle_event, and decode_rows gives back the list result.
  co_return decode_rows(*found, decode_oracle_event);
}

}  // namespace kestro::infra
