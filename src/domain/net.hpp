#pragma once

// IP addresses, networks and socket addresses as plain values, parsed from their usual text
// forms. No host names are ever resolved.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::domain {

struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // Dotted-quad IPv4 or textual IPv6 (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; others unchanged.
  IpAddress unmapped() const;
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_len = 0;

  // "address/prefix", prefix 0..32 for IPv4 and 0..128 for IPv6. The address keeps its host bits.
  static std::optional<IpNetwork> parse(std::string_view text);
  // Same family and the first prefix_len bits equal.
  bool contains(const IpAddress& ip) const;
  std::string to_string() const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; nothing else.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace kestro::domain
