/*
 * Stores console sessions in kestro.user_sessions through named prepared statements run on the
 * shared pool. Each method sends one statement. The insert and the lookups return rows in the
 * column list that decode_user_session_row reads, and the updates return only affected-row counts.
 * Every lookup and every update skips rows with revoked_at set, so once a session is revoked no
 * method here can find, rotate, touch or revoke it again. Database failures pass through
 * map_database_error, and a row that fails to decode comes back as the result's error.
 */
#include "infra/repos/pg_session_repo.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_session_repo_local {
namespace {

// host() gives the stored address without its prefix length (192.0.2.7, not 192.0.2.7/32).
#define KESTRO_SESSION_COLUMNS                                                              \
  "id, user_id, access_token_hash, refresh_token_hash, user_agent, host(source_ip) AS "     \
  "source_ip, expires_at, refresh_expires_at, revoked_at, last_used_at"

// The id arrives as $1 from the caller, not from a database default. $6 is cast to inet, so text
// that is not an address makes the statement fail and is reported as a database error. RETURNING
// uses the same column list as the lookups, so the new row decodes the same way, with source_ip
// already in host() form.
constexpr pg::Statement kInsert{
    .name = "session_insert",
    .sql = "INSERT INTO kestro.user_sessions (id, user_id, access_token_hash, "
           "refresh_token_hash, user_agent, source_ip, expires_at, refresh_expires_at) "
           "VALUES ($1, $2, $3, $4, $5, $6::inet, $7, $8) RETURNING " KESTRO_SESSION_COLUMNS};
// Expired sessions are returned too: each caller compares the expiry times itself.
constexpr pg::Statement kFindByAccessHash{
    .name = "session_find_by_access_hash",
    .sql = "SELECT " KESTRO_SESSION_COLUMNS
           " FROM kestro.user_sessions WHERE access_token_hash = $1 AND revoked_at IS NULL"};
// This lookup works like the access-hash lookup but is keyed by the refresh hash, and it also
// matches only unrevoked rows.
constexpr pg::Statement kFindByRefreshHash{
    .name = "session_find_by_refresh_hash",
    .sql = "SELECT " KESTRO_SESSION_COLUMNS
           " FROM kestro.user_sessions WHERE refresh_token_hash = $1 AND revoked_at IS NULL"};
// "revoked_at IS NULL" on every update makes revocation final.
constexpr pg::Statement kRotateAccess{
    .name = "session_rotate_access",
    .sql = "UPDATE kestro.user_sessions SET access_token_hash = $1, expires_at = $2, "
           "refresh_expires_at = $3 WHERE id = $4 AND revoked_at IS NULL"};
// Only last_used_at changes here; both expiry times keep their stored values.
constexpr pg::Statement kTouch{
    .name = "session_touch",
    .sql = "UPDATE kestro.user_sessions SET last_used_at = $1 "
           "WHERE id = $2 AND revoked_at IS NULL"};
// revoked_at takes the database clock through now(), not an application timestamp. Revoking a
// session that is already revoked matches no row.
constexpr pg::Statement kRevoke{
    .name = "session_revoke",
    .sql = "UPDATE kestro.user_sessions SET revoked_at = now() "
           "WHERE id = $1 AND revoked_at IS NULL"};
// One statement revokes every active session of the user. Sessions revoked earlier keep their
// first revoked_at.
constexpr pg::Statement kRevokeAllForUser{
    .name = "session_revoke_all_for_user",
    .sql = "UPDATE kestro.user_sessions SET revoked_at = now() "
           "WHERE user_id = $1 AND revoked_at IS NULL"};

#undef KESTRO_SESSION_COLUMNS

// An absent row is a successful empty result, not an error. A present row is decoded, and a decode
// failure becomes the result's error.
app::SessionRepo::FindResult decode_optional(const std::optional<pg::Row>& row) {
  if (!row) return std::nullopt;
  auto session = decode_user_session_row(*row);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::move(*session);
}

}  // namespace
}  // namespace pg_session_repo_local

