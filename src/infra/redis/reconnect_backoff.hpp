#pragma once

// When the pauses between connection attempts start over. Private to the Redis client.
//
// Not when the server answers the handshake: one that answers and then drops every client (client
// eviction, a kill loop, a proxy whose backend comes and goes) would be reconnected to in a loop,
// each handshake making the next pause short again. Only a connection that stayed up for a while
// and had commands answered on it shows that the server serves; one lost sooner counts as one
// more failed attempt, and the pauses keep growing to their cap.

#include <chrono>
#include <optional>

#include "common/backoff.hpp"

namespace kestro::infra::redis::detail {

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // Pauses from `first` doubling to `last`; a connection proves itself by staying up `proof`.
  ReconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds last,
                   std::chrono::milliseconds proof)
      : pauses_(first, last), proof_(proof) {}

  // The pause after a failed attempt or a lost connection.
  std::chrono::milliseconds next_pause() { return pauses_.next_pause(); }
  // A connection came up (its handshake was answered) at `now`.
  void connected(Clock::time_point now);
  // A command sent on that connection got its reply (an error reply too).
  void served() { served_ = true; }
  // That connection was lost at `now`: the pauses start over if it had proved itself.
  void lost(Clock::time_point now);
  // The step the next pause is drawn from.
  std::chrono::milliseconds step() const { return pauses_.step(); }

 private:
  common::Backoff pauses_;
  std::chrono::milliseconds proof_;
  std::optional<Clock::time_point> up_since_;
  bool served_ = false;
};

}  // namespace kestro::infra::redis::detail
