// A pooled connection's socket carries the keepalive and user-timeout settings that bound how
// long it waits on a silent server, read back from the kernel; the URL's own keywords win.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/pg/pg_fixture.hpp"
#include "infra/pg/pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::pg {
namespace tcp_timeouts_pgtest {
namespace {

namespace asio = boost::asio;
using testing::make_pool;
using testing::options_for;
using testing_support::run_blocking;
using namespace std::chrono_literals;

// What the kernel reports for one socket; nullopt where getsockopt failed.
struct SocketOptions {
  std::optional<int> keepalive;
  std::optional<int> idle_secs;
  std::optional<int> interval_secs;
  std::optional<int> count;
  std::optional<int> user_timeout_ms;
};

std::optional<int> read_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof(value);
  if (::getsockopt(fd, level, name, &value, &length) != 0) return std::nullopt;
  return value;
}

SocketOptions read_options(int fd) {
  return {read_option(fd, SOL_SOCKET, SO_KEEPALIVE), read_option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
          read_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), read_option(fd, IPPROTO_TCP, TCP_KEEPCNT),
          read_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT)};
}

std::string with_query(std::string url, const std::string& query) {
  if (query.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + query;
}

asio::awaitable<SocketOptions> pooled_socket_options(PoolOptions options) {
  Pool pool = co_await make_pool(std::move(options));
  SocketOptions seen;
  {
    auto lease = co_await pool.acquire();
    if (!lease) {
      ADD_FAILURE() << lease.error().describe();
    } else if (lease->socket_descriptor() < 0) {
      ADD_FAILURE() << "the lease has no socket";
    } else {
      seen = read_options(lease->socket_descriptor());
      // The settings leave the connection usable.
      auto rows = co_await lease->query(Statement{.sql = "SELECT 1"});
      EXPECT_TRUE(rows.has_value()) << rows.error().describe();
    }
  }
  pool.close();
  co_return seen;
}

// Unset in the table: whatever the kernel's own defaults are.
void expect_if_set(std::optional<int> seen, std::optional<int> expected, const char* option) {
  if (!expected) return;
  EXPECT_EQ(seen, expected) << option;
}

TcpTimeouts tcp(std::chrono::seconds idle, std::chrono::seconds interval, std::uint32_t count,
                std::chrono::milliseconds user_timeout) {
  return {idle, interval, count, user_timeout};
}

TEST(PgTcpTimeouts, PooledSocketCarriesTheSettingsAndTheUrlsOwnKeywordsWin) {
  struct Case {
    std::string name;
    std::string query;  // added to the test database's URL
    TcpTimeouts configured;
    SocketOptions expected;
  };
  const std::vector<Case> cases = {
      {"defaults", "", TcpTimeouts{}, {1, 10, 5, 3, 30'000}},
      {"configured", "", tcp(3s, 1s, 7, 4'500ms), {1, 3, 1, 7, 4'500}},
      {"every keyword in the URL",
       "keepalives_idle=42&keepalives_interval=6&keepalives_count=2&tcp_user_timeout=7000",
       tcp(3s, 1s, 7, 4'500ms),
       {1, 42, 6, 2, 7'000}},
      // The others keep the configured values.
      {"one keyword in the URL", "tcp_user_timeout=9000", TcpTimeouts{}, {1, 10, 5, 3, 9'000}},
      {"keepalives off in the URL", "keepalives=0", TcpTimeouts{}, {0, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = options_for(with_query(testing_support::test_database_url(), c.query));
    options.tcp = c.configured;
    const SocketOptions seen = run_blocking(pooled_socket_options(std::move(options)));
    EXPECT_EQ(seen.keepalive, c.expected.keepalive) << "SO_KEEPALIVE";
    expect_if_set(seen.idle_secs, c.expected.idle_secs, "TCP_KEEPIDLE");
    expect_if_set(seen.interval_secs, c.expected.interval_secs, "TCP_KEEPINTVL");
    expect_if_set(seen.count, c.expected.count, "TCP_KEEPCNT");
    expect_if_set(seen.user_timeout_ms, c.expected.user_timeout_ms, "TCP_USER_TIMEOUT");
  }
}

}  // namespace
}  // namespace tcp_timeouts_pgtest
}  // namespace kestro::infra::pg
