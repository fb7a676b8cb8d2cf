#pragma once

// JSON values carried through as they are: members typed "any" (settings, configurations,
// payloads) and free-form objects such as chat metadata. Written with the members of every
// object in ascending byte order of their keys, at every depth, whatever order they came in.

#include <functional>
#include <map>
#include <string>

#include <boost/json/value.hpp>

#include "api/json/codec.hpp"

namespace kestro::api::json {

// A free-form object: any member names, a repeated name keeps its later value.
using JsonMap = std::map<std::string, boost::json::value, std::less<>>;

// The tree of `v`, a repeated member name keeping its later value.
boost::json::value to_boost_value(ValueRef v);

// Appends `v` compactly, object keys sorted byte-wise at every depth, numbers in shortest form.
void append_sorted_json(std::string& out, const boost::json::value& v);

template <>
struct Codec<boost::json::value> {
  static bool read(ReadContext&, ValueRef v, boost::json::value& out) {
    out = to_boost_value(v);
    return true;
  }
  static void write(Writer& w, const boost::json::value& v) { append_sorted_json(w.out(), v); }
};

template <>
struct Codec<JsonMap> {
  static bool read(ReadContext& ctx, ValueRef v, JsonMap& out);
  static void write(Writer& w, const JsonMap& v);
};

}  // namespace kestro::api::json
