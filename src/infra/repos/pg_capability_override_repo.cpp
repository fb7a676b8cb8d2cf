/*
 * Stores and reads per-user capability overrides in kestro.user_capability_overrides through three
 * prepared statements run on the pool. list_active and insert both return rows in the same column
 * list, and each row goes through decode_capability_override_row. That decoder stops at the first
 * column that fails to read and returns that error unchanged. Database failures are mapped by
 * map_database_error before any decoding is tried. remove deletes by organization, user and
 * capability key and reports success whether or not a row matched.
 */
#include "infra/repos/pg_capability_override_repo.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_capability_override_repo_local {
namespace {

// Shared by the SELECT of kListActive and the RETURNING of kInsert, so both hand
// decode_capability_override_row the same column names. It is undefined after the statements so it
// does not reach later code in this translation unit.
#define KESTRO_OVERRIDE_COLUMNS                                                             \
  "id, organization_id, user_id, capability_key, effect, reason, granted_by, expires_at, " \
  "created_at, updated_at"

// Served by user_capability_overrides_user_idx; runs on every capability-cache miss. An
// override expiring exactly at $3 is no longer active.
constexpr pg::Statement kListActive{
    .name = "capability_override_list_active",
    .sql = "SELECT " KESTRO_OVERRIDE_COLUMNS
           " FROM kestro.user_capability_overrides WHERE organization_id = $1 AND user_id = $2 "
           "AND (expires_at IS NULL OR expires_at > $3) ORDER BY capability_key"};
// The id arrives as $1 from the caller rather than from a column default, so the row that
// RETURNING gives back carries the id generated in insert.
constexpr pg::Statement kInsert{
    .name = "capability_override_insert",
    .sql = "INSERT INTO kestro.user_capability_overrides (id, organization_id, user_id, "
           "capability_key, effect, reason, granted_by, expires_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING " KESTRO_OVERRIDE_COLUMNS};
// Matches on organization, user and capability key; the affected-row count is not checked by
// remove, so deleting nothing is not an error.
constexpr pg::Statement kDelete{
    .name = "capability_override_delete",
    .sql = "DELETE FROM kestro.user_capability_overrides "
           "WHERE organization_id = $1 AND user_id = $2 AND capability_key = $3"};

#undef KESTRO_OVERRIDE_COLUMNS

// A key the schema accepts but this build does not know fails the read instead of being
// skipped, so a user's effective capabilities are never computed from half the overrides.
constexpr std::string_view kCapabilityRejection = "capability_key fuera del catálogo del runtime";
// Passed to read_word as the rejection text when the stored effect is not a value
// domain::CapabilityEffect accepts.
constexpr std::string_view kEffectRejection = "effect fuera del CHECK";
// Used when granted_by reads as text but domain::UserId::from_string rejects it.
constexpr std::string_view kGrantedByRejection = "granted_by con formato inválido";

}  // namespace
}  // namespace pg_capability_override_repo_local

// Columns are read by name, one at a time, and the first failure is returned as is; no partial
// override is ever built.
std::expected<domain::CapabilityOverride, app::RepositoryError> decode_capability_override_row(
    const pg::Row& row) {
  auto id = read_id<domain::CapabilityOverrideId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto user = read_id<domain::UserId>(row, "user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  auto capability = read_word<domain::Capability>(
      row, "capability_key", pg_capability_override_repo_local::kCapabilityRejection);
  if (!capability) return std::unexpected(std::move(capability.error()));
  auto effect = read_word<domain::CapabilityEffect>(
      row, "effect", pg_capability_override_repo_local::kEffectRejection);
  if (!effect) return std::unexpected(std::move(effect.error()));
  auto reason = get_column<std::string>(row, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  // Named by its column, not by the identifier type, unlike user_id above.
  auto granted_by_text = get_column<std::string>(row, "granted_by");
  if (!granted_by_text) return std::unexpected(std::move(granted_by_text.error()));
  // granted_by is read as plain text and parsed here, so a bad format becomes an inconsistent-row
  // error carrying kGrantedByRejection rather than read_id's own error.
  auto granted_by = domain::UserId::from_string(std::move(*granted_by_text));
  if (!granted_by)
    return std::unexpected(
        inconsistent_row_error(pg_capability_override_repo_local::kGrantedByRejection));
  // A NULL expires_at means the override has no end, which is how kListActive's condition treats
  // it.
  auto expires_at = read_optional_time(row, "expires_at");
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::CapabilityOverride{.id = std::move(*id),
                                    .organization_id = std::move(*org),
                                    .user_id = std::move(*user),
                                    .capability_key = *capability,
                                    .effect = *effect,
                                    .reason = std::move(*reason),
                                    .granted_by = std::move(*granted_by),
                                    .expires_at = *expires_at,
                                    .created_at = *created_at,
                                    .updated_at = *updated_at};
}

auto PgCapabilityOverrideRepo::list_active(domain::OrgId organization_id,
                                           domain::UserId user_id, domain::Timestamp now)
    -> app::Awaitable<ListResult> {
  // The cut-off time is the caller's now, bound as $3, not the database clock.
  auto rows = co_await pool_.query(pg_capability_override_repo_local::kListActive, organization_id,
                                   user_id, now);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_capability_override_row);
}

auto PgCapabilityOverrideRepo::insert(app::NewCapabilityOverride override_)
    -> app::Awaitable<OverrideResult> {
  // The id is generated in this process and sent with the insert.
  const auto id = domain::CapabilityOverrideId::new_id();
  // Capability and effect are stored as their text forms; reading them back runs them through
  // read_word, so a value written here must parse again on the way out.
  auto row = co_await pool_.query_one(pg_capability_override_repo_local::kInsert, id,
                                      override_.organization_id, override_.user_id,
                                      override_.capability.key(), override_.effect.text(),
                                      override_.reason, override_.granted_by, override_.expires_at);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_capability_override_row(*row);
}

auto PgCapabilityOverrideRepo::remove(domain::OrgId organization_id, domain::UserId user_id,
                                      domain::Capability capability)
    -> app::Awaitable<DoneResult> {
  auto deleted = co_await pool_.execute(pg_capability_override_repo_local::kDelete, organization_id,
                                        user_id, capability.key());
  if (!deleted) co_return std::unexpected(map_database_error(deleted.error()));
  // Success is returned even when no row matched.
  co_return DoneResult{};
}

}  // namespace kestro::infra
