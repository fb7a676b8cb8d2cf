/*
 * Stores security rules per organization in kestro.security_rules. find_by_id looks a rule up by
 * id alone, while find, update and list are confined to one organization. insert and update check
 * the name length before touching the database and return the written row. list pages in
 * descending (created_at, id) order with family and enabled filters. Lookups and updates that may
 * match no row share optional_rule, and every row is turned into a domain::SecurityRule by
 * decode_security_rule_row.
 */
#include "infra/repos/pg_security_rule_repo.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/input_checks.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_security_rule_repo_local {
namespace {

// One select list is shared by every statement here, so decode_security_rule_row always finds
// config under the config_text alias. It is undefined after the last statement.
#define KESTRO_RULE_COLUMNS                                                                    \
  "id, organization_id, family, name, pattern, config::text AS config_text, severity, enabled, " \
  "created_at, updated_at"

// Has no organization filter, so it matches a rule of any organization.
constexpr pg::Statement kFindById{
    .name = "security_rule_find_by_id",
    .sql = "SELECT " KESTRO_RULE_COLUMNS " FROM kestro.security_rules WHERE id = $1"};
// Binds id as $1 and organization as $2; find passes its arguments in that order.
constexpr pg::Statement kFind{
    .name = "security_rule_find",
    .sql = "SELECT " KESTRO_RULE_COLUMNS
           " FROM kestro.security_rules WHERE id = $1 AND organization_id = $2"};
// An absent config becomes '{}', so the stored config is never NULL from this insert.
constexpr pg::Statement kInsert{
    .name = "security_rule_insert",
    .sql = "INSERT INTO kestro.security_rules (id, organization_id, family, name, pattern, config, "
           "severity, enabled) "
           "VALUES ($1, $2, $3, $4, $5, COALESCE($6::jsonb, '{}'::jsonb), $7, $8) "
           "RETURNING " KESTRO_RULE_COLUMNS};
// Clearing the pattern wins over a given text; neither keeps the stored one.
constexpr pg::Statement kUpdate{
    .name = "security_rule_update",
    .sql = "UPDATE kestro.security_rules SET name = COALESCE($3, name), "
           "pattern = CASE WHEN $5 THEN NULL WHEN $4 IS NOT NULL THEN $4 ELSE pattern END, "
           "config = COALESCE($6::jsonb, config), severity = COALESCE($7, severity), "
           "enabled = COALESCE($8, enabled), updated_at = now() "
           "WHERE id = $1 AND organization_id = $2 RETURNING " KESTRO_RULE_COLUMNS};
// Identifier text order is not creation order, so the cursor cannot be compared on the id
// alone: the page continues after the cursor rule's (created_at, id), the listing order. The
// id comparison is kept only for a cursor that names no rule of the organization.
constexpr pg::Statement kList{
    .name = "security_rule_list",
    .sql = "WITH cursor_rule AS (SELECT created_at FROM kestro.security_rules "
           "WHERE organization_id = $1 AND id = $2) "
           "SELECT " KESTRO_RULE_COLUMNS
           " FROM kestro.security_rules WHERE organization_id = $1 "
           "AND ($2::text IS NULL "
           "OR (created_at, id) < ((SELECT created_at FROM cursor_rule), $2) "
           "OR (NOT EXISTS (SELECT 1 FROM cursor_rule) AND id < $2)) "
           "AND ($3::text IS NULL OR family = $3) AND ($4::boolean IS NULL OR enabled = $4) "
           "ORDER BY created_at DESC, id DESC LIMIT $5"};

#undef KESTRO_RULE_COLUMNS

// Reported when a stored family word is not accepted by domain::SecurityRuleFamily.
constexpr std::string_view kFamilyRejection = "SecurityRuleFamily fuera del CHECK";
constexpr std::string_view kSeverityRejection = "severity fuera del CHECK";
// The column named in the out_of_range error when a name fails name_fits.
constexpr std::string_view kNameColumn = "security_rules.name";

// Accepts names whose length, as measured by char_length_within, lies between 1 and
// app::kSecurityRuleNameMaxChars, so an empty name is refused.
bool name_fits(std::string_view name) {
  return char_length_within(name, 1, app::kSecurityRuleNameMaxChars);
}

// An absent severity binds NULL, and kUpdate's COALESCE then keeps the stored severity.
std::optional<std::string_view> severity_text(const std::optional<domain::Severity>& severity) {
  if (!severity) return std::nullopt;
  return severity->text();
}

// An absent family binds NULL, which turns off kList's family filter.
std::optional<std::string_view> family_text(
    const std::optional<domain::SecurityRuleFamily>& family) {
  if (!family) return std::nullopt;
  return family->text();
}

// Shared by find_by_id, find and update. No row gives an empty optional rather than an error; for
// update, that means no rule with that id exists in that organization.
app::SecurityRuleRepo::FindResult optional_rule(
    std::expected<std::optional<pg::Row>, pg::DbFailure> row) {
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::nullopt;
  auto rule = decode_security_rule_row(**row);
  if (!rule) return std::unexpected(std::move(rule.error()));
  return std::move(*rule);
}

}  // namespace
}  // namespace pg_security_rule_repo_local

