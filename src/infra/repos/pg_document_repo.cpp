/*
 * Stores and reads knowledge documents in the kestro.documents table for PgDocumentRepo. Each
 * method binds its arguments to one named statement from the local block, awaits the pool, and
 * turns the reply into a domain::Document through decode_document, which reads the shared column
 * list. Soft-deleted rows are hidden from every query. Ingestion moves a document through
 * claim_for_ingestion and then update_status. The insert and run-status statements check the
 * knowledge space row, so a document in a deleted space is neither created nor advanced.
 */
#include "infra/repos/pg_document_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_document_repo_local {
namespace {

// Shared select list for every SELECT and RETURNING here, so decode_document can rely on these
// exact names. The metadata column is cast to text and aliased metadata_json, which is the name
// the decoder reads.
#define KESTRO_DOC_COLUMNS                                                                     \
  "id, organization_id, knowledge_space_id, title, source_uri, storage_uri, mime_type, "      \
  "size_bytes, content_sha256, status, error_message, metadata::text AS metadata_json, "      \
  "indexed_at, created_at, updated_at, deleted_at"

// Unlike kFind, this has no organization filter, so the id alone picks the row.
constexpr pg::Statement kFindById{
    .name = "document_find_by_id",
    .sql = "SELECT " KESTRO_DOC_COLUMNS
           " FROM kestro.documents WHERE id = $1 AND deleted_at IS NULL"};
// The id is $1 and the organization is $2, which is the order find binds them in.
constexpr pg::Statement kFind{
    .name = "document_find",
    .sql = "SELECT " KESTRO_DOC_COLUMNS
           " FROM kestro.documents WHERE id = $1 AND organization_id = $2 "
           "AND deleted_at IS NULL"};
// Nothing into a deleted space. FOR SHARE conflicts with the space's soft delete: a delete
// committed first is seen, and a later one waits for this row, so the cleanup after it finds the
// row and its bytes. A space id that names no row passes the check (NULL) and is refused by the
// foreign key, as before.
constexpr pg::Statement kInsert{
    .name = "document_insert",
    .sql = "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
           "source_uri, storage_uri, mime_type, size_bytes, content_sha256) SELECT $1, $2, $3, "
           "$4, $5, $6, $7, $8, $9 WHERE (SELECT deleted_at IS NULL "
           "FROM kestro.knowledge_spaces WHERE id = $3 FOR SHARE) IS NOT FALSE "
           "RETURNING " KESTRO_DOC_COLUMNS};
// $5: the new status is "ready", decided by the repository, so indexed_at follows the status.
// $6: the status is one of an ingestion run, which goes on only while the space is live; the
// space row is held FOR SHARE for the same reason as in kInsert.
constexpr pg::Statement kUpdateStatus{
    .name = "document_update_status",
    .sql = "UPDATE kestro.documents SET status = $3, error_message = $4, "
           "indexed_at = CASE WHEN $5 THEN now() ELSE indexed_at END, updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL "
           "AND (NOT $6 OR EXISTS (SELECT 1 FROM kestro.knowledge_spaces ks "
           "WHERE ks.id = documents.knowledge_space_id AND ks.deleted_at IS NULL FOR SHARE)) "
           "RETURNING " KESTRO_DOC_COLUMNS};
// Only a document that is uploaded, ready or in error can be claimed, so a document already
// mid-run, quarantined or deleted matches no row. Under PostgreSQL's default read committed level,
// a second concurrent claim waits on the row lock. It then rechecks the status, now 'extracting',
// and returns nothing.
constexpr pg::Statement kClaim{
    .name = "document_claim_for_ingestion",
    .sql = "UPDATE kestro.documents SET status = 'extracting', error_message = NULL, "
           "updated_at = now() WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL "
           "AND status IN ('uploaded', 'ready', 'error') RETURNING " KESTRO_DOC_COLUMNS};
// The deleted_at IS NULL guard makes a repeat delete of the same document change zero rows instead
// of restamping it.
constexpr pg::Statement kSoftDelete{
    .name = "document_soft_delete",
    .sql = "UPDATE kestro.documents SET deleted_at = now(), status = 'deleted', "
           "updated_at = now() WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL"};
// Keyset paging by id, newest id first. $3 is the last id of the previous page, or NULL for the
// first page, and $4 is an optional status filter. For example, with after = "d5" only ids that
// sort below "d5" as text are returned, at most $5 of them.
constexpr pg::Statement kList{
    .name = "document_list",
    .sql = "SELECT " KESTRO_DOC_COLUMNS
           " FROM kestro.documents WHERE knowledge_space_id = $1 AND organization_id = $2 "
           "AND deleted_at IS NULL AND ($3::text IS NULL OR id < $3) "
           "AND ($4::text IS NULL OR status = $4) ORDER BY id DESC LIMIT $5"};
// Returns the subset of the given ids that exist in this organization and are not soft-deleted.
// There is no ORDER BY, so the rows do not follow the input order.
constexpr pg::Statement kLiveIds{
    .name = "document_live_ids",
    .sql = "SELECT id FROM kestro.documents WHERE organization_id = $1 AND id = ANY($2::text[]) "
           "AND deleted_at IS NULL"};

#undef KESTRO_DOC_COLUMNS

// The statuses an ingestion run moves a document through, up to "ready".
bool is_run_status(domain::DocumentStatus status) {
  using S = domain::DocumentStatus;
  // The switch has no default, so a compiler can warn when a new enumerator is added. The
  // std::unreachable after it covers only values outside the enumerators.
  switch (status) {
    case S::Extracting:
    case S::Chunking:
    case S::Embedding:
    case S::Indexing:
    case S::Ready:
      return true;
    case S::Uploaded:
    case S::Error:
    case S::Quarantined:
    case S::Deleted:
      return false;
  }
  std::unreachable();
}

// The outcome of a statement that returns at most one document.
app::DocumentRepo::FindResult optional_document(
    const std::expected<std::optional<pg::Row>, pg::DbFailure>& row) {
  // A database failure is mapped to a RepositoryError here, so callers never see pg::DbFailure.
  if (!row) return std::unexpected(map_database_error(row.error()));
  // No matching row is an empty optional, not an error; callers distinguish "absent" from "failed"
  // by this.
  if (!*row) return std::nullopt;
  auto document = decode_document(**row);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(*document);
}

}  // namespace
}  // namespace pg_document_repo_local

