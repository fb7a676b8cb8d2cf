// x-forwarded-for and allow-list (CIDR) parsing. The first byte picks the trusted hops, the first
// line is an allow-list (comma-separated), the rest is the x-forwarded-for header. Addresses and
// networks that parse print back to text that parses to the same value.

#include <string>
#include <vector>

#include "api/http/http_request.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/client_ip.hpp"
#include "domain/net.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::domain::IpAddress;
  using kestro::domain::IpNetwork;
  using kestro::fuzz::check;
  if (size == 0) return 0;
  const std::uint8_t hops = data[0] % 8;
  std::string_view text = kestro::fuzz::as_text(data + 1, size - 1);
  const std::size_t nl = text.find('\n');
  const std::string_view list = text.substr(0, nl);
  const std::string_view forwarded =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  std::vector<std::string> allowlist;
  for (std::string_view rest = list; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    allowlist.emplace_back(entry);
    if (auto net = IpNetwork::parse(entry)) {
      auto again = IpNetwork::parse(net->to_string());
      check(again && *again == *net, "a network prints back to itself");
    }
    if (auto ip = IpAddress::parse(entry)) {
      auto again = IpAddress::parse(ip->to_string());
      check(again && *again == *ip, "an address prints back to itself");
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }

  kestro::api::HttpRequest req("GET", "/v1/chat/completions");
  req.set_peer(*kestro::domain::SocketAddress::parse("192.0.2.7:40000"));
  req.headers().append("x-forwarded-for", std::string(forwarded));
  const auto ip = kestro::api::client_ip_from_headers(req, hops);
  check(ip.has_value(), "a request with a peer always has a client address");
  (void)kestro::api::ip_allowlist_contains(ip, allowlist);
  return 0;
}
