#include "common/backoff.hpp"

#include <algorithm>
#include <random>

namespace kestro::common {

std::chrono::milliseconds Backoff::next_pause() {
  // Spreading tries needs no strong randomness, only a different draw per thread.
  thread_local std::minstd_rand draw{std::random_device{}()};
  const auto half = step_.count() / 2;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> upper_half(half, step_.count());
  const std::chrono::milliseconds pause{upper_half(draw)};
  step_ = std::min(step_ * 2, last_);
  return pause;
}

}  // namespace kestro::common
