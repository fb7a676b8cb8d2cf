#pragma once

// Column reads for row decoders, reporting RepositoryError: a column that cannot be read goes
// through map_database_error ("column error"); a value that was read but breaks a domain rule is
// an inconsistent row. Beside them, the small outcome rules the repositories share.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "application/ports/repository_error.hpp"
#include "domain/time.hpp"
#include "infra/pg/db_failure.hpp"
#include "infra/pg/rows.hpp"
#include "infra/repos/db_error.hpp"

namespace kestro::infra {

template <typename T>
using RowResult = std::expected<T, app::RepositoryError>;

// A typed identifier from its stored text; a malformed one is reported with the identifier
// type's own sentence ("OrgId con formato inválido").
template <typename Id>
RowResult<Id> id_from_text(std::string text) {
  auto id = Id::from_string(std::move(text));
  if (!id) {
    const auto rejection = Id::rejection_text();
    assert(rejection.has_value());
    return std::unexpected(inconsistent_row_error(rejection.value_or(Id::kTypeName)));
  }
  return std::move(*id);
}

// A typed identifier column.
template <typename Id>
RowResult<Id> read_id(const pg::Row& row, std::string_view column) {
  auto text = get_column<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return id_from_text<Id>(std::move(*text));
}

// A nullable identifier column: NULL is absent.
template <typename Id>
RowResult<std::optional<Id>> read_optional_id(const pg::Row& row, std::string_view column) {
  auto text = get_column<std::optional<std::string>>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Id>();
  auto id = id_from_text<Id>(std::move(**text));
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<Id>(std::move(*id));
}

// A CHECK-restricted word; anything outside the set is reported with `rejection`.
template <typename Word>
RowResult<Word> read_word(const pg::Row& row, std::string_view column,
                          std::string_view rejection) {
  auto text = get_column<std::string>(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  auto word = Word::parse(*text);
  if (!word) return std::unexpected(inconsistent_row_error(rejection));
  return *word;
}

// The first `count` rows (every row when fewer came) through `decode`, stopping at the first
// row it refuses. Rows past `count`, such as a page's look-ahead row, are not decoded.
template <typename Decode>
auto decode_rows(const pg::Rows& rows, Decode decode, std::size_t count)
    -> RowResult<std::vector<typename std::invoke_result_t<Decode, const pg::Row&>::value_type>> {
  std::vector<typename std::invoke_result_t<Decode, const pg::Row&>::value_type> out;
  const std::size_t n = std::min(count, rows.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto value = decode(rows[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

// Every row through `decode`, stopping at the first row it refuses.
template <typename Decode>
auto decode_rows(const pg::Rows& rows, Decode decode) {
  return decode_rows(rows, std::move(decode), rows.size());
}

// The outcome of a statement that returns at most one row, decoded by `decode`.
template <typename Decode>
auto decode_optional_row(const std::expected<std::optional<pg::Row>, pg::DbFailure>& row,
                         Decode decode)
    -> RowResult<std::optional<typename std::invoke_result_t<Decode, const pg::Row&>::value_type>> {
  using Value = typename std::invoke_result_t<Decode, const pg::Row&>::value_type;
  if (!row) return std::unexpected(map_database_error(row.error()));
  if (!*row) return std::optional<Value>();
  auto value = decode(**row);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Value>(std::move(*value));
}

inline RowResult<domain::Timestamp> read_time(const pg::Row& row, std::string_view column) {
  auto v = get_column<pg::Timestamp>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  return domain::Timestamp(*v);
}

inline RowResult<std::optional<domain::Timestamp>> read_optional_time(const pg::Row& row,
                                                                      std::string_view column) {
  auto v = get_column<std::optional<pg::Timestamp>>(row, column);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<domain::Timestamp>();
  return std::optional<domain::Timestamp>(domain::Timestamp(**v));
}

// The outcome of an UPDATE that must touch a row: none is NotFound.
inline std::expected<void, app::RepositoryError> require_changed_row(
    const std::expected<std::uint64_t, pg::DbFailure>& changed) {
  if (!changed) return std::unexpected(map_database_error(changed.error()));
  if (*changed == 0) return std::unexpected(app::RepositoryError::not_found());
  return {};
}

// Page sizes of the lists: 0 asks for one row, more than 200 for 200.
inline std::int64_t clamp_page_limit(std::uint32_t limit) {
  return std::clamp<std::int64_t>(limit, 1, 200);
}

// A database count into the 32-bit results of the ports.
inline std::uint32_t saturate_count(std::int64_t n) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
}
inline std::uint32_t saturate_count(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace kestro::infra