// Columns are read in select-list order and the first failing column ends the decode. user_agent
// and source_ip can be NULL, so they are read as optional text. revoked_at and last_used_at are
// read as optional times.
std::expected<domain::UserSession, app::RepositoryError> decode_user_session_row(const pg::Row& row) {
  using OptionalText = std::optional<std::string>;
  auto id = read_id<domain::SessionId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto user = read_id<domain::UserId>(row, "user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  auto access_hash = get_column<std::string>(row, "access_token_hash");
  if (!access_hash) return std::unexpected(std::move(access_hash.error()));
  auto refresh_hash = get_column<std::string>(row, "refresh_token_hash");
  if (!refresh_hash) return std::unexpected(std::move(refresh_hash.error()));
  auto user_agent = get_column<OptionalText>(row, "user_agent");
  if (!user_agent) return std::unexpected(std::move(user_agent.error()));
  auto source_ip = get_column<OptionalText>(row, "source_ip");
  if (!source_ip) return std::unexpected(std::move(source_ip.error()));
  auto expires_at = read_time(row, "expires_at");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  auto refresh_expires_at = read_time(row, "refresh_expires_at");
  if (!refresh_expires_at) return std::unexpected(std::move(refresh_expires_at.error()));
  auto revoked_at = read_optional_time(row, "revoked_at");
  if (!revoked_at) return std::unexpected(std::move(revoked_at.error()));
  auto last_used_at = read_optional_time(row, "last_used_at");
  if (!last_used_at) return std::unexpected(std::move(last_used_at.error()));
  return domain::UserSession{.id = std::move(*id),
                          .user_id = std::move(*user),
                          .access_token_hash = std::move(*access_hash),
                          .refresh_token_hash = std::move(*refresh_hash),
                          .user_agent = std::move(*user_agent),
                          .source_ip = std::move(*source_ip),
                          .expires_at = *expires_at,
                          .refresh_expires_at = *refresh_expires_at,
                          .revoked_at = *revoked_at,
                          .last_used_at = *last_used_at};
}

// The session id is generated here before the statement runs. The stored row comes back through
// RETURNING and goes through the same decoder as the lookups.
auto PgSessionRepo::insert(app::NewUserSession session) -> app::Awaitable<SessionResult> {
  const auto id = domain::SessionId::new_id();
  auto row = co_await pool_.query_one(pg_session_repo_local::kInsert, id, session.user_id,
                                      session.access_token_hash, session.refresh_token_hash,
                                      session.user_agent, session.source_ip, session.expires_at,
                                      session.refresh_expires_at);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_user_session_row(*row);
}

// A hash that matches no unrevoked session yields an empty optional rather than an error. An
// expired session is still returned.
auto PgSessionRepo::find_by_access_hash(std::string access_token_hash)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_session_repo_local::kFindByAccessHash, access_token_hash);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_session_repo_local::decode_optional(*row);
}

auto PgSessionRepo::find_by_refresh_hash(std::string refresh_token_hash)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_session_repo_local::kFindByRefreshHash, refresh_token_hash);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_session_repo_local::decode_optional(*row);
}

// The access hash and both expiry times change in one update keyed by id. A revoked or unknown
// session updates no row, and require_changed_row builds the result from that count.
auto PgSessionRepo::rotate_access(domain::SessionId id, std::string access_token_hash,
                                  domain::Timestamp expires_at,
                                  domain::Timestamp refresh_expires_at)
    -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_session_repo_local::kRotateAccess, access_token_hash,
                                        expires_at, refresh_expires_at, id);
  co_return require_changed_row(changed);
}

// A revoked or unknown id changes no row here, the same as in rotate_access.
auto PgSessionRepo::touch(domain::SessionId id, domain::Timestamp at)
    -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_session_repo_local::kTouch, at, id);
  co_return require_changed_row(changed);
}

// A second revoke of the same session changes no row. It therefore reaches require_changed_row the
// same way an unknown id does.
auto PgSessionRepo::revoke(domain::SessionId id) -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_session_repo_local::kRevoke, id);
  co_return require_changed_row(changed);
}

// Only a database failure is an error here. Zero revoked sessions is not checked as a failure the
// way the single-row updates are; the affected-row count goes straight to saturate_count.
auto PgSessionRepo::revoke_all_for_user(domain::UserId user_id) -> app::Awaitable<CountResult> {
  auto changed = co_await pool_.execute(pg_session_repo_local::kRevokeAllForUser, user_id);
  if (!changed) co_return std::unexpected(map_database_error(changed.error()));
  co_return saturate_count(*changed);
}

}  // namespace kestro::infra
