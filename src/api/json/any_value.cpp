/*
 * Turns parsed JSON trees into boost::json values and writes those values back as compact text,
 * with object keys in byte order at every depth. Reading is recursive: to_boost_value copies each
 * node, and the JsonMap codec stores each top-level member's copied tree under its key. Writing
 * goes through append_sorted_json, which the JsonMap writer also calls for each member value. Key
 * order at the top level comes from the std::map itself.
 */
#include "api/json/any_value.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "common/json_text.hpp"

namespace kestro::api::json {

// Recursive copy, one call per node. v.size() is the element or member count and is only used to
// reserve. insert_or_assign makes a repeated member name keep its later value: {"a":1,"a":2}
// becomes {"a":2}.
boost::json::value to_boost_value(ValueRef v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int();
    case Kind::Uint: return v.as_uint();
    case Kind::Double: return v.as_number();
    case Kind::String: return boost::json::string(v.as_string());
    case Kind::Array: {
      boost::json::array a;
      a.reserve(v.size());
      v.for_each_element([&](ValueRef e) {
        a.push_back(to_boost_value(e));
        return true;
      });
      return a;
    }
    case Kind::Object: {
      boost::json::object o;
      o.reserve(v.size());
      v.for_each_member([&](std::string_view key, ValueRef e) {
        o.insert_or_assign(key, to_boost_value(e));
        return true;
      });
      return o;
    }
  }
  // Every Kind case above returns, so reaching here means an out-of-range Kind, which is undefined
  // behaviour.
  std::unreachable();
}

void append_sorted_json(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: common::append_json_int(out, v.get_int64()); return;
    case boost::json::kind::uint64: common::append_json_uint(out, v.get_uint64()); return;
    case boost::json::kind::double_: common::append_json_double(out, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      common::append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_sorted_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      // The members are sorted through pointers, so no key or value is copied. For example,
      // {"b":1,"a":{"d":0,"c":0}} is written as {"a":{"c":0,"d":0},"b":1}.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      // std::string_view compares as unsigned bytes, which is the order the API promises.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        common::append_json_string(out, std::string_view(kv->key().data(), kv->key().size()));
        out.push_back(':');
        append_sorted_json(out, kv->value());
      }
      out.push_back('}');
      return;
    }
  }
}

bool Codec<JsonMap>::read(ReadContext& ctx, ValueRef v, JsonMap& out) {
  if (v.kind() != Kind::Object) return ctx.fail("invalid type: expected an object");
  // Cleared first so a reused map ends up holding only this object's members.
  out.clear();
  v.for_each_member([&](std::string_view key, ValueRef e) {
    out.insert_or_assign(std::string(key), to_boost_value(e));
    return true;
  });
  return true;
}

// The map iterates keys in std::string order, which compares char as unsigned bytes. That matches
// the order append_sorted_json uses for nested objects, so this loop needs no sort of its own.
void Codec<JsonMap>::write(Writer& w, const JsonMap& v) {
  std::string& out = w.out();
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out.push_back(',');
    first = false;
    common::append_json_string(out, key);
    out.push_back(':');
    append_sorted_json(out, value);
  }
  out.push_back('}');
}

}  // namespace kestro::api::json
