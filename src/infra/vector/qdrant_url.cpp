/*
 * Parses a vector server URL into an endpoint and formats the endpoint back as a gRPC target.
 * parse_qdrant_url checks the scheme, allows at most a trailing "/", and refuses credentials. It
 * then splits host and port, handling bracketed IPv6 addresses apart from names and IPv4
 * addresses.
 */
#include "infra/vector/qdrant_url.hpp"

#include <algorithm>
#include <cctype>

namespace kestro::infra {
namespace qdrant_url_local {
namespace {

// Only `text` is lowercased, so `prefix` must already be lowercase, as both callers' prefixes are.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace
}  // namespace qdrant_url_local

std::string QdrantEndpoint::target() const {
  const std::string port_text = std::to_string(port);
  // A colon means an IPv6 address, since parse_qdrant_url never leaves a colon in a name; e.g.
  // host "::1" with port 6334 gives "[::1]:6334".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port_text;
  return host + ":" + port_text;
}

std::expected<QdrantEndpoint, std::string> parse_qdrant_url(std::string_view url) {
  QdrantEndpoint endpoint;
  std::string_view rest;
  if (qdrant_url_local::starts_with_ignoring_case(url, "http://")) {
    rest = url.substr(7);
  } else if (qdrant_url_local::starts_with_ignoring_case(url, "https://")) {
    endpoint.tls = true;
    rest = url.substr(8);
  } else {
    return std::unexpected("scheme must be http or https");
  }
  // The port defaults from the scheme and is replaced later only when the URL gives one.
  endpoint.port = endpoint.tls ? 443 : 80;

  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  if (path_at != std::string_view::npos && rest.substr(path_at) != "/") {
    return std::unexpected("a path, query or fragment is not supported");
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("credentials in the URL are not supported");
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("unexpected text after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return std::unexpected("empty port");
    }
    // A loose check allowing only hex digits, colons and dots, which also admits an embedded IPv4
    // tail.
    const bool v6_chars = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    if (!v6_chars) return std::unexpected("invalid IPv6 address");
  } else {
    // The first colon splits host from port, so "a:b:c" yields port "b:c" and fails as an invalid
    // port.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::unexpected("empty port");
    }
    if (host.empty()) return std::unexpected("missing host");
    if (!std::all_of(host.begin(), host.end(), qdrant_url_local::is_host_char)) {
      return std::unexpected("invalid host");
    }
  }

  if (!port.empty()) {
    unsigned value = 0;
    // The bound is tested after each digit, so a long digit string stops at "port out of range"
    // before the unsigned value can overflow; port 0 is refused too.
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::unexpected("port out of range");
    }
    if (value == 0) return std::unexpected("port out of range");
    endpoint.port = static_cast<std::uint16_t>(value);
  }
  endpoint.host = std::string(host);
  return endpoint;
}

}  // namespace kestro::infra
