#pragma once

// The one translation of database and client failures into RepositoryError, and the error
// every row decoder reports for a value that was read but breaks a domain rule.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/repository_error.hpp"
#include "infra/pg/db_failure.hpp"
#include "infra/pg/rows.hpp"
#include "infra/pg/types.hpp"

namespace kestro::infra {

// Total: every failure gives exactly one RepositoryError. A unique violation carries the
// constraint's name when it is one the repositories tell apart, else "unknown_unique"; any
// other server error is Backend "db error sqlstate=<code>" carrying the code; client failures
// are Backend with a fixed text ("io error", "pool timeout", ...) and their origin. The
// failure's own message never reaches the caller.
app::RepositoryError map_database_error(const pg::DbFailure& failure);

// Backend "dato inconsistente en DB: <what>".
app::RepositoryError inconsistent_row_error(std::string_view what);

// The unique constraints a UniqueViolation can name; any other is "unknown_unique".
bool is_known_unique_constraint(std::string_view name);

// Column `name` read as T, its failure already mapped ("column error"):
//   auto id = get_column<std::string>(row, "id");
//   if (!id) return std::unexpected(id.error());
template <typename T>
std::expected<T, app::RepositoryError> get_column(const pg::Row& row, std::string_view name) {
  auto value = row.get<T>(name);
  if (!value) return std::unexpected(map_database_error(value.error()));
  return std::move(*value);
}

// The "secret_envelope" column as bytes (BYTEA, not NULL).
std::expected<pg::Bytes, app::RepositoryError> get_secret_envelope(const pg::Row& row);

// The "ip_allowlist_text" column: NULL gives nullopt, an empty array an empty list.
std::expected<std::optional<std::vector<std::string>>, app::RepositoryError>
get_ip_allowlist_text(const pg::Row& row);

}  // namespace kestro::infra
