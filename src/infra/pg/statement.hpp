#pragma once

// A SQL statement with `$n` parameters. Named statements are prepared once per connection, on
// first use, and executed by name afterwards; a statement without a name is parsed on every
// execution. Both texts must outlive every execution: write them as constants,
//
//   constexpr pg::Statement kFindByPrefix{
//       .name = "api_key_find_by_prefix",
//       .sql = "SELECT id, prefix FROM kestro.api_keys WHERE prefix = $1 AND deleted_at IS NULL"};
//
// Names are unique across the process; reusing one for other SQL is reported as a failure
// instead of silently running the statement prepared first.

#include <string_view>

namespace kestro::infra::pg {

struct Statement {
  std::string_view name{};  // empty: not prepared
  std::string_view sql{};
};

}  // namespace kestro::infra::pg
