#pragma once

// Input a column cannot hold is refused before any statement is sent, naming the column, so it
// reaches the caller as a precondition instead of a database failure or a silent change.

#include <cstddef>
#include <string>
#include <string_view>

#include "application/ports/repository_error.hpp"
#include "common/unicode.hpp"

namespace kestro::infra {

// PreconditionFailed "<table>.<column> fuera de rango".
inline app::RepositoryError out_of_range(std::string_view column) {
  return app::RepositoryError::precondition_failed(std::string(column) + " fuera de rango");
}

// True when `text` has from `min` to `max` characters, counted as the database counts them
// (code points).
inline bool char_length_within(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t n = common::count_code_points(text);
  return n >= min && n <= max;
}

}  // namespace kestro::infra
