// Reading KESTRO_REDIS_URL: every accepted form and every refusal with its text.

#include "infra/redis/redis_url.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "infra/redis/redis_client.hpp"

namespace kestro::infra::redis {
namespace redis_url_test {
namespace {

using Transport = ConnectionInfo::Transport;

// Expected shape of an accepted URL, with one field for each ConnectionInfo field the test
// compares. The defaults (TCP, port 6379, database 0, no credentials) are what the tcp and
// unix_socket builders leave unset. The password is a plain string here, while the parser's
// password is compared through view().
struct Parsed {
  Transport transport = Transport::Tcp;
  std::string host;
  std::uint16_t port = 6379;
  std::string socket_path;
  std::int64_t database = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// One table row. The name becomes the gtest test name through the lambda in
// INSTANTIATE_TEST_SUITE_P, so each name must be unique and made only of characters gtest accepts
// in a name.
struct UrlCase {
  std::string name;
  std::string url;
  std::optional<Parsed> parsed;  // set when the URL is accepted
  std::string error;             // the refusal's text otherwise
};

// Builds the expected TCP result with socket_path left empty. The brace list is positional and
// must follow Parsed's field order. For example, tcp("h", 6379, 0, "alice") expects username
// "alice" and no password.
Parsed tcp(std::string host, std::uint16_t port = 6379, std::int64_t db = 0,
           std::optional<std::string> user = std::nullopt,
           std::optional<std::string> pass = std::nullopt) {
  return {Transport::Tcp, std::move(host), port, {}, db, std::move(user), std::move(pass)};
}

// Builds the expected socket result with host empty and port still 6379. Socket cases therefore
// also check that the parser leaves the port at its default.
Parsed unix_socket(std::string path, std::int64_t db = 0,
                   std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> pass = std::nullopt) {
  return {Transport::Unix, {}, 6379, std::move(path), db, std::move(user), std::move(pass)};
}

// Named because more than one row uses them, and because BuildRedisClient expects kTls as the
// cause of its refusal.
const std::string kTls = "rediss:// (TLS) is not supported by this client";
const std::string kScheme =
    "URL scheme is not a Redis one (expected redis://, redis+unix:// or unix://)";

// Accepted URLs come first, then refusals. "LastAtSeparatesHost" shows that the last '@' ends the
// credentials, so the password is "a@b". Percent escapes are decoded only after splitting:
// "p%40ss%3Aw%2F" becomes "p@ss:w/". The generic "did not parse" rows fail before any
// Redis-specific check. Every other refusal text belongs to a URL that parsed but broke a later
// rule.
const std::vector<UrlCase> kCases = {
    {"HostAndPort", "redis://127.0.0.1:6380", tcp("127.0.0.1", 6380), ""},
    {"DefaultPort", "redis://cache.internal", tcp("cache.internal"), ""},
    {"EmptyPortIsDefault", "redis://localhost:/", tcp("localhost"), ""},
    {"DatabaseFromPath", "redis://localhost:6379/3", tcp("localhost", 6379, 3), ""},
    {"RootPathIsDatabaseZero", "redis://localhost/", tcp("localhost"), ""},
    {"PasswordOnly", "redis://:s3cret@localhost", tcp("localhost", 6379, 0, {}, "s3cret"), ""},
    {"UserAndEscapedPassword", "redis://alice:p%40ss%3Aw%2F@h:1/2",
     tcp("h", 1, 2, "alice", "p@ss:w/"), ""},
    {"UserWithoutPassword", "redis://alice@h", tcp("h", 6379, 0, "alice"), ""},
    {"LastAtSeparatesHost", "redis://u:a@b@h", tcp("h", 6379, 0, "u", "a@b"), ""},
    {"Ipv6Literal", "redis://[::1]:7000/1", tcp("::1", 7000, 1), ""},
    {"SchemeIsCaseInsensitive", "REDIS://h", tcp("h"), ""},
    {"QueryAndFragmentIgnoredOnTcp", "redis://h:1/2?x=y#z", tcp("h", 1, 2), ""},
    {"UnixSocket", "redis+unix:///run/redis.sock", unix_socket("/run/redis.sock"), ""},
    {"UnixShortSchemeWithQuery", "unix:///run/r.sock?db=4&user=u&pass=p%26w",
     unix_socket("/run/r.sock", 4, "u", "p&w"), ""},
    {"UnixWithoutAuthority", "unix:/run/r.sock", unix_socket("/run/r.sock"), ""},

    {"Empty", "", std::nullopt, "Redis URL did not parse"},
    {"NoScheme", "justtext", std::nullopt, "Redis URL did not parse"},
    {"AddressWithoutScheme", "127.0.0.1:6379", std::nullopt, "Redis URL did not parse"},
    {"Space", "redis://ho st", std::nullopt, "Redis URL did not parse"},
    {"NoAuthority", "redis:localhost", std::nullopt, "Redis URL did not parse"},
    {"PortNotANumber", "redis://h:abc", std::nullopt, "Redis URL did not parse"},
    {"PortTooLarge", "redis://h:65536", std::nullopt, "Redis URL did not parse"},
    {"BrokenEscape", "redis://:%zz@h", std::nullopt, "Redis URL did not parse"},
    {"TruncatedEscape", "redis://:ab%4@h", std::nullopt, "Redis URL did not parse"},
    {"UnclosedIpv6", "redis://[::1:6379", std::nullopt, "Redis URL did not parse"},
    {"BadIpv6", "redis://[zz]:6379", std::nullopt, "Redis URL did not parse"},
    {"TlsScheme", "rediss://h:6379", std::nullopt, kTls},
    {"HttpScheme", "http://h:6379", std::nullopt, kScheme},
    {"HostNameLooksLikeScheme", "localhost:6379", std::nullopt, kScheme},
    {"NoHost", "redis://", std::nullopt, "Missing hostname"},
    {"OnlyPort", "redis://:6379", std::nullopt, "Missing hostname"},
    {"CredentialsWithoutHost", "redis://u:p@/1", std::nullopt, "Missing hostname"},
    {"DatabaseNotANumber", "redis://h/abc", std::nullopt, "Invalid database number"},
    {"NegativeDatabase", "redis://h/-1", std::nullopt, "Invalid database number"},
    {"DatabaseWithMorePath", "redis://h/1/2", std::nullopt, "Invalid database number"},
    {"DatabaseTooLarge", "redis://h/99999999999", std::nullopt, "Invalid database number"},
    {"UnixDatabaseNotANumber", "unix:///s.sock?db=x", std::nullopt, "Invalid database number"},
    {"WildcardIpv4", "redis://0.0.0.0:6379", std::nullopt,
     "Cannot connect to a wildcard address: 0.0.0.0"},
    {"WildcardIpv6", "redis://[::]:6379", std::nullopt, "Cannot connect to a wildcard address: ::"},
    {"PasswordNotUtf8", "redis://:%ff%fe@h", std::nullopt, "Password is not valid UTF-8"},
    {"UsernameNotUtf8", "redis://%c3%28:pw@h", std::nullopt, "Username is not valid UTF-8"},
    {"UnixPasswordNotUtf8", "unix:///s.sock?pass=%c0%af", std::nullopt,
     "Password is not valid UTF-8"},
    {"UnixWithoutPath", "unix://", std::nullopt, "Missing socket path"},
    {"UnixRelativePath", "redis+unix://relative.sock", std::nullopt,
     "Socket path must be absolute (redis+unix:///path/to/socket)"},
};

// Empty fixture; it exists only to carry the UrlCase parameter.
class RedisUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(RedisUrl, ParsesOrRefusesWithItsText) {
  const UrlCase& c = GetParam();
  // The result converts to bool and gives error() on a refusal and operator-> on success.
  auto info = parse_redis_url(c.url);
  // The assertion comes before error() is read, so an unexpected acceptance stops the case with
  // the URL in the message.
  if (!c.parsed) {
    ASSERT_FALSE(info) << "accepted " << c.url;
    EXPECT_EQ(info.error(), c.error);
    return;
  }
  // Streams the refusal text, so a wrongly refused URL shows why it was refused.
  ASSERT_TRUE(info) << info.error();
  const Parsed& want = *c.parsed;
  EXPECT_EQ(info->transport, want.transport);
  EXPECT_EQ(info->host, want.host);
  EXPECT_EQ(info->port, want.port);
  EXPECT_EQ(info->socket_path, want.socket_path);
  EXPECT_EQ(info->database, want.database);
  EXPECT_EQ(info->username, want.username);
  // ASSERT rather than EXPECT: if only one side has a password, dereferencing it below would be
  // invalid.
  ASSERT_EQ(info->password.has_value(), want.password.has_value());
  if (want.password) {
    // The parsed password is read through view(), not compared directly as a std::string.
    EXPECT_EQ(info->password->view(), *want.password);
  }
}

INSTANTIATE_TEST_SUITE_P(All, RedisUrl, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// endpoint() never includes credentials. An IPv6 host is put back in brackets, and a socket
// endpoint is just the path, with the query dropped.
TEST(RedisUrlEndpoint, NamesTheServerWithoutCredentials) {
  EXPECT_EQ(parse_redis_url("redis://u:pw@h:1")->endpoint(), "h:1");
  EXPECT_EQ(parse_redis_url("redis://[::1]:7000")->endpoint(), "[::1]:7000");
  EXPECT_EQ(parse_redis_url("unix:///run/r.sock?pass=pw")->endpoint(), "/run/r.sock");
}

// A parse refusal reaches the builder's caller as context plus cause. The context is a fixed text
// about KESTRO_REDIS_URL, and the cause is the parser's own text.
TEST(BuildRedisClient, WrapsARefusalInTheVariableContext) {
  // Only supplies an executor; it is never run.
  boost::asio::io_context ioc;
  auto client = build_redis_client(ioc.get_executor(), "rediss://cache:6379");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().context, "KESTRO_REDIS_URL inválida (revisar formato redis://...)");
  EXPECT_EQ(client.error().cause, kTls);

  // An accepted URL gives a client whose info() keeps the parsed fields, here database 3.
  auto built = build_redis_client(ioc.get_executor(), "redis://cache:6379/3");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->info().database, 3);
}

}  // namespace
}  // namespace redis_url_test
}  // namespace kestro::infra::redis
