#pragma once

// The current time, as a port so that tests can fix it. SystemClock in production.

#include "domain/time.hpp"

namespace kestro::app {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant in UTC. Never fails.
  virtual domain::Timestamp now() const = 0;
};

}  // namespace kestro::app
