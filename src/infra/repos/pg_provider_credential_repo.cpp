/*
 * Implements the provider credential repository over kestro.provider_credentials. Each method runs
 * one prepared statement on the pool and hands the outcome to one of three local helpers. Those
 * helpers map a database failure with map_database_error and decode rows with
 * decode_provider_credential_row. Only the find paths turn a missing row into an empty optional.
 * Reads skip soft-deleted rows, and every write except insert touches only live rows of the given
 * organization. The two list statements share a cursor CTE and an after-cursor predicate built
 * from macros.
 */
#include "infra/repos/pg_provider_credential_repo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_provider_credential_repo_local {
namespace {

// Identifier text order is not creation order, so pages continue after the cursor's
// (created_at, id), the listing order; the id comparison stays only for an unknown cursor.
#define KESTRO_CREDENTIAL_AFTER_CURSOR                                              \
  "AND ($2::text IS NULL "                                                         \
  "OR (created_at, id) < ((SELECT created_at FROM cursor_credential), $2) "       \
  "OR (NOT EXISTS (SELECT 1 FROM cursor_credential) AND id < $2)) "

// Finds the cursor's created_at within the organization without checking deleted_at, so a cursor
// deleted between pages still yields its time. When $2 is NULL or names nothing, the CTE is empty.
#define KESTRO_CREDENTIAL_CURSOR                                               \
  "WITH cursor_credential AS (SELECT created_at FROM kestro.provider_credentials " \
  "WHERE organization_id = $1 AND id = $2) "

// Not scoped to an organization: it matches the id in any organization, unlike kFind.
constexpr pg::Statement kFindById{
    .name = "provider_credential_find_by_id",
    .sql = "SELECT " KESTRO_PROVIDER_CREDENTIAL_COLUMNS
           " FROM kestro.provider_credentials WHERE id = $1 AND deleted_at IS NULL"};
constexpr pg::Statement kFind{
    .name = "provider_credential_find",
    .sql = "SELECT " KESTRO_PROVIDER_CREDENTIAL_COLUMNS
           " FROM kestro.provider_credentials WHERE organization_id = $1 AND id = $2 "
           "AND deleted_at IS NULL"};
constexpr pg::Statement kInsert{
    .name = "provider_credential_insert",
    .sql = "INSERT INTO kestro.provider_credentials (id, organization_id, provider_id, label, "
           "crypto_purpose, secret_envelope) VALUES ($1, $2, $3, $4, $5, $6) "
           "RETURNING " KESTRO_PROVIDER_CREDENTIAL_COLUMNS};
// last_error changes only when $4 says so: to the text in $5, or to NULL.
constexpr pg::Statement kUpdate{
    .name = "provider_credential_update",
    .sql = "UPDATE kestro.provider_credentials SET label = COALESCE($1, label), "
           "status = COALESCE($2, status), "
           "last_validated_at = COALESCE($3, last_validated_at), "
           "last_error = CASE WHEN $4::boolean THEN $5::text ELSE last_error END "
           "WHERE organization_id = $6 AND id = $7 AND deleted_at IS NULL "
           "RETURNING " KESTRO_PROVIDER_CREDENTIAL_COLUMNS};
// The deleted_at IS NULL guard makes a repeated delete change no row, and soft_delete passes that
// count to require_changed_row.
constexpr pg::Statement kSoftDelete{
    .name = "provider_credential_soft_delete",
    .sql = "UPDATE kestro.provider_credentials SET deleted_at = now() "
           "WHERE organization_id = $1 AND id = $2 AND deleted_at IS NULL"};
// Take a cursor at created_at 10:00 with id c5. The tuple comparison admits a 10:00 row with id c3
// and any row before 10:00, but not a 10:00 row with id c7. If the cursor id is unknown, the
// subquery gives NULL and the tuple comparison is never true, so only ids below c5 qualify. $3 is
// the clamped limit.
constexpr pg::Statement kList{
    .name = "provider_credential_list",
    .sql = KESTRO_CREDENTIAL_CURSOR "SELECT " KESTRO_PROVIDER_CREDENTIAL_COLUMNS
           " FROM kestro.provider_credentials WHERE organization_id = $1 "
           "AND deleted_at IS NULL " KESTRO_CREDENTIAL_AFTER_CURSOR
           "ORDER BY created_at DESC, id DESC LIMIT $3"};
// Same paging as kList with the provider filter added. The provider id is $3 and the limit moves
// to $4, so list_by_provider passes after before provider_id.
constexpr pg::Statement kListByProvider{
    .name = "provider_credential_list_by_provider",
    .sql = KESTRO_CREDENTIAL_CURSOR "SELECT " KESTRO_PROVIDER_CREDENTIAL_COLUMNS
           " FROM kestro.provider_credentials WHERE organization_id = $1 "
           "AND provider_id = $3 AND deleted_at IS NULL " KESTRO_CREDENTIAL_AFTER_CURSOR
           "ORDER BY created_at DESC, id DESC LIMIT $4"};

#undef KESTRO_CREDENTIAL_CURSOR
#undef KESTRO_CREDENTIAL_AFTER_CURSOR

constexpr std::string_view kStatusRejection = "provider_credentials.status fuera del CHECK";

// Shared by find_by_id and find: a failed query becomes a repository error, no row becomes an
// empty optional, and a row that fails to decode returns its decode error.
app::ProviderCredentialRepo::FindResult optional_credential(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto credential = decode_provider_credential_row(**row);
  if (!credential) return std::unexpected(std::move(credential.error()));
  return std::move(*credential);
}

// Used by insert and update, where the row is required, so there is no empty case. A query failure
// is mapped before any decoding.
app::ProviderCredentialRepo::CredentialResult one_credential(
    std::expected<pg::Row, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  return decode_provider_credential_row(*row);
}

// Maps a query failure first; otherwise every row goes to decode_rows with the credential decoder.
app::ProviderCredentialRepo::ListResult credential_list(
    std::expected<pg::Rows, pg::DbFailure> rows) {
  if (!rows) return std::unexpected(map_database_error(rows.error()));
  return decode_rows(*rows, decode_provider_credential_row);
}

}  // namespace
}  // namespace pg_provider_credential_repo_local

