#pragma once

// The pause before the next try of something that keeps failing for a while (a lost connection,
// a database restarting).

#include <chrono>

namespace kestro::common {

// Steps from `first`, doubling after each pause up to `last`, and back to `first` on reset().
// Each pause is drawn from the upper half of its step, so that callers failed together by one
// outage do not all come back at the same instant.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last)
      : first_(first), last_(last), step_(first) {}

  // The pause before the next try, between half the current step and the step; the step then
  // doubles, up to `last`.
  std::chrono::milliseconds next_pause();
  // It got through: the next pause is short again.
  void reset() { step_ = first_; }
  std::chrono::milliseconds step() const { return step_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds last_;
  std::chrono::milliseconds step_;
};

}  // namespace kestro::common
