#pragma once

// Where the Redis server is and how to log in, read from a redis:// or local-socket URL.
//   redis://[[user][:password]@]host[:port][/database]
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P]   (also unix:///...)
// User and password are percent-decoded. There is no TLS: rediss:// is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/secret_bytes.hpp"

namespace kestro::infra::redis {

struct ConnectionInfo {
  enum class Transport { Tcp, Unix };

  Transport transport = Transport::Tcp;
  std::string host;  // Tcp: a name or an address (IPv6 without brackets)
  std::uint16_t port = 6379;
  std::string socket_path;  // Unix
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<app::SecretBytes> password;

  // "127.0.0.1:6379", "[::1]:6379" or the socket path; for messages (no credentials).
  std::string endpoint() const;
  ConnectionInfo clone() const;
};

// The first text below is the one for input that is not a URL at all.
inline constexpr std::string_view kUrlDidNotParse = "Redis URL did not parse";

// The parsed URL, or the reason it cannot be used (one of this parser's texts).
std::expected<ConnectionInfo, std::string> parse_redis_url(std::string_view url);

}  // namespace kestro::infra::redis
