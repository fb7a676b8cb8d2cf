#pragma once

// How a C++ value becomes JSON and back. Every request and response body is a plain struct
// described ONCE by a member table; the strict reader and the compact writer both walk it.
//
//   struct FeedbackRequestDto {
//     std::string request_id;
//     FeedbackScore score = FeedbackScore::ThumbsUp;
//     std::optional<std::string> comment;
//   };
//   constexpr auto describe(json::Tag<FeedbackRequestDto>) {
//     using T = FeedbackRequestDto;
//     return json::closed_object(json::member("request_id", &T::request_id),
//                                json::member("score", &T::score),
//                                json::member("comment", &T::comment));
//   }
//
// `describe` sits beside the struct (found by argument-dependent lookup). The table order is
// the order members are written in.
//
// Reading (request bodies). The kind of a member follows from its field type and its builder:
//   member(name, &T::f)        f is X                 required: absent or null fails
//   member(name, &T::f)        f is std::optional<X>  optional: absent and null give nullopt
//   defaulted(name, &T::f)     f is X                 absent keeps the field's initializer;
//                                                     null fails
//   member(name, &T::f)        f is Clearable<X>      absent: unchanged, null: clear, value: set
// A member that occurs twice fails; an unknown member fails in a closed_object and is skipped in
// an open_object; the body must be an object. A table wrapped in or_array(...) also reads a JSON
// array of exactly as many values as the table has members, in table order; each element reads
// as its member would when present in the object, so a null element is a null member.
//
// Writing (response bodies):
//   member(name, &T::f)               always written; a std::optional without value as null
//   omitted_when_absent(name, &T::f)  a std::optional without value is left out
//
// Value forms (both directions unless noted): std::string (write also std::string_view), bool,
// every integer type (read: no fraction, no exponent, no sign where none is allowed, in range),
// double (any JSON number; written shortest, non-finite as null), float (written as the shortest
// text of the float), std::vector<X>, std::optional<X>, std::chrono::sys_time<D> (RFC 3339; read
// with any offset, written UTC with "Z"), word sets with `kWords` (domain::WordEnum: exact words),
// described structs, choices (`choice(...)`, forms tried in order), and, with
// "api/json/domain_values.hpp", typed identifiers and UsdAmount (write only); with
// "api/json/any_value.hpp", boost::json::value ("any") and JsonMap (a free-form object whose
// later duplicate wins); those two are written with keys in ascending byte order at every depth.
// Clearable<X> and, with "api/json/secret.hpp", app::SecretBytes are read only.
//
// Entry points (body.hpp): read_json_body<T> / decode<T> to read, json_response / to_json to
// write, and the four list envelopes CursorPage, CursorList, DataList and ItemsPage.
//
// A type of our own gets a form by specialising Codec<T> with `read` and `write` like the ones
// below.

#include <array>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/json/document.hpp"
#include "api/json/timestamp.hpp"
#include "common/json_text.hpp"

namespace kestro::api::json {

template <typename T>
struct Tag {};

// A member that a PATCH body can leave alone, clear (null) or set.
template <typename T>
class Clearable {
 public:
  Clearable() = default;
  static Clearable clear() {
    Clearable c;
    c.cleared_ = true;
    return c;
  }
  static Clearable set(T value) {
    Clearable c;
    c.value_ = std::move(value);
    return c;
  }
  bool is_unchanged() const { return !cleared_ && !value_; }
  bool is_clear() const { return cleared_; }
  bool is_set() const { return value_.has_value(); }
  const T& value() const { return *value_; }

  friend bool operator==(const Clearable&, const Clearable&) = default;

