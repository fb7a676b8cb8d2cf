#pragma once

// Statement parameters, encoded at the call site in PostgreSQL's binary format with their type
// OIDs declared. Declared types let the server plan "COALESCE($3, column)" and "$1 IS NULL"
// without guessing, and binary values need no escaping or text formatting.
//
// Supported C++ types: strings (TEXT), bool, 16/32/64-bit integers (unsigned ones up to 32 bits
// widen to INT8), float/double, Timestamp (TIMESTAMPTZ), Bytes (BYTEA), vectors of strings
// (TEXT[]), of int32 (INT4[]) and of int64 (INT8[]), any type with `view()` returning text
// (the typed identifiers), and std::optional of each (NULL of that type when empty). Column
// arrays for `unnest` may hold NULLs: vectors of optional strings, int32, int64, bool and
// Timestamp. Anything
// else fails to compile; cast it in SQL from one of these (`$1::numeric`, `$2::jsonb`,
// `$3::inet`).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "infra/pg/types.hpp"

namespace kestro::infra::pg {

class Params {
 public:
  Params() = default;

  void add_null(Oid type);
  // A value already in the binary form of `type`.
  void add_binary(Oid type, std::string_view bytes);
  void add_text(std::string_view text) { add_binary(oid::kText, text); }
  void add_bool(bool v);
  void add_int2(std::int16_t v);
  void add_int4(std::int32_t v);
  void add_int8(std::int64_t v);
  void add_float4(float v);
  void add_float8(double v);
  void add_timestamptz(Timestamp v);
  void add_bytea(std::span<const std::uint8_t> bytes);
  void add_text_array(std::span<const std::string> items);
  void add_text_array(std::span<const std::string_view> items);
  void add_int4_array(std::span<const std::int32_t> items);
  void add_int8_array(std::span<const std::int64_t> items);
  // Arrays whose elements may be NULL (empty optionals).
  void add_text_array(std::span<const std::optional<std::string>> items);
  void add_int4_array(std::span<const std::optional<std::int32_t>> items);
  void add_int8_array(std::span<const std::optional<std::int64_t>> items);
  void add_bool_array(std::span<const std::optional<bool>> items);
  void add_timestamptz_array(std::span<const std::optional<Timestamp>> items);

  int size() const { return static_cast<int>(types_.size()); }
  const std::vector<Oid>& types() const { return types_; }
  // Offset into data() of parameter i, or -1 for NULL.
  int offset(int i) const { return offsets_[i]; }
  int length(int i) const { return lengths_[i]; }
  const char* data() const { return data_.data(); }

 private:
  void begin(Oid type);
  void end();

