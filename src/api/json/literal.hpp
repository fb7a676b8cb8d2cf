#pragma once

// A member whose value never varies ("object":"chat.completion", "currency":"USD"): an empty
// type carrying its text, so no caller can fill it with anything else.
//
//   json::Literal<"chat.completion"> object;

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "api/json/codec.hpp"
#include "common/json_text.hpp"

namespace kestro::api::json {

template <std::size_t N>
struct FixedText {
  constexpr FixedText(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N];
};

template <FixedText Text>
struct Literal {
  static constexpr std::string_view kText = Text.view();
  friend constexpr bool operator==(Literal, Literal) { return true; }
};

template <FixedText Text>
struct Codec<Literal<Text>> {
  static void write(Writer& w, Literal<Text>) { common::append_json_string(w.out(), Text.view()); }
};

}  // namespace kestro::api::json
