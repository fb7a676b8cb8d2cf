/*
 * Maps knowledge spaces to and from kestro.knowledge_spaces. Each method binds its arguments to
 * one named prepared statement and awaits a single pool call. It then hands the row or rows to
 * decode_knowledge_space, and database errors become repository errors through map_database_error,
 * directly or via the shared row helpers. All statements share one select list, every read and
 * update skips soft-deleted rows, and all but find_by_id are scoped to an organization.
 */
#include "infra/repos/pg_knowledge_space_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_knowledge_space_repo_local {
namespace {

// The select list shared by every statement. chunk_strategy is cast to text and aliased
// chunk_strategy_json, so the decoder reads the JSON as a plain string. The macro is undefined
// after the last statement.
#define KESTRO_KS_COLUMNS                                                                   \
  "id, organization_id, name, description, embedding_model_id, vector_collection, "        \
  "chunk_strategy::text AS chunk_strategy_json, status, created_at, updated_at, deleted_at"

// Matches on id alone, with no organization check, unlike kFind.
constexpr pg::Statement kFindById{
    .name = "knowledge_space_find_by_id",
    .sql = "SELECT " KESTRO_KS_COLUMNS
           " FROM kestro.knowledge_spaces WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFind{
    .name = "knowledge_space_find",
    .sql = "SELECT " KESTRO_KS_COLUMNS
           " FROM kestro.knowledge_spaces WHERE id = $1 AND organization_id = $2 "
           "AND deleted_at IS NULL"};
// A null $7 makes COALESCE store the built-in recursive default strategy. RETURNING gives back the
// stored row, including the columns the database fills.
constexpr pg::Statement kInsert{
    .name = "knowledge_space_insert",
    .sql = "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, description, "
           "embedding_model_id, vector_collection, chunk_strategy) VALUES ($1, $2, $3, $4, $5, "
           "$6, COALESCE($7::jsonb, "
           "'{\"type\":\"recursive\",\"chunk_size\":1000,\"overlap\":150}'::jsonb)) "
           "RETURNING " KESTRO_KS_COLUMNS};
// description and embedding_model_id each take a clear flag ($5, $7) that is checked before the
// value ($4, $6). If the flag is true the column becomes NULL whatever the value; otherwise a
// non-null value replaces it; otherwise it stays. With $5 false and $4 'notes', the description
// becomes 'notes'. name, status and chunk_strategy can only be replaced, never cleared. A missing,
// foreign or deleted space matches nothing and returns no row.
constexpr pg::Statement kUpdate{
    .name = "knowledge_space_update",
    .sql = "UPDATE kestro.knowledge_spaces SET name = COALESCE($3, name), "
           "description = CASE WHEN $5 THEN NULL WHEN $4 IS NOT NULL THEN $4 "
           "ELSE description END, "
           "embedding_model_id = CASE WHEN $7 THEN NULL WHEN $6 IS NOT NULL THEN $6 "
           "ELSE embedding_model_id END, "
           "status = COALESCE($8, status), "
           "chunk_strategy = COALESCE($9::jsonb, chunk_strategy), updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL "
           "RETURNING " KESTRO_KS_COLUMNS};
// Only a still-active row matches, so a second delete of the same space changes zero rows.
constexpr pg::Statement kSoftDelete{
    .name = "knowledge_space_soft_delete",
    .sql = "UPDATE kestro.knowledge_spaces SET deleted_at = now(), updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 AND deleted_at IS NULL"};
// Keyset paging: ids strictly below the cursor $2, highest first, and a null cursor starts at the
// highest id. Passing the last id of one page as the next cursor continues without overlap.
constexpr pg::Statement kList{
    .name = "knowledge_space_list",
    .sql = "SELECT " KESTRO_KS_COLUMNS
           " FROM kestro.knowledge_spaces WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND ($2::text IS NULL OR id < $2) ORDER BY id DESC LIMIT $3"};

#undef KESTRO_KS_COLUMNS

}  // namespace
}  // namespace pg_knowledge_space_repo_local

