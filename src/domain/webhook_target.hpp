#pragma once

// Where signed webhook requests may go. A receiver address must be a public unicast one:
// loopback, unspecified, private (RFC 1918, fc00::/7), shared (100.64/10), link-local (the cloud
// metadata address among them), multicast, broadcast and reserved (240/4) addresses are refused,
// also when they hide in IPv4-mapped or NAT64 IPv6 forms. Tests may allow loopback alone.

#include "domain/net.hpp"

namespace kestro::domain {

[[nodiscard]] bool is_blocked_webhook_address(const IpAddress& address, bool allow_loopback);

}  // namespace kestro::domain
