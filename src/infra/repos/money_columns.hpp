#pragma once

// What the money tables share: the JSON list columns (alert thresholds, fired thresholds, alert
// channels), amounts as NUMERIC text, and the ranges their columns hold, checked before a write
// so a value the table cannot take is refused by name instead of failing in the database.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/repository_error.hpp"
#include "domain/money.hpp"
#include "infra/pg/rows.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {

// The largest amount NUMERIC(14,6) holds: 99,999,999.999999 dollars.
inline constexpr std::uint64_t kMaxColumnMicros = 99'999'999'999'999;

// [50,80,100]: the thresholds in the given order, unsorted and unchecked.
std::string thresholds_to_json(std::span<const std::uint8_t> thresholds);
// ["email","slack"]: the texts in the given order.
std::string string_list_to_json(std::span<const std::string> items);

// A thresholds column read as text: a JSON array of integers 1..=100, order and repeats kept.
// Refusals: "columna JSONB de thresholds no es JSON válido", "... no es array", "threshold no
// es entero", "threshold fuera de 0..=255", "threshold fuera de 1..=100".
RowResult<std::vector<std::uint8_t>> parse_thresholds_json(std::string_view text);
// A channels column read as text: a JSON array of strings, order kept.
RowResult<std::vector<std::string>> parse_string_list_json(std::string_view text);

// The text column `column` through the parser above.
RowResult<std::vector<std::uint8_t>> read_thresholds(const pg::Row& row, std::string_view column);
RowResult<std::vector<std::string>> read_string_list(const pg::Row& row, std::string_view column);
// An amount cast to text in SQL; text parse_usd_amount refuses is `rejection`.
RowResult<domain::UsdAmount> read_usd_amount(const pg::Row& row, std::string_view column,
                                             std::string_view rejection);

// PreconditionFailed "<column> fuera de rango".
app::RepositoryError out_of_range(std::string_view column);
// A limit the NUMERIC(14,6) "> 0" columns hold.
bool is_storable_limit(domain::UsdAmount limit);
// Every threshold in 1..=100.
bool are_storable_thresholds(std::span<const std::uint8_t> thresholds);
// 1 to 200 characters (code points, as the database counts them).
bool is_storable_name(std::string_view name);
// A credits limit as the BIGINT column holds it: above 2^63 - 1 it is written as 2^63 - 1.
std::int64_t clamp_credits(std::uint64_t credits);

}  // namespace kestro::infra