// Reads the columns one by one and stops at the first failure. status must parse as a
// domain::CredentialStatus, while last_validated_at and last_error may be NULL.
std::expected<domain::ProviderCredential, app::RepositoryError> decode_provider_credential_row(
    const pg::Row& row) {
  auto id = read_id<domain::CredentialId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto provider = read_id<domain::ProviderId>(row, "provider_id");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto label = get_column<std::string>(row, "label");
  if (!label) return std::unexpected(std::move(label.error()));
  auto purpose = get_column<std::string>(row, "crypto_purpose");
  if (!purpose) return std::unexpected(std::move(purpose.error()));
  auto envelope = get_secret_envelope(row);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto status = read_word<domain::CredentialStatus>(
      row, "status", pg_provider_credential_repo_local::kStatusRejection);
  if (!status) return std::unexpected(std::move(status.error()));
  auto validated_at = read_optional_time(row, "last_validated_at");
  if (!validated_at) return std::unexpected(std::move(validated_at.error()));
  auto last_error = get_column<std::optional<std::string>>(row, "last_error");
  if (!last_error) return std::unexpected(std::move(last_error.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::ProviderCredential{.id = std::move(*id),
                                    .organization_id = std::move(*org),
                                    .provider_id = std::move(*provider),
                                    .label = std::move(*label),
                                    .crypto_purpose = std::move(*purpose),
                                    .secret_envelope = std::move(*envelope),
                                    .status = *status,
                                    .last_validated_at = *validated_at,
                                    .last_error = std::move(*last_error),
                                    .created_at = *created_at,
                                    .updated_at = *updated_at};
}

auto PgProviderCredentialRepo::find_by_id(domain::CredentialId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_provider_credential_repo_local::kFindById, id);
  co_return pg_provider_credential_repo_local::optional_credential(std::move(row));
}

auto PgProviderCredentialRepo::find(domain::OrgId organization_id, domain::CredentialId id)
    -> app::Awaitable<FindResult> {
  auto row =
      co_await pool_.query_optional(pg_provider_credential_repo_local::kFind, organization_id, id);
  co_return pg_provider_credential_repo_local::optional_credential(std::move(row));
}

auto PgProviderCredentialRepo::insert(app::NewProviderCredential credential)
    -> app::Awaitable<CredentialResult> {
  // The id is generated here and sent as $1, so the database never chooses it.
  auto id = domain::CredentialId::new_id();
  // The envelope goes to the insert as pg::Bytes, unopened, for the secret_envelope column.
  const pg::Bytes& envelope = credential.secret_envelope;
  auto row = co_await pool_.query_one(pg_provider_credential_repo_local::kInsert, id,
                                      credential.organization_id, credential.provider_id,
                                      credential.label, credential.crypto_purpose, envelope);
  co_return pg_provider_credential_repo_local::one_credential(std::move(row));
}

auto PgProviderCredentialRepo::update(domain::OrgId organization_id, domain::CredentialId id,
                                      app::ProviderCredentialPatch patch)
    -> app::Awaitable<CredentialResult> {
  // Status travels as its text form, or as NULL when the patch leaves it, and COALESCE turns NULL
  // into keeping the column.
  std::optional<std::string_view> status;
  if (patch.status) status = patch.status->text();
  // A separate flag is needed because NULL in $5 is a real value for last_error (clearing it), so
  // COALESCE could not tell clearing from leaving. When the flag is false, the CASE ignores $5.
  const bool sets_error = !patch.last_error.is_leave();
  // No row (unknown, foreign or deleted) fails as NotFound.
  auto row = co_await pool_.query_one(pg_provider_credential_repo_local::kUpdate, patch.label,
                                      status, patch.last_validated_at, sets_error,
                                      patch.last_error.value(), organization_id, id);
  co_return pg_provider_credential_repo_local::one_credential(std::move(row));
}

auto PgProviderCredentialRepo::soft_delete(domain::OrgId organization_id, domain::CredentialId id)
    -> app::Awaitable<DoneResult> {
  auto changed =
      co_await pool_.execute(pg_provider_credential_repo_local::kSoftDelete, organization_id, id);
  // An unknown, foreign or already-deleted credential changes zero rows, and require_changed_row
  // judges that count.
  co_return require_changed_row(changed);
}

auto PgProviderCredentialRepo::list(domain::OrgId organization_id,
                                    std::optional<domain::CredentialId> after,
                                    std::uint32_t limit) -> app::Awaitable<ListResult> {
  // An empty after binds NULL as $2, which selects the first page. The limit is clamped before it
  // reaches $3.
  auto rows = co_await pool_.query(pg_provider_credential_repo_local::kList, organization_id, after,
                                   clamp_page_limit(limit));
  co_return pg_provider_credential_repo_local::credential_list(std::move(rows));
}

auto PgProviderCredentialRepo::list_by_provider(domain::OrgId organization_id,
                                                domain::ProviderId provider_id,
                                                std::optional<domain::CredentialId> after,
                                                std::uint32_t limit)
    -> app::Awaitable<ListResult> {
  auto rows = co_await pool_.query(pg_provider_credential_repo_local::kListByProvider,
                                   organization_id, after, provider_id, clamp_page_limit(limit));
  co_return pg_provider_credential_repo_local::credential_list(std::move(rows));
}

}  // namespace kestro::infra
