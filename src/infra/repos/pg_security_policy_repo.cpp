/*
 * Reads and writes each organization's single security policy row. find returns an empty optional
 * when no row is stored. get_or_create inserts a row of column defaults when none exists and
 * otherwise returns the stored row untouched. upsert creates or patches the row; each absent patch
 * field takes the column default on insert or keeps the stored value on update. Every path decodes
 * through decode_security_policy_row, which relies on the KESTRO_SECURITY_POLICY_COLUMNS select
 * list, including its settings_text alias.
 */
#include "infra/repos/pg_security_policy_repo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_security_policy_repo_local {
namespace {

// Filters on organization_id alone, the same key the other statements use for ON CONFLICT.
constexpr pg::Statement kFind{
    .name = "security_policy_find",
    .sql = "SELECT " KESTRO_SECURITY_POLICY_COLUMNS
           " FROM kestro.security_policies WHERE organization_id = $1"};

// The insert takes every column default; an existing row is read, never touched.
constexpr pg::Statement kGetOrCreate{
    .name = "security_policy_get_or_create",
    .sql = "WITH upsert AS ( INSERT INTO kestro.security_policies (organization_id) VALUES ($1) "
           "ON CONFLICT (organization_id) DO NOTHING RETURNING " KESTRO_SECURITY_POLICY_COLUMNS
           " ) SELECT * FROM upsert UNION ALL SELECT " KESTRO_SECURITY_POLICY_COLUMNS
           " FROM kestro.security_policies WHERE organization_id = $1 "
           "AND NOT EXISTS (SELECT 1 FROM upsert) LIMIT 1"};

// Absent fields take the column defaults on insert and keep the stored values on update.
constexpr pg::Statement kUpsert{
    .name = "security_policy_upsert",
    .sql = "INSERT INTO kestro.security_policies (organization_id, pii_mode, "
           "prompt_injection_mode, content_safety_mode, rag_exfiltration_mode, "
           "output_policy_mode, settings) "
           "VALUES ($1, COALESCE($2, 'redact'), COALESCE($3, 'block'), COALESCE($4, 'log'), "
           "COALESCE($5, 'block'), COALESCE($6, 'log'), COALESCE($7::jsonb, '{}'::jsonb)) "
           "ON CONFLICT (organization_id) DO UPDATE SET "
           "pii_mode = COALESCE($2, kestro.security_policies.pii_mode), "
           "prompt_injection_mode = COALESCE($3, kestro.security_policies.prompt_injection_mode), "
           "content_safety_mode = COALESCE($4, kestro.security_policies.content_safety_mode), "
           "rag_exfiltration_mode = COALESCE($5, kestro.security_policies.rag_exfiltration_mode), "
           "output_policy_mode = COALESCE($6, kestro.security_policies.output_policy_mode), "
           "settings = COALESCE($7::jsonb, kestro.security_policies.settings) "
           "RETURNING " KESTRO_SECURITY_POLICY_COLUMNS};

// Shared by all five mode columns, so the error does not say which column held the unknown word.
constexpr std::string_view kModeRejection = "SecurityPolicyMode fuera del CHECK";

// An absent mode binds NULL, which kUpsert's COALESCE turns into the default on insert or the
// stored value on update.
std::optional<std::string_view> mode_text(const std::optional<domain::SecurityPolicyMode>& mode) {
  if (!mode) return std::nullopt;
  return mode->text();
}

}  // namespace
}  // namespace pg_security_policy_repo_local

// Every column is required, and each of the five modes must parse as a SecurityPolicyMode.
// settings is read from the settings_text alias, which the shared column list produces by casting
// jsonb to text.
std::expected<domain::SecurityPolicy, app::RepositoryError> decode_security_policy_row(
    const pg::Row& row) {
  using domain::SecurityPolicyMode;
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto pii =
      read_word<SecurityPolicyMode>(row, "pii_mode", pg_security_policy_repo_local::kModeRejection);
  if (!pii) return std::unexpected(std::move(pii.error()));
  auto injection = read_word<SecurityPolicyMode>(row, "prompt_injection_mode",
                                                 pg_security_policy_repo_local::kModeRejection);
  if (!injection) return std::unexpected(std::move(injection.error()));
  auto safety = read_word<SecurityPolicyMode>(row, "content_safety_mode",
                                              pg_security_policy_repo_local::kModeRejection);
  if (!safety) return std::unexpected(std::move(safety.error()));
  auto exfiltration = read_word<SecurityPolicyMode>(row, "rag_exfiltration_mode",
                                                    pg_security_policy_repo_local::kModeRejection);
  if (!exfiltration) return std::unexpected(std::move(exfiltration.error()));
  auto output = read_word<SecurityPolicyMode>(row, "output_policy_mode",
                                              pg_security_policy_repo_local::kModeRejection);
  if (!output) return std::unexpected(std::move(output.error()));
  auto settings = get_column<std::string>(row, "settings_text");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::SecurityPolicy{.organization_id = std::move(*org),
                                .pii_mode = *pii,
                                .prompt_injection_mode = *injection,
                                .content_safety_mode = *safety,
                                .rag_exfiltration_mode = *exfiltration,
                                .output_policy_mode = *output,
                                .settings = std::move(*settings),
                                .created_at = *created_at,
                                .updated_at = *updated_at};
}

// There are three outcomes: a mapped database error, an empty optional when the organization has
// no row, or the decoded policy or its decoding error.
auto PgSecurityPolicyRepo::find(domain::OrgId organization_id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_security_policy_repo_local::kFind, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto policy = decode_security_policy_row(**row);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  co_return std::move(*policy);
}

auto PgSecurityPolicyRepo::get_or_create(domain::OrgId organization_id)
    -> app::Awaitable<PolicyResult> {
  // When the insert creates the row, it comes back through RETURNING. Otherwise the UNION ALL
  // branch reads the existing row, and LIMIT 1 keeps a single result.
  auto row = co_await pool_.query_one(pg_security_policy_repo_local::kGetOrCreate, organization_id);
  // A concurrent first call inserted the row after this statement's snapshot: the insert did
  // nothing and the read saw nothing. Asking again sees the committed row.
  if (!row && row.error().kind == pg::DbFailure::Kind::NoRows) {
    // The retry happens once; if it also reports NoRows, that failure falls through to
    // map_database_error below.
    row = co_await pool_.query_one(pg_security_policy_repo_local::kGetOrCreate, organization_id);
  }
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_security_policy_row(*row);
}

// Patch fields bind to $2..$7 in the statement's column order. For example, a patch that sets only
// pii_mode on an existing row changes pii_mode and keeps the other four modes and the settings.
auto PgSecurityPolicyRepo::upsert(domain::OrgId organization_id, app::SecurityPolicyPatch patch)
    -> app::Awaitable<PolicyResult> {
  auto row = co_await pool_.query_one(
      pg_security_policy_repo_local::kUpsert, organization_id,
      pg_security_policy_repo_local::mode_text(patch.pii_mode),
      pg_security_policy_repo_local::mode_text(patch.prompt_injection_mode),
      pg_security_policy_repo_local::mode_text(patch.content_safety_mode),
      pg_security_policy_repo_local::mode_text(patch.rag_exfiltration_mode),
      pg_security_policy_repo_local::mode_text(patch.output_policy_mode), patch.settings);
  // A decoding failure of the returned row is passed back as it is.
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_security_policy_row(*row);
}

}  // namespace kestro::infra
