#pragma once

// List query strings: name=value pairs split at "&", form-decoded ("+" is a space), names matched
// exactly. Unknown names are skipped; a known name given twice, or a value that does not convert,
// fails the whole query. Every parameter is optional.
//
//   struct ListQuery { std::optional<std::string> cursor; std::optional<std::uint32_t> limit; };
//   auto q = decode_query<ListQuery>(req.query(), {{"cursor", &ListQuery::cursor},
//                                                  {"limit", &ListQuery::limit}});
//   if (!q) co_return query_rejection_response(q.error());

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/http/http_response.hpp"

namespace kestro::api {

// Why a query string did not decode, in the decoder's words.
struct QueryRejection {
  std::string explanation;
};

// The server's plain-text 400 for a query string that did not decode: "Failed to deserialize
// query string: " and the explanation. Not the JSON error body.
HttpResponse query_rejection_response(const QueryRejection& rejection);

template <typename T>
struct QueryField {
  using Member = std::variant<std::optional<std::string> T::*, std::optional<std::uint32_t> T::*,
                              std::optional<std::int64_t> T::*, std::optional<bool> T::*>;
  std::string_view name;
  Member member;
};

namespace detail {
// The raw pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> split_query(std::string_view query);
std::expected<std::uint32_t, std::string> parse_query_u32(std::string_view value);
std::expected<std::int64_t, std::string> parse_query_i64(std::string_view value);
std::expected<bool, std::string> parse_query_bool(std::string_view value);
}  // namespace detail

template <typename T>
std::expected<T, QueryRejection> decode_query(std::string_view query,
                                              std::initializer_list<QueryField<T>> fields) {
  T out{};
  std::vector<bool> seen(fields.size(), false);
  for (auto& [name, value] : detail::split_query(query)) {
    std::size_t index = 0;
    for (const QueryField<T>& field : fields) {
      if (field.name != name) {
        ++index;
        continue;
      }
      if (seen[index]) return std::unexpected(QueryRejection{"duplicate field `" + name + "`"});
      seen[index] = true;
      std::optional<std::string> error;
      std::visit(
          [&](auto member) {
            using Value = typename std::remove_reference_t<decltype(out.*member)>::value_type;
            if constexpr (std::is_same_v<Value, std::string>) {
              out.*member = std::move(value);
            } else {
              std::expected<Value, std::string> parsed;
              if constexpr (std::is_same_v<Value, std::uint32_t>) {
                parsed = detail::parse_query_u32(value);
              } else if constexpr (std::is_same_v<Value, std::int64_t>) {
                parsed = detail::parse_query_i64(value);
              } else {
                parsed = detail::parse_query_bool(value);
              }
              if (parsed) {
                out.*member = *parsed;
              } else {
                error = name + ": " + parsed.error();
              }
            }
          },
          field.member);
      if (error) return std::unexpected(QueryRejection{std::move(*error)});
      break;
    }
  }
  return out;
}

}  // namespace kestro::api
