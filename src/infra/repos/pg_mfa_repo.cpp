/*
 * Keeps TOTP enrolments in kestro.user_mfa, and every statement keys on the organization and user
 * pair. Failure counting, lockout and backup-code use are each decided inside a single UPDATE, so
 * concurrent requests settle in the database. The methods only bind parameters, run one statement
 * and decode the result. decode_user_mfa_row rebuilds the record and rejects negative counters
 * before widening them to unsigned, and clamp_to_column narrows counts on the way in.
 */
#include "infra/repos/pg_mfa_repo.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_mfa_repo_local {
namespace {

// The select list shared by find and by insert's RETURNING.
#define KESTRO_MFA_COLUMNS                                                                     \
  "id, organization_id, user_id, method, secret_envelope, verified_at, backup_codes_hashed, " \
  "backup_codes_remaining, failed_attempts, locked_until"

constexpr pg::Statement kFind{
    .name = "mfa_find",
    .sql = "SELECT " KESTRO_MFA_COLUMNS
           " FROM kestro.user_mfa WHERE organization_id = $1 AND user_id = $2"};
// verified_at, failed_attempts and locked_until are not set here and take the table's own values.
constexpr pg::Statement kInsert{
    .name = "mfa_insert",
    .sql = "INSERT INTO kestro.user_mfa (id, organization_id, user_id, method, secret_envelope, "
           "backup_codes_hashed, backup_codes_remaining) VALUES ($1, $2, $3, $4, $5, $6, $7) "
           "RETURNING " KESTRO_MFA_COLUMNS};
// Verifying also clears the failure count and any lock.
constexpr pg::Statement kMarkVerified{
    .name = "mfa_mark_verified",
    .sql = "UPDATE kestro.user_mfa SET verified_at = $1, failed_attempts = 0, locked_until = NULL "
           "WHERE organization_id = $2 AND user_id = $3"};
// Count and lock are decided together on the row the UPDATE locked, so a concurrent failure
// that read an older state cannot clear a lock in force: the lock is kept while now() is before
// it. Both the expiry test and the new lock use the database clock.
constexpr pg::Statement kRecordFailure{
    .name = "mfa_record_failure",
    .sql = "UPDATE kestro.user_mfa SET "
           "failed_attempts = CASE WHEN locked_until IS NOT NULL AND locked_until <= now() "
           "THEN 1 ELSE failed_attempts + 1 END, "
           "locked_until = CASE "
           "WHEN locked_until > now() THEN locked_until "
           "WHEN (CASE WHEN locked_until IS NOT NULL AND locked_until <= now() "
           "THEN 1 ELSE failed_attempts + 1 END) >= $1 THEN now() + make_interval(secs => $2) "
           "ELSE NULL END "
           "WHERE organization_id = $3 AND user_id = $4 "
           "RETURNING failed_attempts, locked_until"};
// Clears the count and lock without touching verified_at.
constexpr pg::Statement kResetFailures{
    .name = "mfa_reset_failures",
    .sql = "UPDATE kestro.user_mfa SET failed_attempts = 0, locked_until = NULL "
           "WHERE organization_id = $1 AND user_id = $2"};
// Qualifying on the hash makes a code single-use even when two requests race for it.
constexpr pg::Statement kConsumeBackupCode{
    .name = "mfa_consume_backup_code",
    .sql = "UPDATE kestro.user_mfa SET backup_codes_hashed = array_remove(backup_codes_hashed, "
           "$1), backup_codes_remaining = GREATEST(cardinality(array_remove(backup_codes_hashed, "
           "$1)), 0), failed_attempts = 0, locked_until = NULL "
           "WHERE organization_id = $2 AND user_id = $3 AND $1 = ANY(backup_codes_hashed)"};
// The remaining count is stored as passed, not recounted from the array.
constexpr pg::Statement kReplaceBackupCodes{
    .name = "mfa_replace_backup_codes",
    .sql = "UPDATE kestro.user_mfa SET backup_codes_hashed = $1, backup_codes_remaining = $2 "
           "WHERE organization_id = $3 AND user_id = $4"};
// Removes the whole enrolment, backup codes included.
constexpr pg::Statement kDelete{
    .name = "mfa_delete",
    .sql = "DELETE FROM kestro.user_mfa WHERE organization_id = $1 AND user_id = $2"};

#undef KESTRO_MFA_COLUMNS

// Reasons attached to inconsistent-row errors when a stored value breaks a rule the decoder
// checks.
constexpr std::string_view kMethodRejection = "MfaMethod fuera del CHECK";
constexpr std::string_view kRemainingNegative = "backup_codes_remaining negativo";
constexpr std::string_view kFailedNegative = "failed_attempts negativo";

// The counters are signed INTEGER columns; the record keeps them unsigned.
RowResult<std::uint32_t> read_count(const pg::Row& row, std::string_view column,
                                    std::string_view negative) {
  auto v = get_column<std::int32_t>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  // A negative value is refused rather than cast, which would turn -1 into 4294967295.
  if (*v < 0) return std::unexpected(inconsistent_row_error(negative));
  return static_cast<std::uint32_t>(*v);
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, the INTEGER maximum, while 10
// stays 10.
std::int32_t clamp_to_column(std::uint64_t n) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace
}  // namespace pg_mfa_repo_local

// Reads columns in select-list order and returns the first failure unchanged. method must be a
// known MfaMethod word, and both counters must be non-negative.
std::expected<domain::UserMfa, app::RepositoryError> decode_user_mfa_row(const pg::Row& row) {
  auto id = read_id<domain::MfaId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto user = read_id<domain::UserId>(row, "user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  auto method = read_word<domain::MfaMethod>(row, "method", pg_mfa_repo_local::kMethodRejection);
  if (!method) return std::unexpected(std::move(method.error()));
  auto envelope = get_secret_envelope(row);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto verified_at = read_optional_time(row, "verified_at");
  if (!verified_at) return std::unexpected(std::move(verified_at.error()));
  auto hashes = get_column<std::vector<std::string>>(row, "backup_codes_hashed");
  if (!hashes) return std::unexpected(std::move(hashes.error()));
  auto remaining = pg_mfa_repo_local::read_count(row, "backup_codes_remaining",
                                                 pg_mfa_repo_local::kRemainingNegative);
  if (!remaining) return std::unexpected(std::move(remaining.error()));
  auto failed =
      pg_mfa_repo_local::read_count(row, "failed_attempts", pg_mfa_repo_local::kFailedNegative);
  if (!failed) return std::unexpected(std::move(failed.error()));
  auto locked_until = read_optional_time(row, "locked_until");
  if (!locked_until) return std::unexpected(std::move(locked_until.error()));
  return domain::UserMfa{.id = std::move(*id),
                         .organization_id = std::move(*org),
                         .user_id = std::move(*user),
                         .method = *method,
                         .secret_envelope = std::move(*envelope),
                         .verified_at = *verified_at,
                         .backup_codes_hashed = std::move(*hashes),
                         .backup_codes_remaining = *remaining,
                         .failed_attempts = *failed,
                         .locked_until = *locked_until};
}

auto PgMfaRepo::find(domain::OrgId organization_id, domain::UserId user_id)
    -> app::Awaitable<FindResult> {
  // A database error becomes a repository error, no row becomes an empty optional, and a row that
  // fails to decode passes its error up.
  auto row = co_await pool_.query_optional(pg_mfa_repo_local::kFind, organization_id, user_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto mfa = decode_user_mfa_row(**row);
  if (!mfa) co_return std::unexpected(std::move(mfa.error()));
  co_return std::move(*mfa);
}

auto PgMfaRepo::insert(app::NewUserMfa mfa) -> app::Awaitable<MfaResult> {
  const auto id = domain::MfaId::new_id();
  // backup_codes_remaining starts at the number of hashes given, clamped to the column range; for
  // example, 10 hashes store 10.
  const std::int32_t remaining = pg_mfa_repo_local::clamp_to_column(mfa.backup_codes_hashed.size());
  // The method is always bound as Totp.
  auto row =
      co_await pool_.query_one(pg_mfa_repo_local::kInsert, id, mfa.organization_id, mfa.user_id,
                               domain::MfaMethod(domain::MfaMethod::Totp).text(),
                               mfa.secret_envelope, mfa.backup_codes_hashed, remaining);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_user_mfa_row(*row);
}

auto PgMfaRepo::mark_verified(domain::OrgId organization_id, domain::UserId user_id,
                              domain::Timestamp verified_at) -> app::Awaitable<DoneResult> {
  // The verification time comes from the caller, not the database clock.
  auto changed = co_await pool_.execute(pg_mfa_repo_local::kMarkVerified, verified_at,
                                        organization_id, user_id);
  co_return require_changed_row(changed);
}

// Example with threshold 5 and 900 seconds: 4 failures and no lock give count 5, which reaches the
// threshold, so locked_until becomes now() plus 900 seconds. Another failure while locked gives 6
// and keeps that lock. The first failure after it expires restarts the count at 1 and clears the
// lock, since 1 is below 5. The returned tally is the row after the update.
auto PgMfaRepo::record_failure(domain::OrgId organization_id, domain::UserId user_id,
                               app::MfaLockRule rule) -> app::Awaitable<TallyResult> {
  // The count is bound to make_interval as seconds, so the rule's duration count is read in
  // seconds.
  const std::int64_t lock_seconds = rule.duration.count();
  auto row = co_await pool_.query_one(pg_mfa_repo_local::kRecordFailure, rule.threshold,
                                      lock_seconds, organization_id, user_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  auto failed =
      pg_mfa_repo_local::read_count(*row, "failed_attempts", pg_mfa_repo_local::kFailedNegative);
  if (!failed) co_return std::unexpected(std::move(failed.error()));
  // A null locked_until here means no lock is in force after this failure.
  auto locked_until = read_optional_time(*row, "locked_until");
  if (!locked_until) co_return std::unexpected(std::move(locked_until.error()));
  co_return app::MfaFailureTally{.failed_attempts = *failed, .locked_until = *locked_until};
}

auto PgMfaRepo::reset_failures(domain::OrgId organization_id, domain::UserId user_id)
    -> app::Awaitable<DoneResult> {
  auto changed =
      co_await pool_.execute(pg_mfa_repo_local::kResetFailures, organization_id, user_id);
  co_return require_changed_row(changed);
}

auto PgMfaRepo::consume_backup_code(domain::OrgId organization_id, domain::UserId user_id,
                                    std::string code_hash) -> app::Awaitable<DoneResult> {
  // The hash must equal a stored entry exactly. array_remove drops every equal entry, and
  // remaining becomes the new array length; for example, 8 codes with one match leave 7. Success
  // also clears failures and the lock. A hash not present, including one already spent, changes
  // zero rows.
  auto changed = co_await pool_.execute(pg_mfa_repo_local::kConsumeBackupCode, code_hash,
                                        organization_id, user_id);
  co_return require_changed_row(changed);
}

auto PgMfaRepo::replace_backup_codes(domain::OrgId organization_id, domain::UserId user_id,
                                     std::vector<std::string> code_hashes,
                                     std::uint32_t remaining) -> app::Awaitable<DoneResult> {
  // remaining is clamped to the INTEGER range and stored as given, independent of
  // code_hashes.size().
  auto changed = co_await pool_.execute(pg_mfa_repo_local::kReplaceBackupCodes, code_hashes,
                                        pg_mfa_repo_local::clamp_to_column(remaining),
                                        organization_id, user_id);
  co_return require_changed_row(changed);
}

auto PgMfaRepo::remove(domain::OrgId organization_id, domain::UserId user_id)
    -> app::Awaitable<DoneResult> {
  auto deleted = co_await pool_.execute(pg_mfa_repo_local::kDelete, organization_id, user_id);
  // Unlike the other writes, a delete that matched no row is not an error; only a database failure
  // is.
  if (!deleted) co_return std::unexpected(map_database_error(deleted.error()));
  co_return DoneResult{};
}

}  // namespace kestro::infra
