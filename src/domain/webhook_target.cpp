#include "domain/webhook_target.hpp"

#include <algorithm>
#include <cstdint>

namespace kestro::domain {
namespace webhook_target_local {
namespace {

bool in_v4(const IpAddress& a, std::uint8_t b0, std::uint8_t b1, int prefix) {
  const std::uint32_t value = (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
                              (std::uint32_t{a.bytes[2]} << 8) | std::uint32_t{a.bytes[3]};
  const std::uint32_t net = (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16);
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (value & mask) == (net & mask);
}

bool is_v4_loopback(const IpAddress& a) { return in_v4(a, 127, 0, 8); }

bool blocked_v4(const IpAddress& a) {
  return in_v4(a, 0, 0, 8)          // unspecified, "this network"
         || in_v4(a, 127, 0, 8)     // loopback
         || in_v4(a, 10, 0, 8)      // private
         || in_v4(a, 172, 16, 12)   // private
         || in_v4(a, 192, 168, 16)  // private
         || in_v4(a, 100, 64, 10)   // shared address space (carrier NAT)
         || in_v4(a, 169, 254, 16)  // link-local, cloud metadata
         || in_v4(a, 224, 0, 4)     // multicast
         || in_v4(a, 240, 0, 4);    // reserved, broadcast
}

bool starts_with(const IpAddress& a, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.bytes.begin());
}

// The IPv4 address in the last four bytes of a v6 address.
IpAddress tail_v4(const IpAddress& a) {
  return IpAddress::v4(a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]);
}

}  // namespace
}  // namespace webhook_target_local

bool is_blocked_webhook_address(const IpAddress& address, bool allow_loopback) {
  const IpAddress a = address.unmapped();
  if (!a.is_v6) {
    if (allow_loopback && webhook_target_local::is_v4_loopback(a)) return false;
    return webhook_target_local::blocked_v4(a);
  }
  static const IpAddress kUnspecified{true, {}};
  IpAddress loopback{true, {}};
  loopback.bytes[15] = 1;
  if (a == kUnspecified) return true;
  if (a == loopback) return !allow_loopback;
  // NAT64: the well-known prefix 64:ff9b::/96 and the local-use 64:ff9b:1::/48 carry an IPv4
  // address that the translator reaches for us.
  if (webhook_target_local::starts_with(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      webhook_target_local::starts_with(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    return webhook_target_local::blocked_v4(webhook_target_local::tail_v4(a));
  }
  const std::uint8_t first = a.bytes[0];
  if (first == 0xff) return true;                                   // multicast
  if ((first & 0xfe) == 0xfc) return true;                          // fc00::/7, unique local
  if (first == 0xfe && (a.bytes[1] & 0xc0) == 0x80) return true;    // fe80::/10, link-local
  // Deprecated IPv4-compatible forms (::a.b.c.d) route to the IPv4 address on some stacks.
  if (webhook_target_local::starts_with(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
    return webhook_target_local::blocked_v4(webhook_target_local::tail_v4(a));
  return false;
}

}  // namespace kestro::domain
