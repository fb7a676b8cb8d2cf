#pragma once

// The pause before a Redis connection's next attempt, after one failed or a connection was lost.

#include <chrono>

namespace kestro::infra::redis::detail {

// From 50 ms, doubling after each pause up to 2 s, and back to 50 ms once a connection has been
// answered. Each pause is drawn from the upper half of its step, so that connections dropped
// together (a Redis restart) do not all come back at the same instant.
class ReconnectBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirstStep{50};
  static constexpr std::chrono::milliseconds kLastStep{2000};

  // The pause before the next attempt, between half the current step and the step; the step
  // then doubles, up to kLastStep.
  std::chrono::milliseconds next_pause();
  // A connection got through: the next pause is short again.
  void reset() { step_ = kFirstStep; }
  std::chrono::milliseconds step() const { return step_; }

 private:
  std::chrono::milliseconds step_ = kFirstStep;
};

}  // namespace kestro::infra::redis::detail
