#pragma once

#include <chrono>

namespace kestro::domain {

// An instant in UTC at the microsecond resolution TIMESTAMPTZ columns hold. Microseconds in 64
// bits reach far past 9999-12-31, the last instant a request or a column can name (the system
// clock's nanoseconds end in 2262).
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

}  // namespace kestro::domain