// Reads the columns in select-list order and returns the first failure unchanged, without reading
// the rest. The status text must name a known KnowledgeSpaceStatus.
std::expected<domain::KnowledgeSpace, app::RepositoryError> decode_knowledge_space(
    const pg::Row& row) {
  auto id = read_id<domain::KnowledgeSpaceId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = get_column<std::optional<std::string>>(row, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  auto model = read_optional_id<domain::ModelId>(row, "embedding_model_id");
  if (!model) return std::unexpected(std::move(model.error()));
  auto collection = get_column<std::string>(row, "vector_collection");
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto strategy = get_column<std::string>(row, "chunk_strategy_json");
  if (!strategy) return std::unexpected(std::move(strategy.error()));
  auto status = read_word<domain::KnowledgeSpaceStatus>(row, "status",
                                                        "KnowledgeSpaceStatus desconocido");
  if (!status) return std::unexpected(std::move(status.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  auto deleted_at = read_optional_time(row, "deleted_at");
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  return domain::KnowledgeSpace{.id = std::move(*id),
                                .organization_id = std::move(*organization_id),
                                .name = std::move(*name),
                                .description = std::move(*description),
                                .embedding_model_id = std::move(*model),
                                .vector_collection = std::move(*collection),
                                .chunk_strategy_json = std::move(*strategy),
                                .status = *status,
                                .created_at = *created_at,
                                .updated_at = *updated_at,
                                .deleted_at = *deleted_at};
}

auto PgKnowledgeSpaceRepo::find_by_id(domain::KnowledgeSpaceId id) -> app::Awaitable<FindResult> {
  // The pool result, which may hold an error or no row, goes to decode_optional_row together with
  // the decoder.
  auto row = co_await pool_.query_optional(pg_knowledge_space_repo_local::kFindById, id);
  co_return decode_optional_row(row, decode_knowledge_space);
}

auto PgKnowledgeSpaceRepo::find(domain::OrgId organization_id, domain::KnowledgeSpaceId id)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_knowledge_space_repo_local::kFind, id, organization_id);
  co_return decode_optional_row(row, decode_knowledge_space);
}

auto PgKnowledgeSpaceRepo::insert(app::NewKnowledgeSpace space) -> app::Awaitable<SpaceResult> {
  // The id is generated here before the insert rather than by the database.
  const auto id = domain::KnowledgeSpaceId::new_id();
  auto row =
      co_await pool_.query_one(pg_knowledge_space_repo_local::kInsert, id, space.organization_id,
                               space.name, space.description, space.embedding_model_id,
                               space.vector_collection, space.chunk_strategy_json);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_knowledge_space(*row);
}

auto PgKnowledgeSpaceRepo::update(domain::OrgId organization_id, domain::KnowledgeSpaceId id,
                                  app::KnowledgeSpacePatch patch) -> app::Awaitable<FindResult> {
  std::optional<std::string_view> status;
  // Status goes over as its text word. An empty optional binds NULL, so COALESCE keeps the stored
  // status.
  if (patch.status) status = patch.status->text();
  // Arguments follow $1 to $9 exactly: id, organization and name, then the value and clear flag
  // for description, the same pair for the embedding model, then status and strategy.
  auto row = co_await pool_.query_optional(
      pg_knowledge_space_repo_local::kUpdate, id, organization_id, patch.name,
      patch.description.value(), patch.description.is_clear(), patch.embedding_model_id.value(),
      patch.embedding_model_id.is_clear(), status, patch.chunk_strategy_json);
  co_return decode_optional_row(row, decode_knowledge_space);
}

auto PgKnowledgeSpaceRepo::soft_delete(domain::OrgId organization_id, domain::KnowledgeSpaceId id)
    -> app::Awaitable<DoneResult> {
  auto changed =
      co_await pool_.execute(pg_knowledge_space_repo_local::kSoftDelete, id, organization_id);
  // A zero count here means the space was absent, already deleted, or in another organization.
  co_return require_changed_row(changed);
}

auto PgKnowledgeSpaceRepo::list(domain::OrgId organization_id,
                                std::optional<domain::KnowledgeSpaceId> after,
                                std::uint32_t limit) -> app::Awaitable<ListResult> {
  // The limit passes through clamp_page_limit before binding as $3. An empty after binds the null
  // cursor, which starts the listing at the top.
  auto rows = co_await pool_.query(pg_knowledge_space_repo_local::kList, organization_id, after,
                                   clamp_page_limit(limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_knowledge_space);
}

}  // namespace kestro::infra