  std::vector<Oid> types_;
  std::vector<int> offsets_;
  std::vector<int> lengths_;
  std::string data_;
};

// How one C++ type binds: its declared OID and its encoder. Specialise for a new type.
template <typename T>
struct ParamEncoder;

template <typename T>
concept TextLike = requires(const T& v) {
  { v.view() } -> std::convertible_to<std::string_view>;
};

template <>
struct ParamEncoder<std::string> {
  static constexpr Oid kOid = oid::kText;
  static void add(Params& p, const std::string& v) { p.add_text(v); }
};
template <>
struct ParamEncoder<std::string_view> {
  static constexpr Oid kOid = oid::kText;
  static void add(Params& p, std::string_view v) { p.add_text(v); }
};
template <>
struct ParamEncoder<const char*> {
  static constexpr Oid kOid = oid::kText;
  static void add(Params& p, const char* v) { p.add_text(v); }
};
template <>
struct ParamEncoder<char*> : ParamEncoder<const char*> {};
template <TextLike T>
struct ParamEncoder<T> {
  static constexpr Oid kOid = oid::kText;
  static void add(Params& p, const T& v) { p.add_text(std::string_view(v.view())); }
};
template <>
struct ParamEncoder<bool> {
  static constexpr Oid kOid = oid::kBool;
  static void add(Params& p, bool v) { p.add_bool(v); }
};
template <>
struct ParamEncoder<std::int16_t> {
  static constexpr Oid kOid = oid::kInt2;
  static void add(Params& p, std::int16_t v) { p.add_int2(v); }
};
template <>
struct ParamEncoder<std::int32_t> {
  static constexpr Oid kOid = oid::kInt4;
  static void add(Params& p, std::int32_t v) { p.add_int4(v); }
};
template <>
struct ParamEncoder<long> {
  static_assert(sizeof(long) == 8);
  static constexpr Oid kOid = oid::kInt8;
  static void add(Params& p, long v) { p.add_int8(v); }
};
template <>
struct ParamEncoder<long long> {
  static constexpr Oid kOid = oid::kInt8;
  static void add(Params& p, long long v) { p.add_int8(v); }
};
template <>
struct ParamEncoder<std::uint16_t> {
  static constexpr Oid kOid = oid::kInt4;
  static void add(Params& p, std::uint16_t v) { p.add_int4(v); }
};
template <>
struct ParamEncoder<std::uint32_t> {
  static constexpr Oid kOid = oid::kInt8;
  static void add(Params& p, std::uint32_t v) { p.add_int8(v); }
};
template <>
struct ParamEncoder<float> {
  static constexpr Oid kOid = oid::kFloat4;
  static void add(Params& p, float v) { p.add_float4(v); }
};
template <>
struct ParamEncoder<double> {
  static constexpr Oid kOid = oid::kFloat8;
  static void add(Params& p, double v) { p.add_float8(v); }
};
template <typename Duration>
struct ParamEncoder<std::chrono::sys_time<Duration>> {
  static constexpr Oid kOid = oid::kTimestamptz;
  static void add(Params& p, std::chrono::sys_time<Duration> v) {
    p.add_timestamptz(std::chrono::floor<std::chrono::microseconds>(v));
  }
};
template <>
struct ParamEncoder<Bytes> {
  static constexpr Oid kOid = oid::kBytea;
  static void add(Params& p, const Bytes& v) { p.add_bytea(v); }
};
template <>
struct ParamEncoder<std::span<const std::uint8_t>> {
  static constexpr Oid kOid = oid::kBytea;
  static void add(Params& p, std::span<const std::uint8_t> v) { p.add_bytea(v); }
};
template <>
struct ParamEncoder<std::vector<std::string>> {
  static constexpr Oid kOid = oid::kTextArray;
  static void add(Params& p, const std::vector<std::string>& v) { p.add_text_array(v); }
};
template <>
struct ParamEncoder<std::vector<std::string_view>> {
  static constexpr Oid kOid = oid::kTextArray;
  static void add(Params& p, const std::vector<std::string_view>& v) { p.add_text_array(v); }
};
template <>
struct ParamEncoder<std::vector<std::int32_t>> {
  static constexpr Oid kOid = oid::kInt4Array;
  static void add(Params& p, const std::vector<std::int32_t>& v) { p.add_int4_array(v); }
};
template <>
struct ParamEncoder<std::vector<std::int64_t>> {
  static constexpr Oid kOid = oid::kInt8Array;
  static void add(Params& p, const std::vector<std::int64_t>& v) { p.add_int8_array(v); }
};
template <>
struct ParamEncoder<std::vector<std::optional<std::string>>> {
  static constexpr Oid kOid = oid::kTextArray;
  static void add(Params& p, const std::vector<std::optional<std::string>>& v) {
    p.add_text_array(v);
  }
};
template <>
struct ParamEncoder<std::vector<std::optional<std::int32_t>>> {
  static constexpr Oid kOid = oid::kInt4Array;
  static void add(Params& p, const std::vector<std::optional<std::int32_t>>& v) {
    p.add_int4_array(v);
  }
};
template <>
struct ParamEncoder<std::vector<std::optional<std::int64_t>>> {
  static constexpr Oid kOid = oid::kInt8Array;
  static void add(Params& p, const std::vector<std::optional<std::int64_t>>& v) {
    p.add_int8_array(v);
  }
};
template <>
struct ParamEncoder<std::vector<std::optional<bool>>> {
  static constexpr Oid kOid = oid::kBoolArray;
  static void add(Params& p, const std::vector<std::optional<bool>>& v) { p.add_bool_array(v); }
};
template <>
struct ParamEncoder<std::vector<std::optional<Timestamp>>> {
  static constexpr Oid kOid = oid::kTimestamptzArray;
  static void add(Params& p, const std::vector<std::optional<Timestamp>>& v) {
    p.add_timestamptz_array(v);
  }
};
template <typename T>
struct ParamEncoder<std::optional<T>> {
  static constexpr Oid kOid = ParamEncoder<T>::kOid;
  static void add(Params& p, const std::optional<T>& v) {
    if (v) {
      ParamEncoder<T>::add(p, *v);
    } else {
      p.add_null(kOid);
    }
  }
};

// Encodes `values` in order as $1, $2, ...
template <typename... Ts>
Params make_params(const Ts&... values) {
  Params p;
  (ParamEncoder<std::decay_t<Ts>>::add(p, values), ...);
  return p;
}

}  // namespace kestro::infra::pg
