#pragma once

// Where the vector server listens, read from its URL: "http://host:port" (plain HTTP/2) or
// "https://host:port" (TLS with the system's roots). Without a port the scheme's own applies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestro::infra {

struct QdrantEndpoint {
  bool tls = false;
  // A name or address; IPv6 addresses without their brackets.
  std::string host;
  std::uint16_t port = 0;

  // The gRPC channel target, "host:port" ("[v6]:port" for IPv6 addresses).
  std::string target() const;

  friend bool operator==(const QdrantEndpoint&, const QdrantEndpoint&) = default;
};

// The endpoint, or why the text is not a usable server URL. Only an empty path ("" or "/") is
// accepted: the gRPC method paths are fixed, so a path prefix could not be honoured.
std::expected<QdrantEndpoint, std::string> parse_qdrant_url(std::string_view url);

}  // namespace kestro::infra
