/*
 * Stores a document's chunks in PostgreSQL and later attaches the vector point id given to each
 * chunk. insert_many turns a batch into parallel arrays and sends one statement, which stores all
 * the chunks only while their documents and spaces are live; the result is then sorted by chunk
 * index. set_vector_points pairs chunk ids with point ids through arrays in the same way. Every
 * statement is scoped by organization, and the deletes remove chunk rows outright and report how
 * many went.
 */
#include "infra/repos/pg_document_chunk_repo.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_document_chunk_repo_local {
namespace {

#define KESTRO_CHUNK_COLUMNS                                                                  \
  "id, organization_id, document_id, knowledge_space_id, chunk_index, content, token_count, " \
  "vector_point_id, metadata::text AS metadata_json, created_at"

// Scoped by organization, so another organization's chunk id reads as absent.
constexpr pg::Statement kFind{
    .name = "document_chunk_find",
    .sql = "SELECT " KESTRO_CHUNK_COLUMNS
           " FROM kestro.document_chunks WHERE organization_id = $1 AND id = $2"};
// vector_point_id and metadata are not given; RETURNING shows them as the table stored them.
constexpr pg::Statement kInsert{
    .name = "document_chunk_insert",
    .sql = "INSERT INTO kestro.document_chunks (id, organization_id, document_id, "
           "knowledge_space_id, chunk_index, content, token_count) VALUES ($1, $2, $3, $4, $5, "
           "$6, $7) RETURNING " KESTRO_CHUNK_COLUMNS};
// Ascending chunk_index with no limit, so every chunk of the document comes back.
constexpr pg::Statement kListByDocument{
    .name = "document_chunk_list_by_document",
    .sql = "SELECT " KESTRO_CHUNK_COLUMNS
           " FROM kestro.document_chunks WHERE organization_id = $1 AND document_id = $2 "
           "ORDER BY chunk_index ASC"};
// Zero changed rows, for a missing chunk or another organization's, reaches require_changed_row in
// set_vector_point.
constexpr pg::Statement kSetVectorPoint{
    .name = "document_chunk_set_vector_point",
    .sql = "UPDATE kestro.document_chunks SET vector_point_id = $3 "
           "WHERE organization_id = $1 AND id = $2"};
// One statement for the whole batch: all rows are stored or none, and none unless every row's
// document and that document's space are live. The check holds both parent rows FOR SHARE, which
// a soft delete's UPDATE conflicts with: a delete committed first is seen (the lock waits for it,
// then re-reads the row), and one that comes later waits until these rows are committed, so the
// cleanup that follows it finds them.
constexpr pg::Statement kInsertMany{
    .name = "document_chunk_insert_many",
    .sql = "WITH input AS MATERIALIZED (SELECT * FROM unnest($1::text[], $2::text[], "
           "$3::text[], $4::text[], $5::int4[], $6::text[], $7::int4[]) AS u(id, "
           "organization_id, document_id, knowledge_space_id, chunk_index, content, "
           "token_count)), "
           "live AS MATERIALIZED (SELECT d.id FROM kestro.documents d "
           "JOIN kestro.knowledge_spaces ks ON ks.id = d.knowledge_space_id "
           "WHERE d.id IN (SELECT document_id FROM input) AND d.deleted_at IS NULL "
           "AND ks.deleted_at IS NULL FOR SHARE OF d, ks) "
           "INSERT INTO kestro.document_chunks (id, organization_id, document_id, "
           "knowledge_space_id, chunk_index, content, token_count) "
           "SELECT i.id, i.organization_id, i.document_id, i.knowledge_space_id, i.chunk_index, "
           "i.content, i.token_count FROM input i WHERE NOT EXISTS (SELECT 1 FROM input o "
           "WHERE o.document_id NOT IN (SELECT id FROM live)) "
           "RETURNING " KESTRO_CHUNK_COLUMNS};
// The two arrays are zipped by position, so chunk_ids[i] gets point_ids[i]; ids not found in this
// organization are skipped without error.
constexpr pg::Statement kSetVectorPoints{
    .name = "document_chunk_set_vector_points",
    .sql = "UPDATE kestro.document_chunks AS c SET vector_point_id = u.vpt "
           "FROM unnest($2::text[], $3::text[]) AS u(chunk_id, vpt) "
           "WHERE c.organization_id = $1 AND c.id = u.chunk_id"};
// Hard delete; the count of removed rows is returned, and zero is a success.
constexpr pg::Statement kDeleteByDocument{
    .name = "document_chunk_delete_by_document",
    .sql = "DELETE FROM kestro.document_chunks WHERE organization_id = $1 AND document_id = $2"};
constexpr pg::Statement kDeleteByKnowledgeSpace{
    .name = "document_chunk_delete_by_knowledge_space",
    .sql = "DELETE FROM kestro.document_chunks "
           "WHERE organization_id = $1 AND knowledge_space_id = $2"};

#undef KESTRO_CHUNK_COLUMNS

// Turns an execute result into a count; unlike require_changed_row, zero rows is not an error.
app::DocumentChunkRepo::CountResult deleted_count(
    const std::expected<std::uint64_t, pg::DbFailure>& deleted) {
  if (!deleted) return std::unexpected(map_database_error(deleted.error()));
  return *deleted;
}

}  // namespace
}  // namespace pg_document_chunk_repo_local

