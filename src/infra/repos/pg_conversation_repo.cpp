/*
 * Reads and writes conversation headers in PostgreSQL. A conversation is soft-deleted by stamping
 * deleted_at, and every read or update here then skips it. Each method runs one statement through
 * the pool and decodes returned rows with decode_conversation. Lists page from the highest id
 * downward by keyset on id, with an optional filter on the creating principal.
 */
#include "infra/repos/pg_conversation_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_conversation_repo_local {
namespace {

// Not scoped by organization, unlike kFind; only the id and the soft-delete stamp select the row.
constexpr pg::Statement kFindById{
    .name = "conversation_find_by_id",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFind{
    .name = "conversation_find",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND id = $2 "
           "AND deleted_at IS NULL"};
// The caller supplies the id; status and the timestamps are left to the table, and RETURNING hands
// back the row as stored.
constexpr pg::Statement kInsert{
    .name = "conversation_insert",
    .sql = "INSERT INTO kestro.conversations (id, organization_id, created_by_principal, title, "
           "metadata) VALUES ($1, $2, $3, $4, $5::jsonb) RETURNING " KESTRO_CONVERSATION_COLUMNS};
// archived_at is stamped only on the first move to 'archived' and is kept on later changes: a
// conversation archived at T1, reactivated and archived again still reads T1.
constexpr pg::Statement kSetStatus{
    .name = "conversation_set_status",
    .sql = "UPDATE kestro.conversations SET status = $1, archived_at = CASE WHEN $1 = "
           "'archived' AND archived_at IS NULL THEN now() ELSE archived_at END "
           "WHERE organization_id = $2 AND id = $3 AND deleted_at IS NULL "
           "RETURNING " KESTRO_CONVERSATION_COLUMNS};
// Matches only a live row, so a second delete of the same conversation changes nothing.
constexpr pg::Statement kSoftDelete{
    .name = "conversation_soft_delete",
    .sql = "UPDATE kestro.conversations SET deleted_at = now(), status = 'deleted' "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Descending id order; the next page passes the last id seen as after, which kListAfter turns into
// id < after.
constexpr pg::Statement kList{
    .name = "conversation_list",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};
constexpr pg::Statement kListAfter{
    .name = "conversation_list_after",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND deleted_at IS NULL "
           "AND id < $2 ORDER BY id DESC LIMIT $3"};
// Same paging, restricted to conversations created by one principal.
constexpr pg::Statement kListBy{
    .name = "conversation_list_by",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND created_by_principal = $2 "
           "AND deleted_at IS NULL ORDER BY id DESC LIMIT $3"};
constexpr pg::Statement kListByAfter{
    .name = "conversation_list_by_after",
    .sql = "SELECT " KESTRO_CONVERSATION_COLUMNS
           " FROM kestro.conversations WHERE organization_id = $1 AND created_by_principal = $2 "
           "AND deleted_at IS NULL AND id < $3 ORDER BY id DESC LIMIT $4"};

#undef KESTRO_CONVERSATION_COLUMNS

}  // namespace
}  // namespace pg_conversation_repo_local

// Reads every column by name and returns the first failure, so only a fully readable row becomes a
// Conversation.
std::expected<domain::Conversation, app::RepositoryError> decode_conversation(const pg::Row& row) {
  auto id = read_id<domain::ConversationId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto organization_id = read_id<domain::OrgId>(row, "organization_id");
  if (!organization_id) return std::unexpected(std::move(organization_id.error()));
  auto principal = get_column<std::string>(row, "created_by_principal");
  if (!principal) return std::unexpected(std::move(principal.error()));
  auto title = get_column<std::string>(row, "title");
  if (!title) return std::unexpected(std::move(title.error()));
  auto status =
      read_word<domain::ConversationStatus>(row, "status", "conversations.status fuera del CHECK");
  if (!status) return std::unexpected(std::move(status.error()));
  // metadata arrives as text because the shared select list casts the jsonb column.
  auto metadata = get_column<std::string>(row, "metadata");
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // archived_at and deleted_at are nullable; the other timestamps must be present.
  auto archived_at = read_optional_time(row, "archived_at");
  if (!archived_at) return std::unexpected(std::move(archived_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  auto deleted_at = read_optional_time(row, "deleted_at");
  if (!deleted_at) return std::unexpected(std::move(deleted_at.error()));
  return domain::Conversation{.id = std::move(*id),
                              .organization_id = std::move(*organization_id),
                              .created_by_principal = std::move(*principal),
                              .title = std::move(*title),
                              .status = *status,
                              .metadata = std::move(*metadata),
                              .archived_at = *archived_at,
                              .created_at = *created_at,
                              .updated_at = *updated_at,
                              .deleted_at = *deleted_at};
}

// Absent and soft-deleted conversations both come back as an empty find.
auto PgConversationRepo::find_by_id(domain::ConversationId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_conversation_repo_local::kFindById, id);
  co_return decode_optional_row(row, decode_conversation);
}

auto PgConversationRepo::find(domain::OrgId organization_id, domain::ConversationId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_conversation_repo_local::kFind, organization_id, id);
  co_return decode_optional_row(row, decode_conversation);
}

auto PgConversationRepo::insert(app::NewConversation conversation)
    -> app::Awaitable<ConversationResult> {
  // The id is drawn here rather than by the database, so it is known before the insert runs.
  const auto id = domain::ConversationId::new_id();
  auto row = co_await pool_.query_one(
      pg_conversation_repo_local::kInsert, id, conversation.organization_id,
      conversation.created_by_principal, conversation.title, conversation.metadata);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_conversation(*row);
}

auto PgConversationRepo::set_status(domain::OrgId organization_id, domain::ConversationId id,
                                    domain::ConversationStatus status)
    -> app::Awaitable<ConversationResult> {
  // No row comes back when the conversation is missing, deleted or in another organization, and
  // the next lines turn that into not_found rather than an empty result.
  auto row = co_await pool_.query_optional(pg_conversation_repo_local::kSetStatus, status.text(),
                                           organization_id, id);
  auto found = decode_optional_row(row, decode_conversation);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(app::RepositoryError::not_found());
  co_return std::move(**found);
}

auto PgConversationRepo::soft_delete(domain::OrgId organization_id, domain::ConversationId id)
    -> app::Awaitable<DoneResult> {
  // Zero changed rows, for a missing or already deleted conversation, goes through
  // require_changed_row rather than counting as done.
  auto changed =
      co_await pool_.execute(pg_conversation_repo_local::kSoftDelete, organization_id, id);
  co_return require_changed_row(changed);
}

auto PgConversationRepo::list(app::ConversationQuery query) -> app::Awaitable<ListResult> {
  const std::int64_t limit = clamp_page_limit(query.limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  // Each of the four filter combinations has its own statement (creator and cursor, creator only,
  // cursor only, neither), and all share the clamped limit.
  if (query.created_by && query.after) {
    rows = co_await pool_.query(pg_conversation_repo_local::kListByAfter, query.organization_id,
                                *query.created_by, *query.after, limit);
  } else if (query.created_by) {
    rows = co_await pool_.query(pg_conversation_repo_local::kListBy, query.organization_id,
                                *query.created_by, limit);
  } else if (query.after) {
    rows = co_await pool_.query(pg_conversation_repo_local::kListAfter, query.organization_id,
                                *query.after, limit);
  } else {
    rows = co_await pool_.query(pg_conversation_repo_local::kList, query.organization_id, limit);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_conversation);
}

}  // namespace kestro::infra
