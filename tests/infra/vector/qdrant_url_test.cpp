/*
 * Checks parse_qdrant_url, which turns a server URL into a TLS flag, a host and a port, together
 * with the host:port target built from them. Each row of kCases runs as one parameterized test
 * named after the row, expecting either an endpoint and target or a refusal with a non-empty
 * message. A last test shows QdrantClient::create passing a bad scheme's message straight back.
 */
#include "infra/vector/qdrant_url.hpp"

#include <gtest/gtest.h>

#include "infra/vector/qdrant_client.hpp"

namespace kestro::infra {
namespace qdrant_url_test {
namespace {

// One URL with its expected outcome; target is unused for URLs that must be refused.
struct Case {
  std::string name;
  std::string url;
  // nullopt: the URL must be refused.
  std::optional<QdrantEndpoint> endpoint;
  std::string target;
};

// A URL needs an http or https scheme in any letter case, a host, and nothing after the port
// except an optional trailing slash. A missing port defaults to 80 or 443 by scheme, and ports run
// from 1 to 65535. IPv6 hosts lose their brackets in the endpoint but regain them in the target,
// as in [::1]:6334.
const std::vector<Case> kCases = {
    {"PlainHostAndPort", "http://127.0.0.1:6334", QdrantEndpoint{false, "127.0.0.1", 6334},
     "127.0.0.1:6334"},
    {"NameWithTrailingSlash", "http://qdrant.internal:6334/",
     QdrantEndpoint{false, "qdrant.internal", 6334}, "qdrant.internal:6334"},
    {"HttpsIsTls", "https://vectors.example.com:6334", QdrantEndpoint{true, "vectors.example.com", 6334},
     "vectors.example.com:6334"},
    {"SchemeIgnoresCase", "HTTP://q:1", QdrantEndpoint{false, "q", 1}, "q:1"},
    {"HttpWithoutPortUses80", "http://q", QdrantEndpoint{false, "q", 80}, "q:80"},
    {"HttpsWithoutPortUses443", "https://q", QdrantEndpoint{true, "q", 443}, "q:443"},
    {"Ipv6InBrackets", "http://[::1]:6334", QdrantEndpoint{false, "::1", 6334}, "[::1]:6334"},
    {"HighestPort", "http://q:65535", QdrantEndpoint{false, "q", 65535}, "q:65535"},
    {"NoScheme", "127.0.0.1:6334", std::nullopt, ""},
    {"OtherScheme", "grpc://q:6334", std::nullopt, ""},
    {"Empty", "", std::nullopt, ""},
    {"NoHost", "http://:6334", std::nullopt, ""},
    {"EmptyPort", "http://q:", std::nullopt, ""},
    {"PortZero", "http://q:0", std::nullopt, ""},
    {"PortTooLarge", "http://q:65536", std::nullopt, ""},
    {"PortNotDigits", "http://q:63a4", std::nullopt, ""},
    {"Path", "http://q:6334/collections", std::nullopt, ""},
    {"Query", "http://q:6334?x=1", std::nullopt, ""},
    {"Credentials", "http://user:secret@q:6334", std::nullopt, ""},
    {"SpaceInHost", "http://q r:6334", std::nullopt, ""},
    {"UnclosedIpv6", "http://[::1:6334", std::nullopt, ""},
};

class ParseQdrantUrl : public ::testing::TestWithParam<Case> {};

TEST_P(ParseQdrantUrl, ReadsEndpointOrRefuses) {
  const Case& c = GetParam();
  auto endpoint = parse_qdrant_url(c.url);
  if (!c.endpoint) {
    // If a URL meant to be refused parses anyway, the failure message shows the target it
    // produced.
    ASSERT_FALSE(endpoint) << endpoint->target();
    EXPECT_FALSE(endpoint.error().empty());
    return;
  }
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(*endpoint, *c.endpoint);
  EXPECT_EQ(endpoint->target(), c.target);
}

// Each row's name becomes the test name, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(All, ParseQdrantUrl, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(QdrantClientCreate, RefusesABadUrlWithoutConnecting) {
  // The scheme is checked when the client is created, and create returns the parser's message
  // unchanged.
  auto client = QdrantClient::create("ftp://q:6334");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "scheme must be http or https");
}

}  // namespace
}  // namespace qdrant_url_test
}  // namespace kestro::infra