// Reads each column in select-list order and returns the first failure it meets, so one bad column
// rejects the whole row. Nullable columns are read as optionals, and metadata stays raw JSON text.
std::expected<domain::Document, app::RepositoryError> decode_document(const pg::Row& row) {
  auto id = read_id<domain::DocumentId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  auto space_id = read_id<domain::KnowledgeSpaceId>(row, "knowledge_space_id");
  if (!space_id) return std::unexpected(std::move(space_id.error()));
  auto title = get_column<std::string>(row, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto source_uri = get_column<std::optional<std::string>>(row, "source_uri");
  if (!source_uri) return std::unexpected(std::move(source_uri.error()));
  auto storage_uri = get_column<std::string>(row, "storage_uri");
  if (!storage_uri) return std::unexpected(std::move(storage_uri.error()));
  auto mime_type = get_column<std::string>(row, "mime_type");
  if (!mime_type) return std::unexpected(std::move(mime_type.error()));
  auto size_bytes = get_column<std::int64_t>(row, "size_bytes");
  if (!size_bytes) return std::unexpected(std::move(size_bytes.error()));
  auto sha = get_column<std::string>(row, "content_sha256");
  if (!sha) return std::unexpected(std::move(sha.error()));
  // The third argument is the error text used when the stored word matches no DocumentStatus.
  auto status = read_word<domain::DocumentStatus>(row, "status", "DocumentStatus desconocido");
  if (!status) return std::unexpected(std::move(status.error()));
  auto error_message = get_column<std::optional<std::string>>(row, "error_message");
  if (!error_message) return std::unexpected(std::move(error_message.error()));
  auto metadata = get_column<std::string>(row, "metadata_json");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  auto indexed_at = read_optional_time(row, "indexed_at");
  if (!indexed_at) return std::unexpected(std::move(indexed_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  auto deleted_at = read_optional_time(row, "deleted_at");
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  return domain::Document{.id = std::move(*id),
                          .organization_id = std::move(*organization_id),
                          .knowledge_space_id = std::move(*space_id),
                          .title = std::move(*title),
                          .source_uri = std::move(*source_uri),
                          .storage_uri = std::move(*storage_uri),
                          .mime_type = std::move(*mime_type),
                          .size_bytes = *size_bytes,
                          .content_sha256 = std::move(*sha),
                          .status = *status,
                          .error_message = std::move(*error_message),
                          .metadata_json = std::move(*metadata),
                          .indexed_at = *indexed_at,
                          .created_at = *created_at,
                          .updated_at = *updated_at,
                          .deleted_at = *deleted_at};
}

auto PgDocumentRepo::find_by_id(domain::DocumentId id) -> app::Awaitable<FindResult> {
  // Organization scoping is left to the caller here, since the statement filters on id alone.
  auto row = co_await pool_.query_optional(pg_document_repo_local::kFindById, id);
  co_return pg_document_repo_local::optional_document(row);
}

auto PgDocumentRepo::find(domain::OrgId organization_id, domain::DocumentId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_document_repo_local::kFind, id, organization_id);
  co_return pg_document_repo_local::optional_document(row);
}

auto PgDocumentRepo::insert(app::NewDocument d) -> app::Awaitable<DocumentResult> {
  // query_optional rather than query_one, because the guarded INSERT ... SELECT yields no row when
  // the target space is soft-deleted.
  auto row = co_await pool_.query_optional(pg_document_repo_local::kInsert, d.id,
                                           d.organization_id, d.knowledge_space_id, d.title,
                                           d.source_uri, d.storage_uri, d.mime_type, d.size_bytes,
                                           d.content_sha256);
  // A space id that names no row surfaces here as a database error, via the foreign key, not as
  // not_found.
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // An empty result can only mean the space check failed, so it is reported as not_found rather
  // than as an empty optional.
  if (!*row) co_return std::unexpected(app::RepositoryError::not_found());
  co_return decode_document(**row);
}

auto PgDocumentRepo::update_status(domain::OrgId organization_id, domain::DocumentId id,
                                   domain::DocumentStatus status,
                                   std::optional<std::string> error_message)
    -> app::Awaitable<FindResult> {
  // Example: Ready gives stamp_indexed = true and needs_live_space = true, so indexed_at is set
  // and the space must be live. Error gives false for both, so a failure can still be recorded
  // after the space is deleted.
  const bool stamp_indexed = status == domain::DocumentStatus::Ready;
  const bool needs_live_space = pg_document_repo_local::is_run_status(status);
  // Bind order must match kUpdateStatus: id, organization, status text, error message, then the
  // two flags as $5 and $6. The result is empty when the document is missing, deleted, or its
  // space fails the live check.
  auto row = co_await pool_.query_optional(pg_document_repo_local::kUpdateStatus, id,
                                           organization_id, status.text(), error_message,
                                           stamp_indexed, needs_live_space);
  co_return pg_document_repo_local::optional_document(row);
}

auto PgDocumentRepo::claim_for_ingestion(domain::OrgId organization_id, domain::DocumentId id)
    -> app::Awaitable<FindResult> {
  // An empty result means either no such live document or one whose status is not claimable; the
  // two are not told apart.
  auto row = co_await pool_.query_optional(pg_document_repo_local::kClaim, id, organization_id);
  co_return pg_document_repo_local::optional_document(row);
}

auto PgDocumentRepo::soft_delete(domain::OrgId organization_id, domain::DocumentId id)
    -> app::Awaitable<DoneResult> {
  // execute returns the changed-row count rather than rows, and that count is handed to
  // require_changed_row to form the result.
  auto changed = co_await pool_.execute(pg_document_repo_local::kSoftDelete, id, organization_id);
  co_return require_changed_row(changed);
}

auto PgDocumentRepo::list(app::DocumentQuery query) -> app::Awaitable<ListResult> {
  std::optional<std::string_view> status;
  // The optional status becomes its text form, because the statement compares against the stored
  // word. It is left empty to disable the filter.
  if (query.status) status = query.status->text();
  // The requested limit passes through clamp_page_limit before being bound as $5.
  auto rows = co_await pool_.query(pg_document_repo_local::kList, query.knowledge_space_id,
                                   query.organization_id, query.after, status,
                                   clamp_page_limit(query.limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // Each row goes through decode_document; the list is built from the rows in the order the
  // statement returns them.
  co_return decode_rows(*rows, decode_document);
}

auto PgDocumentRepo::live_ids(domain::OrgId organization_id, std::vector<std::string> ids)
    -> app::Awaitable<IdsResult> {
  // An empty input returns at once with an empty list, skipping the database round trip.
  if (ids.empty()) co_return std::vector<std::string>{};
  auto rows = co_await pool_.query(pg_document_repo_local::kLiveIds, organization_id, ids);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  std::vector<std::string> live;
  live.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = get_column<std::string>(row, "id");
    // One unreadable id fails the whole call rather than being skipped.
    if (!id) co_return std::unexpected(std::move(id.error()));
    live.push_back(std::move(*id));
  }
  co_return live;
}

}  // namespace kestro::infra
