#pragma once

// Results of a statement. Columns are read by name with the C++ type the record needs; a column
// that is missing, of another SQL type, or NULL where a value is needed fails as
// DbFailure::Kind::Column. Results arrive in binary format, so reads check the column's type
// OID instead of parsing text: NUMERIC, JSONB-as-record, INET and the like are cast to text in
// SQL ("used_usd::text AS used_usd").
//
// Readable types: std::string (text, varchar, char, name, json, jsonb), bool, std::int16_t,
// std::int32_t, std::int64_t (each from its own width or narrower), double (float4/float8),
// Timestamp (timestamptz), Bytes (bytea), std::vector<std::string> (one-dimensional text
// arrays without NULL elements), std::vector<std::int64_t> (integer arrays), and std::optional
// of each, which reads NULL as nullopt.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "infra/pg/db_failure.hpp"
#include "infra/pg/types.hpp"

namespace kestro::infra::pg {

// One column of one row, undecoded.
struct Cell {
  const char* data = nullptr;
  int length = 0;
  Oid type = 0;
  bool is_null = true;
};

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// One decoder per readable type; `column` names the column in the failure.
std::expected<std::string, DbFailure> decode(const Cell& c, std::string_view column,
                                             std::type_identity<std::string>);
std::expected<bool, DbFailure> decode(const Cell& c, std::string_view column,
                                      std::type_identity<bool>);
std::expected<std::int16_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int16_t>);
std::expected<std::int32_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int32_t>);
std::expected<std::int64_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int64_t>);
std::expected<double, DbFailure> decode(const Cell& c, std::string_view column,
                                        std::type_identity<double>);
std::expected<Timestamp, DbFailure> decode(const Cell& c, std::string_view column,
                                           std::type_identity<Timestamp>);
std::expected<Bytes, DbFailure> decode(const Cell& c, std::string_view column,
                                       std::type_identity<Bytes>);
std::expected<std::vector<std::string>, DbFailure> decode(
    const Cell& c, std::string_view column, std::type_identity<std::vector<std::string>>);
std::expected<std::vector<std::int64_t>, DbFailure> decode(
    const Cell& c, std::string_view column, std::type_identity<std::vector<std::int64_t>>);

DbFailure column_failure(std::string_view column, std::string_view what);
}  // namespace detail

// One row. Keeps its result alive, so it may outlive the Rows it came from.
class Row {
 public:
  Row(std::shared_ptr<PGresult> result, int row) : result_(std::move(result)), row_(row) {}

  // The value of the column named exactly `column` (server names are lower case unless the
  // statement quoted an alias).
  template <typename T>
  std::expected<T, DbFailure> get(std::string_view column) const {
    return read<T>(cell(column), column);
  }
  // The same by position, for statements whose columns have no useful name.
  template <typename T>
  std::expected<T, DbFailure> get(int index) const {
    return read<T>(cell(index), column_name(index));
  }

  bool has_column(std::string_view column) const { return find_column(column) >= 0; }
  int column_count() const;
  // Position of the column named exactly `column`, or -1.
  int find_column(std::string_view column) const;
  std::string_view column_name(int index) const;
  std::expected<Cell, DbFailure> cell(std::string_view column) const;
  std::expected<Cell, DbFailure> cell(int index) const;

 private:
  template <typename T>
  static std::expected<T, DbFailure> read(std::expected<Cell, DbFailure> c,
                                          std::string_view column) {
    if (!c) return std::unexpected(std::move(c.error()));
    if constexpr (detail::IsOptional<T>::value) {
      using V = typename T::value_type;
      if (c->is_null) return T{};
      auto v = detail::decode(*c, column, std::type_identity<V>{});
      if (!v) return std::unexpected(std::move(v.error()));
      return T(std::move(*v));
    } else {
      if (c->is_null) return std::unexpected(detail::column_failure(column, "is NULL"));
      return detail::decode(*c, column, std::type_identity<T>{});
    }
  }

  std::shared_ptr<PGresult> result_;
  int row_;
};

// All rows of one statement, plus its affected-row count.
class Rows {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    Iterator(const Rows* rows, int i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[static_cast<std::size_t>(i_)]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    const Rows* rows_;
    int i_;
  };

  Rows() = default;
  explicit Rows(std::shared_ptr<PGresult> result);

  std::size_t size() const { return static_cast<std::size_t>(count_); }
  bool empty() const { return count_ == 0; }
  Row operator[](std::size_t i) const { return Row(result_, static_cast<int>(i)); }
  Row front() const { return (*this)[0]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }
  // Rows inserted, updated, deleted or returned, as the server's command tag reports.
  std::uint64_t affected() const;
  // The command tag's text ("INSERT 0 1", "ROLLBACK"); empty for an empty result.
  std::string_view command() const;

 private:
  std::shared_ptr<PGresult> result_;
  int count_ = 0;
};

}  // namespace kestro::infra::pg
