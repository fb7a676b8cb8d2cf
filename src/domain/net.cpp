/*
 * Parses and prints IP addresses, networks and socket addresses with the POSIX inet_pton and
 * inet_ntop. IpNetwork::parse and SocketAddress::parse split their text and hand the address part
 * to IpAddress::parse, with port and prefix numbers read by parse_decimal. Results are plain
 * values compared byte by byte.
 */
#include "domain/net.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace kestro::domain {
namespace net_local {
namespace {

// Digits only, so signs, blanks and empty text are refused; from_chars then refuses values too big
// for T, such as a port of 70000. Leading zeros are accepted.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace
}  // namespace net_local

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // 45 characters is the longest IPv6 text; the copy gives inet_pton the terminated string it
  // needs, which a string_view does not provide.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  // IPv4 is tried first and fills only bytes 0..3, leaving the other twelve at zero.
  if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.is_v6 = true;
    return ip;
  }
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::unmapped() const {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!is_v6 || std::memcmp(bytes.data(), kMappedPrefix, 12) != 0) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  auto prefix = net_local::parse_decimal<unsigned>(text.substr(slash + 1));
  if (!ip || !prefix || *prefix > (ip->is_v6 ? 128u : 32u)) return std::nullopt;
  return IpNetwork{*ip, static_cast<std::uint8_t>(*prefix)};
}

// A mapped IPv6 address is not inside an IPv4 network unless unmapped() is applied first.
bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.is_v6 != address.is_v6) return false;
  // Example: prefix 20 compares bytes 0 and 1 whole, then byte 2 under mask 0xF0. Prefix 0
  // compares nothing and holds for any address of the family; prefixes 32 and 128 leave rest at
  // zero, so bytes[full] is never read past the address.
  const unsigned full = prefix_len / 8;
  if (std::memcmp(ip.bytes.data(), address.bytes.data(), full) != 0) return false;
  const unsigned rest = prefix_len % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (address.bytes[full] & mask);
}

std::string IpNetwork::to_string() const {
  return address.to_string() + "/" + std::to_string(prefix_len);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires "]:" right after the closing bracket, so "[::1]" without a port is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so unbracketed "::1:80" yields host "::1", which the family check
    // below refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  auto ip = IpAddress::parse(host);
  auto p = net_local::parse_decimal<std::uint16_t>(port);
  if (!ip || !p) return std::nullopt;
  // Brackets mark IPv6 and only IPv6.
  if (ip->is_v6 != (text.front() == '[')) return std::nullopt;
  return SocketAddress{*ip, *p};
}

std::string SocketAddress::to_string() const {
  // IPv6 is bracketed so the text parses back through SocketAddress::parse.
  if (ip.is_v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace kestro::domain
