#pragma once

// Column reads for the catalog-oracle decoders, whose failures name the column by a fixed label
// ("oracle_events.id") instead of the column error or the identifier's own sentence: any failure
// of a read, the identifier check or the word check is "dato inconsistente en DB: <label>".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/time.hpp"
#include "infra/pg/rows.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra::oracle_rows {

template <typename T>
RowResult<T> column(const pg::Row& row, std::string_view column, std::string_view label) {
  auto value = row.get<T>(column);
  if (!value) return std::unexpected(inconsistent_row_error(label));
  return std::move(*value);
}

inline RowResult<domain::Timestamp> time(const pg::Row& row, std::string_view name,
                                         std::string_view label) {
  auto value = column<pg::Timestamp>(row, name, label);
  if (!value) return std::unexpected(std::move(value.error()));
  return domain::Timestamp(*value);
}

inline RowResult<std::optional<domain::Timestamp>> optional_time(const pg::Row& row,
                                                                 std::string_view name,
                                                                 std::string_view label) {
  auto value = column<std::optional<pg::Timestamp>>(row, name, label);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<domain::Timestamp>();
  return std::optional<domain::Timestamp>(domain::Timestamp(**value));
}

// A text already read must be an identifier of the kind `Id`.
template <typename Id>
RowResult<Id> id(std::string text, std::string_view label) {
  auto parsed = Id::from_string(std::move(text));
  if (!parsed) return std::unexpected(inconsistent_row_error(label));
  return std::move(*parsed);
}

// A text already read must be one of the words of `Word`.
template <typename Word>
RowResult<Word> word(std::string_view text, std::string_view label) {
  auto parsed = Word::parse(text);
  if (!parsed) return std::unexpected(inconsistent_row_error(label));
  return *parsed;
}

}  // namespace kestro::infra::oracle_rows
