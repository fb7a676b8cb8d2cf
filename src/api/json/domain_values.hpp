#pragma once

// Wire forms of domain values in response bodies: a typed identifier is its text, prefix
// included; a dollar amount is a JSON string of its decimal text with six decimals
// ("300.000000"), never a number, so no reader rounds it.

#include <string>

#include "api/json/codec.hpp"
#include "common/json_text.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"

namespace kestro::api::json {

template <typename IdTag>
struct Codec<domain::TypedId<IdTag>> {
  static void write(Writer& w, const domain::TypedId<IdTag>& id) {
    common::append_json_string(w.out(), id.view());
  }
};

template <>
struct Codec<domain::UsdAmount> {
  static void write(Writer& w, domain::UsdAmount amount) {
    w.out().push_back('"');
    w.out() += amount.to_string();
    w.out().push_back('"');
  }
};

}  // namespace kestro::api::json
