/*
 * Drives deferred cleanup of soft-deleted knowledge spaces and documents. pending_spaces and
 * pending_documents page through rows whose deleted_at is set and cleaned_up_at is not.
 * space_document_ids lists a space's documents, and current_time reads the database clock. The
 * mark methods set cleaned_up_at only when no embedding job of the row is pending, running or
 * updated since the cleanup_started passed in. Taking that time from current_time keeps it on the
 * database's clock.
 */
#include "infra/repos/pg_knowledge_cleanup_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_knowledge_cleanup_repo_local {
namespace {

// Keyset paging by id: a NULL cursor starts at the smallest id, and cursor s5 yields ids greater
// than s5. Spaces from all organizations are included.
constexpr pg::Statement kPendingSpaces{
    .name = "knowledge_cleanup_pending_spaces",
    .sql = "SELECT id, organization_id, vector_collection FROM kestro.knowledge_spaces "
           "WHERE deleted_at IS NOT NULL AND cleaned_up_at IS NULL "
           "AND ($1::text IS NULL OR id > $1) ORDER BY id LIMIT $2"};
// The join supplies the vector collection of each document's space. The documents come from all
// organizations.
constexpr pg::Statement kPendingDocuments{
    .name = "knowledge_cleanup_pending_documents",
    .sql = "SELECT d.id, d.organization_id, d.knowledge_space_id, ks.vector_collection "
           "FROM kestro.documents d JOIN kestro.knowledge_spaces ks "
           "ON ks.id = d.knowledge_space_id "
           "WHERE d.deleted_at IS NOT NULL AND d.cleaned_up_at IS NULL "
           "AND ($1::text IS NULL OR d.id > $1) ORDER BY d.id LIMIT $2"};
// No deleted_at filter and no limit: lists every document of the space in that organization,
// ordered by id.
constexpr pg::Statement kSpaceDocumentIds{
    .name = "knowledge_cleanup_space_document_ids",
    .sql = "SELECT id FROM kestro.documents WHERE organization_id = $1 "
           "AND knowledge_space_id = $2 ORDER BY id"};
// Reads the server's clock rather than the application's.
constexpr pg::Statement kCurrentTime{.name = "knowledge_cleanup_current_time",
                                      .sql = "SELECT now() AS now"};
// `busy`: a run of one of the space's documents that may have written after $3, when the cleanup
// began; the mark waits for it. A data-modifying WITH runs whatever the outer query reads.
constexpr pg::Statement kMarkSpace{
    .name = "knowledge_cleanup_mark_space",
    .sql = "WITH busy AS MATERIALIZED (SELECT EXISTS (SELECT 1 FROM kestro.embedding_jobs j "
           "JOIN kestro.documents d ON d.id = j.document_id WHERE d.knowledge_space_id = $1 "
           "AND (j.status IN ('pending', 'running') OR j.updated_at >= $3)) AS busy), "
           "marked AS (UPDATE kestro.knowledge_spaces SET cleaned_up_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NOT NULL "
           "AND cleaned_up_at IS NULL AND NOT (SELECT busy FROM busy) RETURNING id) "
           "SELECT busy FROM busy"};
// Trace: cleanup began at 12:00:00 and a job of this document finished at 12:00:03, so updated_at
// >= $3 makes busy true and the document stays unmarked. The result row always comes back, holding
// busy, even when the UPDATE matched nothing.
constexpr pg::Statement kMarkDocument{
    .name = "knowledge_cleanup_mark_document",
    .sql = "WITH busy AS MATERIALIZED (SELECT EXISTS (SELECT 1 FROM kestro.embedding_jobs j "
           "WHERE j.document_id = $1 "
           "AND (j.status IN ('pending', 'running') OR j.updated_at >= $3)) AS busy), "
           "marked AS (UPDATE kestro.documents SET cleaned_up_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NOT NULL "
           "AND cleaned_up_at IS NULL AND NOT (SELECT busy FROM busy) RETURNING id) "
           "SELECT busy FROM busy"};

// Builds DeletedKnowledgeSpace positionally as organization, id, collection, so the order must
// follow that type's member order.
std::expected<app::DeletedKnowledgeSpace, app::RepositoryError> decode_space(const pg::Row& row) {
  auto id = read_id<domain::KnowledgeSpaceId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto collection = get_column<std::string>(row, "vector_collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  return app::DeletedKnowledgeSpace{std::move(*org), std::move(*id), std::move(*collection)};
}

// Positional too: organization, space, document id, collection.
std::expected<app::DeletedDocument, app::RepositoryError> decode_document(const pg::Row& row) {
  auto id = read_id<domain::DocumentId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto space = read_id<domain::KnowledgeSpaceId>(row, "knowledge_space_id");
  if (!space) return std::unexpected(std::move(space.error()));
  auto collection = get_column<std::string>(row, "vector_collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  return app::DeletedDocument{std::move(*org), std::move(*space), std::move(*id),
                              std::move(*collection)};
}

std::expected<domain::DocumentId, app::RepositoryError> decode_document_id(const pg::Row& row) {
  return read_id<domain::DocumentId>(row, "id");
}

// Marked (or nothing to mark) unless a run kept the row pending.
app::KnowledgeCleanupRepo::MarkResult marked(const std::expected<pg::Row, pg::DbFailure>& row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  auto busy = get_column<bool>(*row, "busy");
  if (!busy) return std::unexpected(std::move(busy.error()));
  return !*busy;
}

}  // namespace
}  // namespace pg_knowledge_cleanup_repo_local

