/*
 * Implements PgUserRepo on kestro.users. Each method runs one named statement from the table below
 * through the pool and turns the rows it gets back into domain::User with decode_user_row. Failed
 * queries become RepositoryError values, through map_database_error or, for statements that only
 * change rows, through require_changed_row. Reads and updates skip soft-deleted rows (deleted_at
 * set), but soft_delete itself does not. New ids are made by domain::UserId::new_id before the
 * insert, and the stored row comes back through RETURNING. Listing pages run by descending id, and
 * the last id of one page is the cursor for the next.
 */
#include "infra/repos/pg_user_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_user_repo_local {
namespace {

// Select list shared by every statement here, spelled in the column names decode_user_row reads.
// It is undefined after the statements, so it reaches no code past them.
#define KESTRO_USER_COLUMNS                                                                 \
  "id, organization_id, email, display_name, password_hash, status, last_login_at, created_at, " \
  "updated_at"

// Soft-deleted users are invisible, so a deleted id finds nothing, just as an unknown one.
constexpr pg::Statement kFindById{
    .name = "user_find_by_id",
    .sql = "SELECT " KESTRO_USER_COLUMNS " FROM kestro.users WHERE id = $1 AND deleted_at IS NULL"};
// lower() on both sides, as in users_org_email_uidx.
constexpr pg::Statement kFindByEmail{
    .name = "user_find_by_email",
    .sql = "SELECT " KESTRO_USER_COLUMNS
           " FROM kestro.users WHERE organization_id = $1 AND lower(email) = lower($2) "
           "AND deleted_at IS NULL"};
// Two rows are enough to tell a unique match from an ambiguous one.
constexpr pg::Statement kFindByEmailAnyOrg{
    .name = "user_find_by_email_any_org",
    .sql = "SELECT " KESTRO_USER_COLUMNS
           " FROM kestro.users WHERE lower(email) = lower($1) AND deleted_at IS NULL LIMIT 2"};
// Status and the timestamps are not inserted, so they take whatever the table supplies. RETURNING
// hands back the stored row, which shows the caller what the database filled in.
constexpr pg::Statement kInsert{
    .name = "user_insert",
    .sql = "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
           "VALUES ($1, $2, $3, $4, $5) RETURNING " KESTRO_USER_COLUMNS};
// Same as kInsert, except that status is bound as $6, the text of a domain::UserStatus.
constexpr pg::Statement kInsertWithStatus{
    .name = "user_insert_with_status",
    .sql = "INSERT INTO kestro.users "
           "(id, organization_id, email, display_name, password_hash, status) "
           "VALUES ($1, $2, $3, $4, $5, $6) RETURNING " KESTRO_USER_COLUMNS};
// Changes only live users: a deleted or unknown id changes zero rows.
constexpr pg::Statement kUpdatePasswordHash{
    .name = "user_update_password_hash",
    .sql = "UPDATE kestro.users SET password_hash = $1 WHERE id = $2 AND deleted_at IS NULL"};
constexpr pg::Statement kTouchLastLogin{
    .name = "user_touch_last_login",
    .sql = "UPDATE kestro.users SET last_login_at = $1 WHERE id = $2 AND deleted_at IS NULL"};
// COALESCE keeps a column wherever its parameter is NULL, so a patch can change status and display
// name but never clear them. The WHERE clause skips deleted users.
constexpr pg::Statement kUpdate{
    .name = "user_update",
    .sql = "UPDATE kestro.users SET status = COALESCE($1, status), "
           "display_name = COALESCE($2, display_name) "
           "WHERE id = $3 AND deleted_at IS NULL RETURNING " KESTRO_USER_COLUMNS};
// No "deleted_at IS NULL": deleting again moves the stamp forward instead of failing.
constexpr pg::Statement kSoftDelete{
    .name = "user_soft_delete", .sql = "UPDATE kestro.users SET deleted_at = now() WHERE id = $1"};
// First page, in descending id order, with at most $2 rows.
constexpr pg::Statement kListFirst{
    .name = "user_list_by_org_first",
    .sql = "SELECT " KESTRO_USER_COLUMNS
           " FROM kestro.users WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};
// Later pages: id < $2 starts strictly below the cursor, which is the last id of the previous
// page, so no row repeats. Only the cursor's value is compared, so a cursor naming a since-deleted
// user still works.
constexpr pg::Statement kListAfter{
    .name = "user_list_by_org_after",
    .sql = "SELECT " KESTRO_USER_COLUMNS
           " FROM kestro.users WHERE organization_id = $1 AND deleted_at IS NULL AND id < $2 "
           "ORDER BY id DESC LIMIT $3"};

#undef KESTRO_USER_COLUMNS

// Rejection text handed to read_word for the status column.
constexpr std::string_view kStatusRejection = "status fuera del catálogo conocido";

// An absent row gives an empty success. A present row is decoded, and its decode error is passed
// through unchanged.
app::UserRepo::FindResult decode_optional(const std::optional<pg::Row>& row) {
  if (!row) return std::nullopt;
  auto user = decode_user_row(*row);
  if (!user) return std::unexpected(std::move(user.error()));
  return std::move(*user);
}

}  // namespace
}  // namespace pg_user_repo_local

