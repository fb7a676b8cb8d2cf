/*
 * Reads the system real-time clock and rounds down to whole microseconds.
 */
#include "infra/clock/system_clock.hpp"

#include <chrono>

namespace kestro::infra {

domain::Timestamp SystemClock::now() const {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace kestro::infra
