/*
 * Reads and writes the single instance-settings row of kestro.system_config, the one with id 1.
 * get falls back to the built-in defaults while that row does not exist. put merges a partial
 * patch with one upsert that also creates the row, after checking the retention values in C++.
 * Both paths decode the returned row with decode_system_config_row.
 */
#include "infra/repos/pg_system_config_repo.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/input_checks.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_system_config_repo_local {
namespace {

#define KESTRO_CONFIG_COLUMNS                                                          \
  "otlp_enabled, otlp_endpoint, log_retention_days, audit_log_retention_days, "       \
  "default_locale, default_timezone, created_at, updated_at"

// Only id 1 is ever read. An empty result is not an error here; get handles it.
constexpr pg::Statement kGet{
    .name = "system_config_get",
    .sql = "SELECT " KESTRO_CONFIG_COLUMNS " FROM kestro.system_config WHERE id = 1"};
// The insert's fallbacks are the built-in defaults of app::SystemConfig. The endpoint is
// cleared by $7, set by a non-NULL $2 and kept otherwise. The retention columns of security
// events and conversations are not this repository's: they keep their defaults and values.
constexpr pg::Statement kPut{
    .name = "system_config_put",
    .sql = "INSERT INTO kestro.system_config AS c (id, otlp_enabled, otlp_endpoint, "
           "log_retention_days, audit_log_retention_days, default_locale, default_timezone) "
           "VALUES (1, COALESCE($1, false), CASE WHEN $7 THEN NULL ELSE $2 END, "
           "COALESCE($3, 90), COALESCE($4, 365), COALESCE($5, 'es'), COALESCE($6, 'UTC')) "
           "ON CONFLICT (id) DO UPDATE SET "
           "otlp_enabled = COALESCE($1, c.otlp_enabled), "
           "otlp_endpoint = CASE WHEN $7 THEN NULL WHEN $2 IS NOT NULL THEN $2 "
           "ELSE c.otlp_endpoint END, "
           "log_retention_days = COALESCE($3, c.log_retention_days), "
           "audit_log_retention_days = COALESCE($4, c.audit_log_retention_days), "
           "default_locale = COALESCE($5, c.default_locale), "
           "default_timezone = COALESCE($6, c.default_timezone) "
           "RETURNING " KESTRO_CONFIG_COLUMNS};

#undef KESTRO_CONFIG_COLUMNS

// An absent value leaves the stored field alone, so it always fits. A present value must be at
// least one day: 0 or -5 are rejected and 1 passes.
bool retention_fits(const std::optional<std::int32_t>& days) { return !days || *days >= 1; }

}  // namespace
}  // namespace pg_system_config_repo_local

// Reads the columns one at a time and stops at the first one that fails. otlp_endpoint is the only
// column read as nullable.
std::expected<app::SystemConfig, app::RepositoryError> decode_system_config_row(
    const pg::Row& row) {
  auto enabled = get_column<bool>(row, "otlp_enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto endpoint = get_column<std::optional<std::string>>(row, "otlp_endpoint");
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  auto log_days = get_column<std::int32_t>(row, "log_retention_days");
  if (!log_days) return std::unexpected(std::move(log_days.error()));
  auto audit_days = get_column<std::int32_t>(row, "audit_log_retention_days");
  if (!audit_days) return std::unexpected(std::move(audit_days.error()));
  auto locale = get_column<std::string>(row, "default_locale");
  if (!locale) return std::unexpected(std::move(locale.error()));
  auto timezone = get_column<std::string>(row, "default_timezone");
  if (!timezone) return std::unexpected(std::move(timezone.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::SystemConfig{.otlp_enabled = *enabled,
                           .otlp_endpoint = std::move(*endpoint),
                           .log_retention_days = *log_days,
                           .audit_log_retention_days = *audit_days,
                           .default_locale = std::move(*locale),
                           .default_timezone = std::move(*timezone),
                           .created_at = *created_at,
                           .updated_at = *updated_at};
}

// A missing row means the settings were never saved. The default-constructed config is returned
// without writing anything.
auto PgSystemConfigRepo::get() -> app::Awaitable<ConfigResult> {
  auto row = co_await pool_.query_optional(pg_system_config_repo_local::kGet);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return app::SystemConfig{};
  co_return decode_system_config_row(**row);
}

// Both retention checks run before any query, so a rejected patch writes nothing, and the error
// names the field that failed.
auto PgSystemConfigRepo::put(app::SystemConfigPatch patch) -> app::Awaitable<ConfigResult> {
  if (!pg_system_config_repo_local::retention_fits(patch.log_retention_days)) {
    co_return std::unexpected(out_of_range("system_config.log_retention_days"));
  }
  if (!pg_system_config_repo_local::retention_fits(patch.audit_log_retention_days)) {
    co_return std::unexpected(out_of_range("system_config.audit_log_retention_days"));
  }
  // The endpoint goes in as two parameters, its value as $2 and the clear flag as $7. A clear
  // patch stores NULL whatever $2 holds. A non-NULL $2 replaces the stored endpoint. Otherwise the
  // stored endpoint is kept.
  auto row = co_await pool_.query_one(pg_system_config_repo_local::kPut, patch.otlp_enabled,
                                      patch.otlp_endpoint.value(), patch.log_retention_days,
                                      patch.audit_log_retention_days, patch.default_locale,
                                      patch.default_timezone, patch.otlp_endpoint.is_clear());
  // The upsert always returns its row, so query_one fails only on a database error. The row is
  // decoded the same way as in get.
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_system_config_row(*row);
}

}  // namespace kestro::infra
