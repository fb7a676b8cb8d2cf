#pragma once

// How soon a PostgreSQL connection notices a peer gone silent: a partition or a host that died
// without closing. Without these a query waits until the kernel gives up on its own, about 15
// minutes. They apply to TCP only; libpq ignores them on a Unix socket.
//
// A connection with nothing in flight (idle, or our query acknowledged and its result not yet
// come) sends a probe after `keepalive_idle` of silence and then every `keepalive_interval`;
// data left unacknowledged (a query sent into the partition, or a probe) fails the connection
// once `user_timeout` has passed. A busy but reachable server answers the probes, so a long
// query is not cut short. The defaults end a silent connection at about 30 s either way, the
// pool's acquire time-out: three probes (10, 15, 20 s) would need 25 s, and the user timeout,
// which on Linux replaces the probe count once set, gives the 30 s.

#include <chrono>
#include <cstdint>

namespace kestro::infra::pg {

struct TcpTimeouts {
  std::chrono::seconds keepalive_idle{10};
  std::chrono::seconds keepalive_interval{5};
  // Unanswered probes before the connection is dropped, where the user timeout does not rule.
  std::uint32_t keepalive_count = 3;
  std::chrono::milliseconds user_timeout{30'000};
};

}  // namespace kestro::infra::pg