std::expected<domain::SecurityRule, app::RepositoryError> decode_security_rule_row(
    const pg::Row& row) {
  auto id = read_id<domain::SecurityRuleId>(row, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto family = read_word<domain::SecurityRuleFamily>(
      row, "family", pg_security_rule_repo_local::kFamilyRejection);
  if (!family) return std::unexpected(std::move(family.error()));
  auto name = get_column<std::string>(row, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  // pattern is nullable, since kUpdate can clear it.
  auto pattern = get_column<std::optional<std::string>>(row, "pattern");
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto config = get_column<std::string>(row, "config_text");
  if (!config) return std::unexpected(std::move(config.error()));
  auto severity =
      read_word<domain::Severity>(row, "severity", pg_security_rule_repo_local::kSeverityRejection);
  if (!severity) return std::unexpected(std::move(severity.error()));
  auto enabled = get_column<bool>(row, "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return domain::SecurityRule{.id = std::move(*id),
                              .organization_id = std::move(*org),
                              .family = *family,
                              .name = std::move(*name),
                              .pattern = std::move(*pattern),
                              .config = std::move(*config),
                              .severity = *severity,
                              .enabled = *enabled,
                              .created_at = *created_at,
                              .updated_at = *updated_at};
}

// Returns a rule of any organization; find is the lookup confined to one organization.
auto PgSecurityRuleRepo::find_by_id(domain::SecurityRuleId id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_security_rule_repo_local::kFindById, id);
  co_return pg_security_rule_repo_local::optional_rule(std::move(row));
}

auto PgSecurityRuleRepo::find(domain::OrgId organization_id, domain::SecurityRuleId id)
    -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_security_rule_repo_local::kFind, id, organization_id);
  co_return pg_security_rule_repo_local::optional_rule(std::move(row));
}

auto PgSecurityRuleRepo::insert(app::NewSecurityRule rule) -> app::Awaitable<RuleResult> {
  // Checked before an id is generated or the database is reached, so an over-long or empty name
  // never gets to the insert.
  if (!pg_security_rule_repo_local::name_fits(rule.name))
    co_return std::unexpected(out_of_range(pg_security_rule_repo_local::kNameColumn));
  auto id = domain::SecurityRuleId::new_id();
  auto row = co_await pool_.query_one(
      pg_security_rule_repo_local::kInsert, id, rule.organization_id, rule.family.text(), rule.name,
      rule.pattern, rule.config, rule.severity.text(), rule.enabled);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_security_rule_row(*row);
}

auto PgSecurityRuleRepo::update(domain::OrgId organization_id, domain::SecurityRuleId id,
                                app::SecurityRulePatch patch) -> app::Awaitable<FindResult> {
  // Only a given name is checked; an absent name keeps the stored one through COALESCE.
  if (patch.name && !pg_security_rule_repo_local::name_fits(*patch.name))
    co_return std::unexpected(out_of_range(pg_security_rule_repo_local::kNameColumn));
  // The pattern is bound as two parameters, its value as $4 and its clear flag as $5. With the
  // flag set the pattern becomes NULL even if a value is given; with only a value it is replaced;
  // with neither it is kept.
  auto row = co_await pool_.query_optional(
      pg_security_rule_repo_local::kUpdate, id, organization_id, patch.name, patch.pattern.value(),
      patch.pattern.is_clear(), patch.config,
      pg_security_rule_repo_local::severity_text(patch.severity), patch.enabled);
  co_return pg_security_rule_repo_local::optional_rule(std::move(row));
}

auto PgSecurityRuleRepo::list(domain::OrgId organization_id, app::SecurityRuleQuery query)
    -> app::Awaitable<ListResult> {
  // Unlike the other lists, this asks for exactly the clamped limit with no extra row and returns
  // the decoded rows directly, so the result carries no has_more flag.
  auto rows = co_await pool_.query(pg_security_rule_repo_local::kList, organization_id, query.after,
                                   pg_security_rule_repo_local::family_text(query.family),
                                   query.enabled, clamp_page_limit(query.limit));
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  co_return decode_rows(*rows, decode_security_rule_row);
}

}  // namespace kestro::infra