 private:
  bool cleared_ = false;
  std::optional<T> value_;
};

enum class Presence : std::uint8_t { Plain, Defaulted, OmittedWhenAbsent };

template <typename Owner, typename Field>
struct Member {
  using owner_type = Owner;
  using field_type = Field;
  std::string_view name;
  Field Owner::*ptr;
  Presence presence;
};

template <typename Owner, typename Field>
constexpr Member<Owner, Field> member(std::string_view name, Field Owner::*ptr) {
  return {name, ptr, Presence::Plain};
}
template <typename Owner, typename Field>
constexpr Member<Owner, Field> defaulted(std::string_view name, Field Owner::*ptr) {
  return {name, ptr, Presence::Defaulted};
}
template <typename Owner, typename Field>
constexpr Member<Owner, Field> omitted_when_absent(std::string_view name, Field Owner::*ptr) {
  return {name, ptr, Presence::OmittedWhenAbsent};
}

template <bool Closed, typename... Members>
struct ObjectSchema {
  static constexpr bool kClosed = Closed;
  std::tuple<Members...> members;
  bool accepts_array = false;
};

template <typename... Members>
constexpr ObjectSchema<false, Members...> open_object(Members... members) {
  return {{members...}};
}
template <typename... Members>
constexpr ObjectSchema<true, Members...> closed_object(Members... members) {
  return {{members...}};
}

// The object, or an array of its member values in table order (request bodies only).
template <bool Closed, typename... Members>
constexpr ObjectSchema<Closed, Members...> or_array(ObjectSchema<Closed, Members...> schema) {
  schema.accepts_array = true;
  return schema;
}

// A value of several JSON forms held in one std::variant member; forms are tried in the
// variant's order and the first that reads wins. `name` appears in the logged failure.
template <typename Owner, typename Variant>
struct ChoiceSchema {
  std::string_view name;
  Variant Owner::*ptr;
};

template <typename Owner, typename Variant>
constexpr ChoiceSchema<Owner, Variant> choice(std::string_view name, Variant Owner::*ptr) {
  return {name, ptr};
}

template <typename T>
concept Described = requires {
  describe(Tag<T>{});
};

template <Described T>
inline constexpr auto kSchema = describe(Tag<T>{});

// First failure of a read, for the log only: clients never see it.
class ReadContext {
 public:
  bool fail(std::string detail) {
    if (error_.empty()) error_ = std::move(detail);
    return false;
  }
  const std::string& error() const { return error_; }
  void reset() { error_.clear(); }

 private:
  std::string error_;
};

// The output buffer of one body, with the first failure that makes it unsendable.
class Writer {
 public:
  Writer() { out_.reserve(128); }
  std::string& out() { return out_; }
  std::string take() { return std::move(out_); }
  void fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
  }
  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string out_;
  std::optional<std::string> error_;
};

template <typename T, typename Enable = void>
struct Codec;

// Word sets (domain::WordEnum and the request-only sets): exact bytes, no folding.
template <typename T>
concept WordSet = requires {
  typename T::Value;
  { T::kWords.size() } -> std::convertible_to<std::size_t>;
};

// A value to read into; word sets have no default, so they start at their first word.
template <typename T>
T placeholder() {
  if constexpr (std::is_default_constructible_v<T>) {
    return T{};
  } else {
    static_assert(WordSet<T>, "a field type needs a default or to be a word set");
    return T(static_cast<typename T::Value>(0));
  }
}

