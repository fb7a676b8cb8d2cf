// The client address behind trusted proxies: which x-forwarded-for entry is believed, and when the
// peer is used instead.

#include "api/middleware/client_ip.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::api {
namespace client_ip_test {
namespace {

struct Case {
  std::string name;
  std::uint8_t hops;
  std::vector<std::string> forwarded;  // x-forwarded-for headers in order
  std::optional<std::string> peer;     // "ip:port" or "[ip]:port"; nullopt: none recorded
  std::optional<std::string> expected;
};

const std::vector<Case> kCases = {
    {"NoHopsIgnoresTheHeader", 0, {"10.0.0.1"}, "192.0.2.7:5000", "192.0.2.7"},
    {"NoHopsNoHeaderIsThePeer", 0, {}, "192.0.2.7:5000", "192.0.2.7"},
    {"IPv6Peer", 0, {}, "[2001:db8::1]:443", "2001:db8::1"},
    {"NoPeerRecorded", 0, {}, std::nullopt, std::nullopt},
    // One trusted proxy: the entry it appended (the rightmost), never what the client wrote.
    {"OneHopTwoEntriesTakesTheRight", 1, {"6.6.6.6, 10.1.2.3"}, "192.0.2.1:1", "10.1.2.3"},
    {"OneHopThreeEntriesTakesTheRight", 1, {"6.6.6.6, 7.7.7.7, 10.1.2.3"}, "192.0.2.1:1",
     "10.1.2.3"},
    {"OneHopOneEntry", 1, {"10.1.2.3"}, "192.0.2.1:1", "10.1.2.3"},
    // Two trusted proxies: the outer one appended the second entry from the right.
    {"TwoHopsThreeEntriesTakesTheMiddle", 2, {"6.6.6.6,10.1.2.3,172.16.0.9"}, "192.0.2.1:1",
     "10.1.2.3"},
    {"TwoHopsTwoEntriesTakesTheLeft", 2, {"10.1.2.3, 172.16.0.9"}, "192.0.2.1:1", "10.1.2.3"},
    {"MoreHopsThanEntriesTakesTheFirst", 3, {"10.1.2.3, 172.16.0.9"}, "192.0.2.1:1",
     "10.1.2.3"},
    {"EmptyEntriesAreDropped", 1, {" , 6.6.6.6,, 10.1.2.3 ,\t,"}, "192.0.2.1:1", "10.1.2.3"},
    {"OnlyTheFirstHeaderCounts", 1, {"10.1.2.3", "6.6.6.6"}, "192.0.2.1:1", "10.1.2.3"},
    {"IPv6Entry", 1, {"6.6.6.6, 2001:db8::5"}, "192.0.2.1:1", "2001:db8::5"},
    // What does not parse as a plain address falls back to the peer.
    {"EntryWithPortUsesThePeer", 1, {"10.1.2.3:8080"}, "192.0.2.1:1", "192.0.2.1"},
    {"BracketedEntryUsesThePeer", 1, {"[2001:db8::5]"}, "192.0.2.1:1", "192.0.2.1"},
    {"ZonedEntryUsesThePeer", 1, {"fe80::1%eth0"}, "192.0.2.1:1", "192.0.2.1"},
    {"HostNameUsesThePeer", 1, {"proxy.example"}, "192.0.2.1:1", "192.0.2.1"},
    {"OnlyCommasUsesThePeer", 1, {" , ,"}, "192.0.2.1:1", "192.0.2.1"},
    {"NonAsciiHeaderUsesThePeer", 1, {"10.1.2.3\xC3\xA9"}, "192.0.2.1:1", "192.0.2.1"},
    {"ControlByteHeaderUsesThePeer", 1, {"10.1.2.3\x01"}, "192.0.2.1:1", "192.0.2.1"},
    {"HopsWithoutHeaderUsesThePeer", 1, {}, "192.0.2.1:1", "192.0.2.1"},
    {"UnparsableEntryAndNoPeer", 1, {"nonsense"}, std::nullopt, std::nullopt},
    // A dual-stack listener sees IPv4 clients as mapped IPv6 addresses.
    {"MappedPeerBecomesIPv4", 0, {}, "[::ffff:10.9.8.7]:5000", "10.9.8.7"},
    {"MappedEntryBecomesIPv4", 1, {"::ffff:10.9.8.7"}, "192.0.2.1:1", "10.9.8.7"},
};

class ClientIp : public testing::TestWithParam<Case> {};

TEST_P(ClientIp, FromHeadersAndPeer) {
  const Case& c = GetParam();
  HttpRequest req("GET", "/v1/embeddings");
  for (const auto& value : c.forwarded) req.headers().append("X-Forwarded-For", value);
  if (c.peer) {
    const auto peer = domain::SocketAddress::parse(*c.peer);
    ASSERT_TRUE(peer) << *c.peer;
    req.set_peer(*peer);
  }
  const auto ip = client_ip_from_headers(req, c.hops);
  EXPECT_EQ(ip ? std::optional(ip->to_string()) : std::nullopt, c.expected);
  if (ip && c.expected) {
    EXPECT_EQ(ip->is_v6, c.expected->find(':') != std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ClientIp, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace client_ip_test
}  // namespace kestro::api