// The cursor may be empty; the limit passes through clamp_page_limit first.
auto PgKnowledgeCleanupRepo::pending_spaces(std::optional<domain::KnowledgeSpaceId> after,
                                            std::uint32_t limit)
    -> app::Awaitable<SpacesResult> {
  auto rows = co_await pool_.query(pg_knowledge_cleanup_repo_local::kPendingSpaces, after,
                                   clamp_page_limit(limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, pg_knowledge_cleanup_repo_local::decode_space);
}

auto PgKnowledgeCleanupRepo::pending_documents(std::optional<domain::DocumentId> after,
                                               std::uint32_t limit)
    -> app::Awaitable<DocumentsResult> {
  auto rows = co_await pool_.query(pg_knowledge_cleanup_repo_local::kPendingDocuments, after,
                                   clamp_page_limit(limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, pg_knowledge_cleanup_repo_local::decode_document);
}

// Scoped by organization, so a space id from another organization lists nothing.
auto PgKnowledgeCleanupRepo::space_document_ids(domain::OrgId organization_id,
                                                domain::KnowledgeSpaceId id)
    -> app::Awaitable<IdsResult> {
  auto rows = co_await pool_.query(pg_knowledge_cleanup_repo_local::kSpaceDocumentIds,
                                   organization_id, id);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, pg_knowledge_cleanup_repo_local::decode_document_id);
}

// Call this before the cleanup work and hand its value to the mark methods as cleanup_started.
auto PgKnowledgeCleanupRepo::current_time() -> app::Awaitable<TimeResult> {
  auto row = co_await pool_.query_one(pg_knowledge_cleanup_repo_local::kCurrentTime);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return read_time(*row, "now");
}

auto PgKnowledgeCleanupRepo::mark_space_cleaned(domain::OrgId organization_id,
                                                domain::KnowledgeSpaceId id,
                                                domain::Timestamp cleanup_started)
    -> app::Awaitable<MarkResult> {
  // Parameters go as $1 id, $2 organization, $3 cleanup start, matching the statement rather than
  // the method's argument order.
  auto row = co_await pool_.query_one(pg_knowledge_cleanup_repo_local::kMarkSpace, id,
                                      organization_id, cleanup_started);
  co_return pg_knowledge_cleanup_repo_local::marked(row);
}

auto PgKnowledgeCleanupRepo::mark_document_cleaned(domain::OrgId organization_id,
                                                   domain::DocumentId id,
                                                   domain::Timestamp cleanup_started)
    -> app::Awaitable<MarkResult> {
  auto row = co_await pool_.query_one(pg_knowledge_cleanup_repo_local::kMarkDocument, id,
                                      organization_id, cleanup_started);
  co_return pg_knowledge_cleanup_repo_local::marked(row);
}

}  // namespace kestro::infra
