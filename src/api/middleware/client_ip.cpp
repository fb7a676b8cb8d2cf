#include "api/middleware/client_ip.hpp"

#include <string_view>
#include <vector>

namespace kestro::api {

namespace client_ip_local {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_visible_or_blank(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(is_blank(c) || (b >= 0x21 && b <= 0x7e))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<domain::IpAddress> peer_ip(const HttpRequest& req) {
  // Accepted connections always have a peer; a default address means none was recorded.
  if (req.peer() == domain::SocketAddress{}) return std::nullopt;
  return req.peer().ip;
}

std::optional<domain::IpAddress> forwarded_ip(const HttpRequest& req, std::uint8_t hops) {
  const auto header = req.headers().get(kForwardedForHeader);
  if (!header || !is_visible_or_blank(*header)) return std::nullopt;
  std::vector<std::string_view> entries;
  std::string_view rest = *header;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (entries.empty()) return std::nullopt;
  // Each trusted proxy appends the address it saw; the hops-th entry from the right is the one
  // the outermost trusted proxy wrote.
  const std::size_t index = entries.size() > hops ? entries.size() - hops : 0;
  return domain::IpAddress::parse(entries[index]);
}

}  // namespace
}  // namespace client_ip_local

std::optional<domain::IpAddress> client_ip_from_headers(const HttpRequest& req,
                                                        std::uint8_t trusted_hops) {
  std::optional<domain::IpAddress> ip;
  if (trusted_hops > 0) ip = client_ip_local::forwarded_ip(req, trusted_hops);
  if (!ip) ip = client_ip_local::peer_ip(req);
  if (ip) ip = ip->unmapped();
  return ip;
}

}  // namespace kestro::api
