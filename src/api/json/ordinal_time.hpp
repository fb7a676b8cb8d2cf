#pragma once

// The one timestamp of the API that is not RFC 3339 text: nine integers, year, day of the year
// (1..366), hour, minute, second, nanosecond, and the UTC offset as hours, minutes and seconds
// (always 0, 0, 0 here). 2026-05-22T08:30:05.5Z is [2026,142,8,30,5,500000000,0,0,0].

#include <chrono>

#include "api/json/codec.hpp"

namespace kestro::api::json {

struct OrdinalTime {
  std::chrono::sys_time<std::chrono::nanoseconds> at;

  friend bool operator==(const OrdinalTime&, const OrdinalTime&) = default;
};

template <>
struct Codec<OrdinalTime> {
  static void write(Writer& w, const OrdinalTime& v);
};

}  // namespace kestro::api::json
