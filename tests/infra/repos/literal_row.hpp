#pragma once

// Decoder cases over rows built by a SELECT of literal values, so values the schema refuses
// reach the decoder too. Each case replaces one column of an otherwise valid row.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kestro::infra::identity_testing {

struct DecodeCase {
  std::string name;
  std::string column;      // replaced in the valid row; empty for the valid row itself
  std::string expression;  // SQL
  std::string outcome;
};

inline void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Column name and SQL expression, in select-list order.
using LiteralRow = std::vector<std::pair<std::string, std::string>>;

// "SELECT <expression> AS <column>, ..." of `valid`, with the case's column replaced.
inline std::string literal_row_sql(const LiteralRow& valid, const DecodeCase& c) {
  std::string sql = "SELECT ";
  for (const auto& [column, expression] : valid) {
    if (sql.size() > 7) sql += ", ";
    sql += (column == c.column ? c.expression : expression) + " AS " + column;
  }
  return sql;
}

}  // namespace kestro::infra::identity_testing