template <typename T>
bool read_value(ReadContext& ctx, ValueRef v, T& out) {
  return Codec<T>::read(ctx, v, out);
}
template <typename T>
void write_value(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <>
struct Codec<std::string> {
  static bool read(ReadContext& ctx, ValueRef v, std::string& out) {
    if (v.kind() != Kind::String) return ctx.fail("invalid type: expected a string");
    out.assign(v.as_string());
    return true;
  }
  static void write(Writer& w, const std::string& v) { common::append_json_string(w.out(), v); }
};

template <>
struct Codec<std::string_view> {
  static void write(Writer& w, std::string_view v) { common::append_json_string(w.out(), v); }
};

template <>
struct Codec<bool> {
  static bool read(ReadContext& ctx, ValueRef v, bool& out) {
    if (v.kind() != Kind::Bool) return ctx.fail("invalid type: expected a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool v) { w.out() += v ? "true" : "false"; }
};

template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool read(ReadContext& ctx, ValueRef v, I& out) {
    using L = std::numeric_limits<I>;
    if (v.kind() == Kind::Int) {
      const std::int64_t x = v.as_int();
      if constexpr (std::is_unsigned_v<I>) {
        if (v.has_minus_sign() || x < 0 || static_cast<std::uint64_t>(x) > L::max()) {
          return ctx.fail("integer out of range");
        }
      } else {
        if (x < static_cast<std::int64_t>(L::min()) || x > static_cast<std::int64_t>(L::max())) {
          return ctx.fail("integer out of range");
        }
      }
      out = static_cast<I>(x);
      return true;
    }
    if (v.kind() == Kind::Uint) {
      if (v.as_uint() > static_cast<std::uint64_t>(L::max())) {
        return ctx.fail("integer out of range");
      }
      out = static_cast<I>(v.as_uint());
      return true;
    }
    return ctx.fail("invalid type: expected an integer");
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      common::append_json_int(w.out(), v);
    } else {
      common::append_json_uint(w.out(), v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(ReadContext& ctx, ValueRef v, double& out) {
    const Kind k = v.kind();
    if (k != Kind::Int && k != Kind::Uint && k != Kind::Double) {
      return ctx.fail("invalid type: expected a number");
    }
    out = v.as_number();
    return true;
  }
  static void write(Writer& w, double v) { common::append_json_double(w.out(), v); }
};

template <>
struct Codec<float> {
  static bool read(ReadContext& ctx, ValueRef v, float& out) {
    double d = 0;
    if (!Codec<double>::read(ctx, v, d)) return false;
    out = static_cast<float>(d);
    return true;
  }
  static void write(Writer& w, float v) { common::append_json_float(w.out(), v); }
};

template <typename X>
struct Codec<std::vector<X>> {
  static bool read(ReadContext& ctx, ValueRef v, std::vector<X>& out) {
    if (v.kind() != Kind::Array) return ctx.fail("invalid type: expected an array");
    out.clear();
    out.reserve(v.size());
    return v.for_each_element(
        [&](ValueRef e) { return read_value(ctx, e, out.emplace_back(placeholder<X>())); });
  }
  static void write(Writer& w, const std::vector<X>& v) {
    w.out().push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) w.out().push_back(',');
      write_value(w, static_cast<const X&>(v[i]));
    }
    w.out().push_back(']');
  }
};

template <typename X>
struct Codec<std::optional<X>> {
  static bool read(ReadContext& ctx, ValueRef v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read_value(ctx, v, out.emplace(placeholder<X>()));
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      write_value(w, *v);
    } else {
      w.out() += "null";
    }
  }
};

template <typename X>
struct Codec<Clearable<X>> {
  static bool read(ReadContext& ctx, ValueRef v, Clearable<X>& out) {
    if (v.is_null()) {
      out = Clearable<X>::clear();
      return true;
    }
    X value = placeholder<X>();
    if (!read_value(ctx, v, value)) return false;
    out = Clearable<X>::set(std::move(value));
    return true;
  }
};

template <typename Duration>
struct Codec<std::chrono::sys_time<Duration>> {
  using Time = std::chrono::sys_time<Duration>;
  static bool read(ReadContext& ctx, ValueRef v, Time& out) {
    if (v.kind() != Kind::String) return ctx.fail("invalid type: expected an RFC 3339 timestamp");
    auto instant = parse_rfc3339(v.as_string());
    if (!instant) return ctx.fail("invalid RFC 3339 timestamp");
    auto t = from_utc_instant<Duration>(*instant);
    if (!t) return ctx.fail("timestamp out of range");
    out = *t;
    return true;
  }
  static void write(Writer& w, const Time& v) {
    w.out().push_back('"');
    if (!append_rfc3339(w.out(), to_utc_instant(v))) {
      w.fail("timestamp year outside 0..=9999 cannot be written as RFC 3339");
    }
    w.out().push_back('"');
  }
};

template <WordSet T>
struct Codec<T> {
  static bool read(ReadContext& ctx, ValueRef v, T& out) {
    if (v.kind() != Kind::String) return ctx.fail("invalid type: expected a string");
    const std::string_view text = v.as_string();
    for (std::size_t i = 0; i < T::kWords.size(); ++i) {
      if (T::kWords[i] == text) {
        out = T(static_cast<typename T::Value>(i));
        return true;
      }
    }
    return ctx.fail("unknown variant `" + std::string(text) + "`");
  }
  static void write(Writer& w, const T& v) {
    common::append_json_string(w.out(), T::kWords[static_cast<std::size_t>(v.code())]);
  }
};

namespace detail {

template <typename F>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <typename F>
struct IsClearable : std::false_type {};
template <typename X>
struct IsClearable<Clearable<X>> : std::true_type {};

// A field that may go unmentioned without failing the read.
template <typename F>
inline constexpr bool kMayBeAbsent = IsOptional<F>::value || IsClearable<F>::value;

template <typename M, typename T>
bool read_member(ReadContext& ctx, const M& m, ValueRef v, T& out) {
  using F = typename M::field_type;
  if constexpr (!kMayBeAbsent<F>) {
    if (v.is_null()) return ctx.fail("invalid type: null, for field `" + std::string(m.name) + "`");
  }
  if (read_value(ctx, v, out.*(m.ptr))) return true;
  return ctx.fail("invalid value for field `" + std::string(m.name) + "`");
}

template <typename M>
bool may_be_absent(const M& m) {
  return kMayBeAbsent<typename M::field_type> || m.presence == Presence::Defaulted;
}

// Element i is member i, read as if it were present in the object.
template <typename Schema, typename T, std::size_t... I>
bool read_array_form(ReadContext& ctx, const Schema& schema, ValueRef v, T& out,
                     std::index_sequence<I...>) {
  constexpr std::size_t N = sizeof...(I);
  if (v.size() != N) {
    return ctx.fail("invalid length " + std::to_string(v.size()) + ", expected an array of " +
                    std::to_string(N) + " elements");
  }
  std::size_t position = 0;
  return v.for_each_element([&]([[maybe_unused]] ValueRef element) {
    [[maybe_unused]] const std::size_t idx = position++;
    bool member_ok = true;
    [[maybe_unused]] const bool matched =
        ((idx == I ? (member_ok = read_member(ctx, std::get<I>(schema.members), element, out), true)
                   : false) ||
         ...);
    return member_ok;
  });
}

template <typename Schema, typename T, std::size_t... I>
bool read_object(ReadContext& ctx, const Schema& schema, ValueRef v, T& out,
                 std::index_sequence<I...> seq) {
  constexpr std::size_t N = sizeof...(I);
  if (schema.accepts_array && v.kind() == Kind::Array) {
    return read_array_form(ctx, schema, v, out, seq);
  }
  if (v.kind() != Kind::Object) return ctx.fail("invalid type: expected an object");
  const std::array<std::string_view, N> names{std::get<I>(schema.members).name...};
  std::array<bool, N> seen{};
  const bool ok = v.for_each_member([&](std::string_view key, [[maybe_unused]] ValueRef value) {
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == N) {
      if constexpr (Schema::kClosed) {
        return ctx.fail("unknown field `" + std::string(key) + "`");
      } else {
        return true;
      }
    }
    if (seen[idx]) return ctx.fail("duplicate field `" + std::string(key) + "`");
    seen[idx] = true;
    bool member_ok = true;
    [[maybe_unused]] const bool matched =
        ((idx == I ? (member_ok = read_member(ctx, std::get<I>(schema.members), value, out), true)
                   : false) ||
         ...);
    return member_ok;
  });
  if (!ok) return false;
  const std::array<bool, N> optional{may_be_absent(std::get<I>(schema.members))...};
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !optional[i]) return ctx.fail("missing field `" + std::string(names[i]) + "`");
  }
  return true;
}

