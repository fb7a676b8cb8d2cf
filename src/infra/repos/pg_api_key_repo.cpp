/*
 * Stores and reads API keys in kestro.api_keys through named statements on a connection pool.
 * Every read selects the same column list and goes through decode_api_key_row, which checks each
 * column in turn and stops at the first failure. Any database failure passes through
 * map_database_error. Deletion is a deleted_at timestamp, and every statement except the insert
 * filters on deleted_at IS NULL, so a revoked key is no longer seen by finds, lists, updates,
 * rotation or touches. Lookups that match nothing succeed with an empty optional instead of
 * failing.
 */
#include "infra/repos/pg_api_key_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_api_key_repo_local {
namespace {

// The allow-list is read through the network's full text form, which always carries the prefix
// length ("192.0.2.7/32"), in stored order; an empty list aggregates to NULL.
#define KESTRO_API_KEY_COLUMNS                                                                  \
  "id, organization_id, owner_user_id, label, prefix, secret_hash, scopes, allowed_modes, "     \
  "allowed_ks, "                                                                                \
  "(SELECT array_agg(ip::text ORDER BY n) FROM unnest(ip_allowlist) WITH ORDINALITY AS a(ip, n)) " \
  "AS ip_allowlist_text, "                                                                      \
  "rate_limit_rpm, max_tier, status, expires_at, last_used_at, created_at"

// Looks a key up by id with no organization filter; kFind below also requires organization_id to
// match.
constexpr pg::Statement kFindById{
    .name = "api_key_find_by_id",
    .sql = "SELECT " KESTRO_API_KEY_COLUMNS
           " FROM kestro.api_keys WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFind{
    .name = "api_key_find",
    .sql = "SELECT " KESTRO_API_KEY_COLUMNS
           " FROM kestro.api_keys WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Served by the partial unique index api_keys_prefix_uidx; runs on every gateway request.
constexpr pg::Statement kFindByPrefix{
    .name = "api_key_find_by_prefix",
    .sql = "SELECT " KESTRO_API_KEY_COLUMNS
           " FROM kestro.api_keys WHERE prefix = $1 AND deleted_at IS NULL"};
// Keyset pagination with the newest id first: the first page takes the top $2 ids, and kListAfter
// continues strictly below the last id seen.
constexpr pg::Statement kListFirst{
    .name = "api_key_list_by_org_first",
    .sql = "SELECT " KESTRO_API_KEY_COLUMNS
           " FROM kestro.api_keys WHERE organization_id = $1 AND deleted_at IS NULL "
           "ORDER BY id DESC LIMIT $2"};
constexpr pg::Statement kListAfter{
    .name = "api_key_list_by_org_after",
    .sql = "SELECT " KESTRO_API_KEY_COLUMNS
           " FROM kestro.api_keys WHERE organization_id = $1 AND deleted_at IS NULL AND id < $2 "
           "ORDER BY id DESC LIMIT $3"};
// The allow-list is bound as text[] and cast to cidr[] in SQL, so a malformed address fails in the
// database as a server error. The fourteen parameters match insert's argument order by position.
constexpr pg::Statement kInsert{
    .name = "api_key_insert",
    .sql = "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
           "secret_hash, scopes, allowed_modes, allowed_ks, ip_allowlist, rate_limit_rpm, "
           "max_tier, status, expires_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::text[]::cidr[], $11, $12, $13, $14)"};
// COALESCE keeps the stored value for any NULL parameter, so a patch field left empty leaves its
// column as it is; through this statement rate_limit_rpm and max_tier can be changed but not set
// back to NULL. RETURNING hands back the updated row, or no row when the key is missing or
// deleted.
constexpr pg::Statement kUpdate{
    .name = "api_key_update",
    .sql = "UPDATE kestro.api_keys SET "
           "label          = COALESCE($1, label), "
           "scopes         = COALESCE($2, scopes), "
           "ip_allowlist   = COALESCE($3::text[]::cidr[], ip_allowlist), "
           "max_tier       = COALESCE($4, max_tier), "
           "rate_limit_rpm = COALESCE($5, rate_limit_rpm), "
           "status         = COALESCE($6, status) "
           "WHERE organization_id = $7 AND id = $8 AND deleted_at IS NULL "
           "RETURNING " KESTRO_API_KEY_COLUMNS};
// Replaces the prefix and hash in place and stamps rotated_at; after this the old prefix no longer
// matches kFindByPrefix.
constexpr pg::Statement kRotate{
    .name = "api_key_rotate",
    .sql = "UPDATE kestro.api_keys SET prefix = $1, secret_hash = $2, rotated_at = $3 "
           "WHERE organization_id = $4 AND id = $5 AND deleted_at IS NULL "
           "RETURNING " KESTRO_API_KEY_COLUMNS};
// Revoking also soft-deletes, so a second revoke of the same key changes no rows.
constexpr pg::Statement kRevoke{
    .name = "api_key_revoke",
    .sql = "UPDATE kestro.api_keys SET status = 'revoked', deleted_at = now() "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Matches on id alone, with no organization, and only on a live key.
constexpr pg::Statement kTouchLastUsed{
    .name = "api_key_touch_last_used",
    .sql = "UPDATE kestro.api_keys SET last_used_at = $1 WHERE id = $2 AND deleted_at IS NULL"};

#undef KESTRO_API_KEY_COLUMNS

// Labels passed to inconsistent_row_error, so a bad stored mode reads as "dato inconsistente en
// DB: allowed_modes fuera del CHECK".
constexpr std::string_view kModesRejection = "allowed_modes fuera del CHECK";
constexpr std::string_view kStatusRejection = "status fuera del CHECK";

// Three outcomes: no row gives a successful empty optional, a row that decodes gives the key, and
// a row that fails to decode gives the decoder's error.
app::ApiKeyRepo::FindResult decode_optional(const std::optional<pg::Row>& row) {
  if (!row) return std::nullopt;
  auto key = decode_api_key_row(*row);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

}  // namespace
}  // namespace pg_api_key_repo_local

// All or nothing: one unknown word fails the whole list, and an empty list gives an empty vector.
std::expected<std::vector<domain::RoutingMode>, app::RepositoryError> parse_allowed_modes(
    const std::vector<std::string>& words) {
  std::vector<domain::RoutingMode> modes;
  modes.reserve(words.size());
  for (const auto& word : words) {
    auto mode = domain::RoutingMode::parse(word);
    if (!mode)
      return std::unexpected(inconsistent_row_error(pg_api_key_repo_local::kModesRejection));
    modes.push_back(*mode);
  }
  return modes;
}

// Columns are read in the order of the select list, and the first failure is returned as it is; no
// partial key is built.
std::expected<domain::ApiKey, app::RepositoryError> decode_api_key_row(const pg::Row& row) {
  using Texts = std::vector<std::string>;
  auto id = read_id<domain::ApiKeyId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto owner = read_id<domain::UserId>(row, "owner_user_id");
  if (!owner) return std::unexpected(std::move(owner.error()));
  auto label = get_column<std::string>(row, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto prefix = get_column<std::string>(row, "prefix");
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto secret_hash = get_column<std::string>(row, "secret_hash");
  if (!secret_hash) return std::unexpected(std::move(secret_hash.error()));
  auto scopes = get_column<Texts>(row, "scopes");
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto mode_words = get_column<Texts>(row, "allowed_modes");
  if (!mode_words) return std::unexpected(std::move(mode_words.error()));
  auto modes = parse_allowed_modes(*mode_words);
  if (!modes) return std::unexpected(std::move(modes.error()));
  auto allowed_ks = get_column<Texts>(row, "allowed_ks");
  if (!allowed_ks) return std::unexpected(std::move(allowed_ks.error()));
  // The allow-list subquery gives NULL for an empty or NULL ip_allowlist, and value_or below turns
  // both into an empty list.
  auto allowlist = get_ip_allowlist_text(row);
  if (!allowlist) return std::unexpected(std::move(allowlist.error()));
  auto rate_limit = get_column<std::optional<std::int32_t>>(row, "rate_limit_rpm");
  if (!rate_limit) return std::unexpected(std::move(rate_limit.error()));
  auto max_tier = get_column<std::optional<std::string>>(row, "max_tier");
  if (!max_tier) return std::unexpected(std::move(max_tier.error()));
  // status must be one of ApiKeyStatus's words; any other stored text fails the row with
  // kStatusRejection.
  auto status =
      read_word<domain::ApiKeyStatus>(row, "status", pg_api_key_repo_local::kStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto expires_at = read_optional_time(row, "expires_at");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  auto last_used_at = read_optional_time(row, "last_used_at");
  if (!last_used_at) return std::unexpected(std::move(last_used_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  return domain::ApiKey{.id = std::move(*id),
                        .organization_id = std::move(*org),
                        .owner_user_id = std::move(*owner),
                        .label = std::move(*label),
                        .prefix = std::move(*prefix),
                        .secret_hash = std::move(*secret_hash),
                        .scopes = std::move(*scopes),
                        .allowed_modes = std::move(*modes),
                        .allowed_ks = std::move(*allowed_ks),
                        .ip_allowlist = std::move(*allowlist).value_or(Texts{}),
                        .rate_limit_rpm = *rate_limit,
                        .max_tier = std::move(*max_tier),
                        .status = *status,
                        .expires_at = *expires_at,
                        .last_used_at = *last_used_at,
                        .created_at = *created_at};
}

// A pool failure is mapped; a row that is found still has to decode, and a decode failure is
// returned as the error.
auto PgApiKeyRepo::find_by_id(domain::ApiKeyId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_api_key_repo_local::kFindById, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_api_key_repo_local::decode_optional(*row);
}

auto PgApiKeyRepo::find(domain::OrgId org, domain::ApiKeyId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_api_key_repo_local::kFind, org, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_api_key_repo_local::decode_optional(*row);
}

// prefix is taken by value, so it lives in the coroutine frame across the co_await.
auto PgApiKeyRepo::find_by_prefix(std::string prefix) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_api_key_repo_local::kFindByPrefix, prefix);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_api_key_repo_local::decode_optional(*row);
}

auto PgApiKeyRepo::list_by_org(domain::OrgId org, std::optional<domain::ApiKeyId> after,
                               std::uint32_t limit) -> app::Awaitable<ListResult> {
  // The caller's limit passes through clamp_page_limit before it is bound as an int64.
  const std::int64_t effective_limit = clamp_page_limit(limit);
  std::expected<pg::Rows, pg::DbFailure> rows;
  // With a cursor the query continues below that id; without one it starts from the highest id.
  if (after) {
    rows = co_await pool_.query(pg_api_key_repo_local::kListAfter, org, *after, effective_limit);
  } else {
    rows = co_await pool_.query(pg_api_key_repo_local::kListFirst, org, effective_limit);
  }
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  // decode_rows applies decode_api_key_row to each returned row.
  co_return decode_rows(*rows, decode_api_key_row);
}

auto PgApiKeyRepo::insert(domain::ApiKey key) -> app::Awaitable<DoneResult> {
  // Modes are sent as their text words, the same form parse_allowed_modes reads back.
  std::vector<std::string_view> modes;
  modes.reserve(key.allowed_modes.size());
  for (const auto mode : key.allowed_modes) modes.push_back(mode.text());
  auto done = co_await pool_.execute(
      pg_api_key_repo_local::kInsert, key.id, key.organization_id, key.owner_user_id, key.label,
      key.prefix, key.secret_hash, key.scopes, modes, key.allowed_ks, key.ip_allowlist,
      key.rate_limit_rpm, key.max_tier, key.status.text(), key.expires_at);
  // A unique violation here keeps its name when it is api_keys_pkey or api_keys_prefix_uidx, since
  // both are on the known list.
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return DoneResult();
}

auto PgApiKeyRepo::update(domain::OrgId org, domain::ApiKeyId id, app::ApiKeyPatch patch)
    -> app::Awaitable<FindResult> {
  // A status is sent as its text only when the patch has one; nullopt binds as a NULL that
  // COALESCE ignores.
  std::optional<std::string_view> status;
  if (patch.status) status = patch.status->text();
  auto row = co_await pool_.query_optional(pg_api_key_repo_local::kUpdate, patch.label,
                                           patch.scopes, patch.ip_allowlist, patch.max_tier,
                                           patch.rate_limit_rpm, status, org, id);
  // No returned row means there is no live key with that id in that organization, and this is
  // reported as an empty optional.
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_api_key_repo_local::decode_optional(*row);
}

auto PgApiKeyRepo::rotate(domain::OrgId org, domain::ApiKeyId id, std::string new_prefix,
                          std::string new_secret_hash, domain::Timestamp rotated_at)
    -> app::Awaitable<FindResult> {
  // Parameters follow kRotate's order: new prefix, new hash, time, then organization and id.
  auto row = co_await pool_.query_optional(pg_api_key_repo_local::kRotate, new_prefix,
                                           new_secret_hash, rotated_at, org, id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return pg_api_key_repo_local::decode_optional(*row);
}

auto PgApiKeyRepo::revoke(domain::OrgId org, domain::ApiKeyId id) -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_api_key_repo_local::kRevoke, org, id);
  // The execute result, success or failure, goes to require_changed_row, which decides what zero
  // changed rows means.
  co_return require_changed_row(changed);
}

auto PgApiKeyRepo::touch_last_used(domain::ApiKeyId id, domain::Timestamp at)
    -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_api_key_repo_local::kTouchLastUsed, at, id);
  // The WHERE clause matches only a live key; once a key is revoked, this update changes no rows.
  co_return require_changed_row(changed);
}

}  // namespace kestro::infra
