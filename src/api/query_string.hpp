#pragma once

// Query strings of the list and report routes, read with the same member tables as JSON bodies:
//
//   struct CursorQuery { std::optional<std::string> cursor; std::optional<std::uint32_t> limit; };
//   constexpr auto describe_query(json::Tag<CursorQuery>) {
//     return json::open_object(json::member("cursor", &CursorQuery::cursor),
//                              json::member("limit", &CursorQuery::limit));
//   }
//
// Every parameter is optional (std::optional of std::string, std::uint32_t, std::int64_t or
// bool). Pairs split at "&", names and values are form-decoded ("+" is a space, %XX a byte),
// names match exactly, unknown names are ignored, a known name given twice fails. An empty value
// is an empty text and a failure for a number; a text holding U+0000 fails.
//
// A failure is answered with the server's own plain-text 400 ("Failed to deserialize query
// string: ..."), not with the JSON error body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/http_errors.hpp"
#include "api/json/codec.hpp"

namespace kestro::api {

// The part of a request target after the first "?", empty when there is none.
std::string_view query_of(std::string_view target);

namespace query_detail {

// Form decoding; nullopt when the result is not UTF-8. A "%" not followed by two hex digits
// stays as it is.
std::optional<std::string> form_decode(std::string_view raw);

// Each returns the failure's explanation, or nullopt when `text` converted.
std::optional<std::string> parse_value(std::string_view text, std::string& out);
std::optional<std::string> parse_value(std::string_view text, std::uint32_t& out);
std::optional<std::string> parse_value(std::string_view text, std::int64_t& out);
std::optional<std::string> parse_value(std::string_view text, bool& out);

PlainResponse rejection(std::string_view why);

// Calls f(name, value) for each pair in order, both decoded; stops at the first failure text.
template <typename F>
std::optional<std::string> for_each_pair(std::string_view query, F&& f) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = form_decode(pair.substr(0, eq));
    auto value =
        form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return "invalid UTF-8 in query string";
    if (auto why = f(*name, *value)) return why;
  }
  return std::nullopt;
}

template <typename M, typename T>
std::optional<std::string> assign(const M& m, bool& seen, const std::string& value, T& out) {
  if (seen) return "duplicate field `" + std::string(m.name) + "`";
  seen = true;
  return parse_value(value, (out.*(m.ptr)).emplace());
}

// Sets the member called `name`, if the table has one (names in a table are distinct).
template <typename Schema, typename T, std::size_t N, std::size_t... I>
std::optional<std::string> assign_named(const Schema& schema, const std::string& name,
                                        const std::string& value, T& out, std::array<bool, N>& seen,
                                        std::index_sequence<I...>) {
  std::optional<std::string> failure;
  ((std::get<I>(schema.members).name == name
        ? void(failure = assign(std::get<I>(schema.members), seen[I], value, out))
        : void()),
   ...);
  return failure;
}

}  // namespace query_detail

template <typename T>
std::expected<T, PlainResponse> decode_query(std::string_view query) {
  constexpr auto schema = describe_query(json::Tag<T>{});
  constexpr std::size_t N = std::tuple_size_v<decltype(schema.members)>;
  T out{};
  std::array<bool, N> seen{};
  auto why =
      query_detail::for_each_pair(query, [&](const std::string& name, const std::string& value) {
        return query_detail::assign_named(schema, name, value, out, seen,
                                          std::make_index_sequence<N>{});
      });
  if (why) return std::unexpected(query_detail::rejection(*why));
  return out;
}

}  // namespace kestro::api
