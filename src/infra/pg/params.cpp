/*
 * Encodes statement parameters in PostgreSQL's binary format into one shared byte buffer. Each
 * add_* method brackets its bytes between begin, which records the type OID and start offset, and
 * end, which records the length, so types_, offsets_ and lengths_ stay parallel and index i
 * describes parameter i. A NULL stores offset -1 and length 0 and adds no bytes. Array adders
 * write the binary array header through put_array or put_nullable_array and pass them a writer for
 * one element.
 */
#include "infra/pg/params.hpp"

#include <bit>
#include <cassert>
#include <limits>

namespace kestro::infra::pg {
namespace params_local {
namespace {

// Microseconds between the Unix epoch and PostgreSQL's, 2000-01-01T00:00:00Z.
constexpr std::int64_t kPgEpochOffsetUs = 946'684'800LL * 1'000'000LL;

// Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

// High half first, so all eight bytes come out big-endian.
void put_be64(std::string& out, std::uint64_t v) {
  put_be32(out, static_cast<std::uint32_t>(v >> 32));
  put_be32(out, static_cast<std::uint32_t>(v));
}

template <typename Item, typename Put>
void put_array(std::string& out, Oid element, std::span<const Item> items, Put put_item) {
  // Binary array: dimensions, has-null flag, element type, then per dimension its size and
  // lower bound, then each element as length and bytes. An empty array has no dimension.
  put_be32(out, items.empty() ? 0 : 1);
  // The has-null flag is always 0 here, since these items cannot be NULL.
  put_be32(out, 0);
  put_be32(out, element);
  if (!items.empty()) {
    // The single dimension's size: a 3-item array writes 1, 0, element OID, 3, 1, then its three
    // elements.
    put_be32(out, static_cast<std::uint32_t>(items.size()));
    // Lower bound 1, so the elements are indexed from 1 in SQL.
    put_be32(out, 1);
  }
  for (const auto& item : items) put_item(out, item);
}

// The same with a NULL wherever an element is empty; `put_value` writes a present one's length
// and bytes.
template <typename T, typename Put>
void put_nullable_array(std::string& out, Oid element, std::span<const std::optional<T>> items,
                        Put put_value) {
  // The has-null flag goes out before any element, so the items are scanned once beforehand.
  bool has_null = false;
  for (const auto& item : items) has_null = has_null || !item;
  put_be32(out, items.empty() ? 0 : 1);
  put_be32(out, has_null ? 1 : 0);
  put_be32(out, element);
  if (!items.empty()) {
    put_be32(out, static_cast<std::uint32_t>(items.size()));
    put_be32(out, 1);
  }
  for (const auto& item : items) {
    if (item) {
      put_value(out, *item);
    } else {
      put_be32(out, 0xFFFFFFFFu);  // length -1: NULL
    }
  }
}

}  // namespace
}  // namespace params_local

// The assert keeps the start offset within int, the width offsets_ holds; it is checked only in
// builds where assert is enabled.
void Params::begin(Oid type) {
  types_.push_back(type);
  assert(data_.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
  offsets_.push_back(static_cast<int>(data_.size()));
}

void Params::end() {
  // The length is the bytes appended since the matching begin, so no other parameter may start
  // between the two calls.
  lengths_.push_back(static_cast<int>(data_.size()) - offsets_.back());
}

void Params::add_null(Oid type) {
  types_.push_back(type);
  // Offset -1 is how offset() reports NULL; data_ stays unchanged.
  offsets_.push_back(-1);
  lengths_.push_back(0);
}

void Params::add_binary(Oid type, std::string_view bytes) {
  begin(type);
  data_.append(bytes);
  end();
}

void Params::add_bool(bool v) {
  begin(oid::kBool);
  // One byte: 1 for true, 0 for false.
  data_.push_back(v ? 1 : 0);
  end();
}

void Params::add_int2(std::int16_t v) {
  begin(oid::kInt2);
  // The cast to unsigned keeps the shifts defined for negatives: -2 becomes 0xFFFE and is written
  // FF FE.
  const auto u = static_cast<std::uint16_t>(v);
  data_.push_back(static_cast<char>(u >> 8));
  data_.push_back(static_cast<char>(u));
  end();
}

void Params::add_int4(std::int32_t v) {
  begin(oid::kInt4);
  params_local::put_be32(data_, static_cast<std::uint32_t>(v));
  end();
}

void Params::add_int8(std::int64_t v) {
  begin(oid::kInt8);
  params_local::put_be64(data_, static_cast<std::uint64_t>(v));
  end();
}

void Params::add_float4(float v) {
  begin(oid::kFloat4);
  // bit_cast keeps the float's bit pattern unchanged, then it is written big-endian like an
  // integer.
  params_local::put_be32(data_, std::bit_cast<std::uint32_t>(v));
  end();
}

void Params::add_float8(double v) {
  begin(oid::kFloat8);
  params_local::put_be64(data_, std::bit_cast<std::uint64_t>(v));
  end();
}

void Params::add_timestamptz(Timestamp v) {
  begin(oid::kTimestamptz);
  // The count is taken as microseconds and shifted to PostgreSQL's epoch: 2000-01-01T00:00:00Z
  // encodes as 0, one second earlier as -1000000 in two's complement.
  params_local::put_be64(data_, static_cast<std::uint64_t>(v.time_since_epoch().count() -
                                                           params_local::kPgEpochOffsetUs));
  end();
}

void Params::add_bytea(std::span<const std::uint8_t> bytes) {
  begin(oid::kBytea);
  // The bytes go in as they are; binary bytea needs no escaping.
  data_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  end();
}

void Params::add_text_array(std::span<const std::string> items) {
  begin(oid::kTextArray);
  // Each element is its 32-bit length followed by its bytes.
  params_local::put_array(data_, oid::kText, items, [](std::string& out, const std::string& s) {
    params_local::put_be32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
  });
  end();
}

void Params::add_text_array(std::span<const std::string_view> items) {
  begin(oid::kTextArray);
  params_local::put_array(data_, oid::kText, items, [](std::string& out, std::string_view s) {
    params_local::put_be32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
  });
  end();
}

void Params::add_int8_array(std::span<const std::int64_t> items) {
  begin(oid::kInt8Array);
  params_local::put_array(data_, oid::kInt8, items, [](std::string& out, std::int64_t v) {
    // Every int8 element has the fixed length 8.
    params_local::put_be32(out, 8);
    params_local::put_be64(out, static_cast<std::uint64_t>(v));
  });
  end();
}

void Params::add_int4_array(std::span<const std::int32_t> items) {
  begin(oid::kInt4Array);
  params_local::put_array(data_, oid::kInt4, items, [](std::string& out, std::int32_t v) {
    // Every int4 element has the fixed length 4.
    params_local::put_be32(out, 4);
    params_local::put_be32(out, static_cast<std::uint32_t>(v));
  });
  end();
}

void Params::add_text_array(std::span<const std::optional<std::string>> items) {
  begin(oid::kTextArray);
  // Empty optionals become NULL elements of length -1, and the header's has-null flag is set.
  params_local::put_nullable_array(data_, oid::kText, items,
                                   [](std::string& out, const std::string& v) {
                                     params_local::put_be32(out,
                                                            static_cast<std::uint32_t>(v.size()));
                                     out.append(v);
                                   });
  end();
}

void Params::add_int4_array(std::span<const std::optional<std::int32_t>> items) {
  begin(oid::kInt4Array);
  params_local::put_nullable_array(data_, oid::kInt4, items, [](std::string& out, std::int32_t v) {
    params_local::put_be32(out, 4);
    params_local::put_be32(out, static_cast<std::uint32_t>(v));
  });
  end();
}

void Params::add_int8_array(std::span<const std::optional<std::int64_t>> items) {
  begin(oid::kInt8Array);
  params_local::put_nullable_array(data_, oid::kInt8, items, [](std::string& out, std::int64_t v) {
    params_local::put_be32(out, 8);
    params_local::put_be64(out, static_cast<std::uint64_t>(v));
  });
  end();
}

void Params::add_bool_array(std::span<const std::optional<bool>> items) {
  begin(oid::kBoolArray);
  // A present bool element has length 1 and a single 0 or 1 byte.
  params_local::put_nullable_array(data_, oid::kBool, items, [](std::string& out, bool v) {
    params_local::put_be32(out, 1);
    out.push_back(v ? 1 : 0);
  });
  end();
}

void Params::add_timestamptz_array(std::span<const std::optional<Timestamp>> items) {
  begin(oid::kTimestamptzArray);
  params_local::put_nullable_array(data_, oid::kTimestamptz, items, [](std::string& out,
                                                                       Timestamp v) {
    params_local::put_be32(out, 8);
    // Same epoch shift as add_timestamptz, one element at a time.
    params_local::put_be64(out, static_cast<std::uint64_t>(v.time_since_epoch().count() -
                                                           params_local::kPgEpochOffsetUs));
  });
  end();
}

}  // namespace kestro::infra::pg