// Reads the columns in select-list order and stops at the first one that fails, returning that
// column's error. last_login_at may be NULL; created_at and updated_at may not.
std::expected<domain::User, app::RepositoryError> decode_user_row(const pg::Row& row) {
  auto id = read_id<domain::UserId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto email = get_column<std::string>(row, "email");
  if (!email) return std::unexpected(std::move(email.error()));
  auto display_name = get_column<std::string>(row, "display_name");
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  auto password_hash = get_column<std::string>(row, "password_hash");
  if (!password_hash) return std::unexpected(std::move(password_hash.error()));
  auto status = read_word<domain::UserStatus>(row, "status", pg_user_repo_local::kStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto last_login_at = read_optional_time(row, "last_login_at");
  if (!last_login_at) return std::unexpected(std::move(last_login_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::User{.id = std::move(*id),
                   .organization_id = std::move(*org),
                   .email = std::move(*email),
                   .display_name = std::move(*display_name),
                   .password_hash = std::move(*password_hash),
                   .status = *status,
                   .last_login_at = *last_login_at,
                   .created_at = *created_at,
                   .updated_at = *updated_at};
}

auto PgUserRepo::find_by_id(domain::UserId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_user_repo_local::kFindById, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_user_repo_local::decode_optional(*row);
}

auto PgUserRepo::find_by_email(domain::OrgId org, std::string email)
    -> app::Awaitable<FindResult> {
  // The e-mail is bound as given; the query lowers both sides, so "A@x" finds "a@x", but only
  // within org.
  auto row = co_await pool_.query_optional(pg_user_repo_local::kFindByEmail, org, email);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_user_repo_local::decode_optional(*row);
}

// Zero rows and two rows both end as an empty result, so a caller cannot tell an unknown e-mail
// from one used in several organizations.
auto PgUserRepo::find_by_email_any_org(std::string email) -> app::Awaitable<FindResult> {
  auto rows = co_await pool_.query(pg_user_repo_local::kFindByEmailAnyOrg, email);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // Users of several organizations share the e-mail: login cannot pick one, so nobody matches.
  if (rows->size() != 1) co_return std::nullopt;
  // Exactly one row remains here, so the result is that user decoded, or its decode error.
  co_return pg_user_repo_local::decode_optional(rows->front());
}

auto PgUserRepo::insert(app::NewUser user) -> app::Awaitable<UserResult> {
  // The id is made here, not by the database, and is bound as $1.
  const auto id = domain::UserId::new_id();
  auto row = co_await pool_.query_one(pg_user_repo_local::kInsert, id, user.organization_id,
                                      user.email, user.display_name, user.password_hash);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_user_row(*row);
}

auto PgUserRepo::insert_with_status(app::NewUser user, domain::UserStatus status)
    -> app::Awaitable<UserResult> {
  const auto id = domain::UserId::new_id();
  auto row =
      co_await pool_.query_one(pg_user_repo_local::kInsertWithStatus, id, user.organization_id,
                               user.email, user.display_name, user.password_hash, status.text());
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_user_row(*row);
}

auto PgUserRepo::update_password_hash(domain::UserId id, std::string password_hash)
    -> app::Awaitable<DoneResult> {
  // Parameters follow the SQL order, hash first and then id. The outcome rests only on whether a
  // row changed, which require_changed_row judges.
  auto changed = co_await pool_.execute(pg_user_repo_local::kUpdatePasswordHash, password_hash, id);
  co_return require_changed_row(changed);
}

auto PgUserRepo::touch_last_login(domain::UserId id, domain::Timestamp at)
    -> app::Awaitable<DoneResult> {
  // The stamp is the caller's at, not the database clock.
  auto changed = co_await pool_.execute(pg_user_repo_local::kTouchLastLogin, at, id);
  co_return require_changed_row(changed);
}

auto PgUserRepo::update(domain::UserId id, app::UserPatch patch) -> app::Awaitable<UserResult> {
  // An unset patch status stays an empty optional and so reaches COALESCE as NULL; a set one is
  // bound as its text.
  std::optional<std::string_view> status;
  if (patch.status) status = patch.status->text();
  auto row = co_await pool_.query_one(pg_user_repo_local::kUpdate, status, patch.display_name, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_user_row(*row);
}

auto PgUserRepo::soft_delete(domain::UserId id) -> app::Awaitable<DoneResult> {
  // The statement matches deleted rows too, so only an unknown id leaves no row changed.
  auto changed = co_await pool_.execute(pg_user_repo_local::kSoftDelete, id);
  co_return require_changed_row(changed);
}

auto PgUserRepo::list_by_org(domain::OrgId org, std::optional<domain::UserId> after,
                             std::uint32_t limit) -> app::Awaitable<ListResult> {
  // The caller's limit passes through clamp_page_limit and is bound as a 64-bit integer for LIMIT.
  const std::int64_t effective_limit = clamp_page_limit(limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  // A cursor selects kListAfter; without one, the first page is read.
  if (after) {
    rows = co_await pool_.query(pg_user_repo_local::kListAfter, org, *after, effective_limit);
  } else {
    rows = co_await pool_.query(pg_user_repo_local::kListFirst, org, effective_limit);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_user_row);
}

}  // namespace kestro::infra