// Reads each column by name, and the first failure ends the decode. metadata comes from the
// metadata_json alias that the select list gives the jsonb cast.
std::expected<domain::DocumentChunk, app::RepositoryError> decode_document_chunk(
    const pg::Row& row) {
  auto id = read_id<domain::DocumentChunkId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  auto document_id = read_id<domain::DocumentId>(row, "document_id");
  if (!document_id) return std::unexpected(std::move(document_id.error()));
  auto space_id = read_id<domain::KnowledgeSpaceId>(row, "knowledge_space_id");
  if (!space_id) return std::unexpected(std::move(space_id.error()));
  auto chunk_index = get_column<std::int32_t>(row, "chunk_index");
  if (!chunk_index) return std::unexpected(std::move(chunk_index.error()));
  auto content = get_column<std::string>(row, "content");
  if (!content) return std::unexpected(std::move(content.error()));
  auto token_count = get_column<std::int32_t>(row, "token_count");
  if (!token_count) return std::unexpected(std::move(token_count.error()));
  // Empty until a vector point is attached.
  auto point = get_column<std::optional<std::string>>(row, "vector_point_id");
  if (!point) return std::unexpected(std::move(point.error()));
  auto metadata = get_column<std::string>(row, "metadata_json");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return domain::DocumentChunk{.id = std::move(*id),
                               .organization_id = std::move(*organization_id),
                               .document_id = std::move(*document_id),
                               .knowledge_space_id = std::move(*space_id),
                               .chunk_index = *chunk_index,
                               .content = std::move(*content),
                               .token_count = *token_count,
                               .vector_point_id = std::move(*point),
                               .metadata_json = std::move(*metadata),
                               .created_at = *created_at};
}

// A database failure maps to an error, a missing row to an empty result and an undecodable row to
// an error.
auto PgDocumentChunkRepo::find(domain::OrgId organization_id, domain::DocumentChunkId id)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_document_chunk_repo_local::kFind, organization_id, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto chunk = decode_document_chunk(**row);
  if (!chunk) co_return std::unexpected(std::move(chunk.error()));
  co_return std::move(*chunk);
}

auto PgDocumentChunkRepo::insert(app::NewDocumentChunk chunk) -> app::Awaitable<ChunkResult> {
  const auto id = domain::DocumentChunkId::new_id();
  auto row = co_await pool_.query_one(
      pg_document_chunk_repo_local::kInsert, id, chunk.organization_id, chunk.document_id,
      chunk.knowledge_space_id, chunk.chunk_index, chunk.content, chunk.token_count);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_document_chunk(*row);
}

// One query, so a document with no chunks returns an empty list, not an error.
auto PgDocumentChunkRepo::list_by_document(domain::OrgId organization_id,
                                           domain::DocumentId document_id)
    -> app::Awaitable<ListResult> {
  auto rows = co_await pool_.query(pg_document_chunk_repo_local::kListByDocument, organization_id,
                                   document_id);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_document_chunk);
}

auto PgDocumentChunkRepo::set_vector_point(domain::OrgId organization_id,
                                           domain::DocumentChunkId id, std::string vector_point_id)
    -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_document_chunk_repo_local::kSetVectorPoint,
                                        organization_id, id, vector_point_id);
  co_return require_changed_row(changed);
}

