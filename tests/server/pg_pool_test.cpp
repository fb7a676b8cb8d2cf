// The pool is built from the URL without touching the network.

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "server/pg_pool.hpp"

namespace kestro::server {
namespace pg_pool_test {
namespace {

// A string with no scheme fails to parse. The error chain holds the outer context first and the
// parser's own reason second, and the test only checks that the reason is non-empty, so its
// wording is not pinned.
TEST(BuildPgPool, MalformedUrlStopsWithTheContextAndTheParsersReason) {
  boost::asio::io_context ioc;
  auto pool = build_pg_pool(ioc.get_executor(), "not a url", 10, 0);
  ASSERT_FALSE(pool.has_value());
  const auto& chain = pool.error().chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "KESTRO_DATABASE_URL inválida (revisar formato postgres://...)");
  EXPECT_FALSE(chain[1].empty());
}

// Port 1 on loopback is taken to be closed, so a successful build shows that building never dials.
// The pool starts with no open connection, and the defaults fill every timeout that was not
// passed.
TEST(BuildPgPool, WellFormedUrlOfAClosedPortBuildsWithoutConnecting) {
  boost::asio::io_context ioc;
  auto pool = build_pg_pool(ioc.get_executor(), "postgres://kestro@127.0.0.1:1/kestro", 10, 0);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->stats().open, 0u);
  // The third argument of build_pg_pool becomes max_connections.
  EXPECT_EQ(pool->options().max_connections, 10u);
  EXPECT_EQ(pool->options().acquire_timeout, std::chrono::seconds(30));
  EXPECT_EQ(pool->options().idle_timeout, std::chrono::minutes(10));
  EXPECT_EQ(pool->options().max_lifetime, std::chrono::minutes(30));
  EXPECT_EQ(pool->options().tcp.keepalive_idle, std::chrono::seconds(10));
  EXPECT_EQ(pool->options().tcp.keepalive_interval, std::chrono::seconds(5));
  EXPECT_EQ(pool->options().tcp.keepalive_count, 3u);
  EXPECT_EQ(pool->options().tcp.user_timeout, std::chrono::seconds(30));
  // Nothing was queued on the context: no connect attempt, no timer.
  EXPECT_EQ(ioc.poll(), 0u);
}

// The fifth argument sets acquire_timeout and the sixth replaces the TCP settings whole. The 4321
// ms value arrives unrounded, so sub-second precision survives.
TEST(BuildPgPool, ConfiguredTcpTimeoutsReachThePool) {
  boost::asio::io_context ioc;
  infra::pg::TcpTimeouts tcp;
  tcp.keepalive_idle = std::chrono::seconds(7);
  tcp.keepalive_interval = std::chrono::seconds(2);
  tcp.keepalive_count = 9;
  tcp.user_timeout = std::chrono::milliseconds(4321);
  auto pool = build_pg_pool(ioc.get_executor(), "postgres://kestro@127.0.0.1:1/kestro", 10, 0,
                            std::chrono::seconds(1), tcp);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->options().acquire_timeout, std::chrono::seconds(1));
  EXPECT_EQ(pool->options().tcp.keepalive_idle, std::chrono::seconds(7));
  EXPECT_EQ(pool->options().tcp.keepalive_interval, std::chrono::seconds(2));
  EXPECT_EQ(pool->options().tcp.keepalive_count, 9u);
  EXPECT_EQ(pool->options().tcp.user_timeout, std::chrono::milliseconds(4321));
}

}  // namespace
}  // namespace pg_pool_test
}  // namespace kestro::server
