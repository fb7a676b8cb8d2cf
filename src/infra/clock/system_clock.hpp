#pragma once

#include "application/ports/clock.hpp"

namespace kestro::infra {

// The Clock over the operating system's real-time clock.
class SystemClock final : public app::Clock {
 public:
  // app::Clock
  domain::Timestamp now() const override;
};

}  // namespace kestro::infra