auto PgDocumentChunkRepo::insert_many(std::vector<app::NewDocumentChunk> chunks)
    -> app::Awaitable<ListResult> {
  // An empty batch returns at once: the statement would store nothing, and the empty-result check
  // below would report not_found.
  if (chunks.empty()) co_return std::vector<domain::DocumentChunk>{};
  const std::size_t n = chunks.size();
  std::vector<std::string> ids, organizations, documents, spaces, contents;
  std::vector<std::int32_t> indexes, token_counts;
  // Every one of the seven arrays gets exactly n entries, one per chunk.
  for (auto* column : {&ids, &organizations, &documents, &spaces, &contents}) column->reserve(n);
  indexes.reserve(n);
  token_counts.reserve(n);
  // Position i in every array is chunk i; unnest in kInsertMany rebuilds rows from the same
  // positions, so the arrays must stay in step.
  for (app::NewDocumentChunk& chunk : chunks) {
    // Each chunk gets its own id here. The chunks vector is consumed, with its ids and content
    // moved out.
    ids.push_back(domain::DocumentChunkId::new_id().str());
    organizations.push_back(std::move(chunk.organization_id).str());
    documents.push_back(std::move(chunk.document_id).str());
    spaces.push_back(std::move(chunk.knowledge_space_id).str());
    indexes.push_back(chunk.chunk_index);
    contents.push_back(std::move(chunk.content));
    token_counts.push_back(chunk.token_count);
  }
  // Arguments follow $1 to $7: ids, organizations, documents, spaces, indexes, contents, token
  // counts.
  auto rows = co_await pool_.query(pg_document_chunk_repo_local::kInsertMany, ids, organizations,
                                   documents, spaces, indexes, contents, token_counts);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // Nothing stored for a batch that was not empty: a document or space is no longer live.
  if (rows->empty()) co_return std::unexpected(app::RepositoryError::not_found());
  auto inserted = decode_rows(*rows, decode_document_chunk);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  // The order of RETURNING rows is not promised; callers get them by position in the document.
  std::stable_sort(inserted->begin(), inserted->end(),
                   [](const domain::DocumentChunk& a, const domain::DocumentChunk& b) {
                     // Ascending chunk_index; the sort is stable, so equal indexes keep their
                     // returned order. Rows returned as 2, 0, 1 come back as 0, 1, 2.
                     return a.chunk_index < b.chunk_index;
                   });
  co_return std::move(*inserted);
}

auto PgDocumentChunkRepo::set_vector_points(domain::OrgId organization_id,
                                            std::vector<app::ChunkVectorPoint> points)
    -> app::Awaitable<DoneResult> {
  // No points means nothing to update, and no query is sent.
  if (points.empty()) co_return DoneResult{};
  std::vector<std::string> chunk_ids, point_ids;
  chunk_ids.reserve(points.size());
  point_ids.reserve(points.size());
  for (app::ChunkVectorPoint& point : points) {
    chunk_ids.push_back(std::move(point.chunk_id).str());
    point_ids.push_back(std::move(point.vector_point_id));
  }
  // The changed-row count is not compared with the number of points; only a database failure
  // becomes an error.
  auto changed = co_await pool_.execute(pg_document_chunk_repo_local::kSetVectorPoints,
                                        organization_id, chunk_ids, point_ids);
  if (!changed) co_return std::unexpected(map_database_error(changed.error()));
  co_return DoneResult{};
}

auto PgDocumentChunkRepo::delete_by_document(domain::OrgId organization_id,
                                             domain::DocumentId document_id)
    -> app::Awaitable<CountResult> {
  // A document with no chunks reports a count of 0.
  auto deleted = co_await pool_.execute(pg_document_chunk_repo_local::kDeleteByDocument,
                                        organization_id, document_id);
  co_return pg_document_chunk_repo_local::deleted_count(deleted);
}

auto PgDocumentChunkRepo::delete_by_knowledge_space(domain::OrgId organization_id,
                                                    domain::KnowledgeSpaceId knowledge_space_id)
    -> app::Awaitable<CountResult> {
  // Removes every chunk whose knowledge_space_id matches, across all of that space's documents.
  auto deleted = co_await pool_.execute(pg_document_chunk_repo_local::kDeleteByKnowledgeSpace,
                                        organization_id, knowledge_space_id);
  co_return pg_document_chunk_repo_local::deleted_count(deleted);
}

}  // namespace kestro::infra