template <typename M, typename T>
void write_member(Writer& w, const M& m, const T& value, bool& first) {
  using F = typename M::field_type;
  const F& field = value.*(m.ptr);
  if constexpr (IsOptional<F>::value) {
    if (m.presence == Presence::OmittedWhenAbsent && !field) return;
  }
  if (!first) w.out().push_back(',');
  first = false;
  common::append_json_string(w.out(), m.name);
  w.out().push_back(':');
  write_value(w, field);
}

template <typename Variant, std::size_t I = 0>
bool read_choice(ValueRef v, Variant& out) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return false;
  } else {
    ReadContext attempt;
    auto form = placeholder<std::variant_alternative_t<I, Variant>>();
    if (read_value(attempt, v, form)) {
      out = std::move(form);
      return true;
    }
    return read_choice<Variant, I + 1>(v, out);
  }
}

template <bool Closed, typename... Ms, typename T>
bool read_described(ReadContext& ctx, const ObjectSchema<Closed, Ms...>& schema, ValueRef v,
                    T& out) {
  return read_object(ctx, schema, v, out, std::index_sequence_for<Ms...>{});
}
template <typename Owner, typename Variant, typename T>
bool read_described(ReadContext& ctx, const ChoiceSchema<Owner, Variant>& schema, ValueRef v,
                    T& out) {
  if (read_choice(v, out.*(schema.ptr))) return true;
  return ctx.fail("data did not match any variant of untagged enum " + std::string(schema.name));
}

template <bool Closed, typename... Ms, typename T>
void write_described(Writer& w, const ObjectSchema<Closed, Ms...>& schema, const T& value) {
  w.out().push_back('{');
  bool first = true;
  std::apply([&](const auto&... m) { (write_member(w, m, value, first), ...); }, schema.members);
  w.out().push_back('}');
}
template <typename Owner, typename Variant, typename T>
void write_described(Writer& w, const ChoiceSchema<Owner, Variant>& schema, const T& value) {
  std::visit([&](const auto& form) { write_value(w, form); }, value.*(schema.ptr));
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  static bool read(ReadContext& ctx, ValueRef v, T& out) {
    return detail::read_described(ctx, kSchema<T>, v, out);
  }
  static void write(Writer& w, const T& v) { detail::write_described(w, kSchema<T>, v); }
};

}  // namespace kestro::api::json
