#pragma once

// An RFC 3339 timestamp that keeps the offset it was written with. Only the API-key creation
// needs it: its answer and its audit entry echo the expiry in the client's own offset, while
// every stored and later read value is UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/json/codec.hpp"
#include "domain/time.hpp"

namespace kestro::api::json {

struct OffsetTime {
  domain::Timestamp at{};           // the instant, as UTC
  std::int32_t offset_seconds = 0;  // east of UTC; "Z" is 0

  friend bool operator==(const OffsetTime&, const OffsetTime&) = default;
};

// nullopt when `text` is not an RFC 3339 date-time with an offset.
std::optional<OffsetTime> parse_offset_time(std::string_view text);

// The text in its own offset: "Z" for 0, else "+HH:MM" or "-HH:MM". False when the local year
// lies outside 0..9999.
bool append_offset_time(std::string& out, const OffsetTime& t);

template <>
struct Codec<OffsetTime> {
  static bool read(ReadContext& ctx, ValueRef v, OffsetTime& out);
  static void write(Writer& w, const OffsetTime& v);
};

}  // namespace kestro::api::json
