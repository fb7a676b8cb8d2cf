#pragma once

#include <chrono>

namespace kestro::domain {

// An instant in UTC, as the clock gives it and TIMESTAMPTZ columns hold it.
using Timestamp = std::chrono::system_clock::time_point;

}  // namespace kestro::domain
