/*
 * Records when a connection came up and whether it answered a command; lost() restarts the pauses
 * only for a proven connection.
 */
#include "infra/redis/reconnect_backoff.hpp"

namespace kestro::infra::redis::detail {

void ReconnectBackoff::connected(Clock::time_point now) {
  up_since_ = now;
  served_ = false;
}

void ReconnectBackoff::lost(Clock::time_point now) {
  if (up_since_ && served_ && now - *up_since_ >= proof_) pauses_.reset();
  up_since_.reset();
  served_ = false;
}

}  // namespace kestro::infra::redis::detail
