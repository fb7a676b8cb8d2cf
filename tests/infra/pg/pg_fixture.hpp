#pragma once

// Shared by the PostgreSQL client tests: pools over scratch databases, and a way to look at
// the server from outside the pool under test.

#include <cstdint>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "infra/pg/pool.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::pg::testing {

namespace asio = boost::asio;

// The database name of a libpq URL (the path, without the query).
inline std::string database_name(const std::string& url) {
  const auto slash = url.rfind('/');
  const auto query = url.find('?', slash);
  return url.substr(slash + 1, query == std::string::npos ? std::string::npos : query - slash - 1);
}

inline PoolOptions options_for(std::string url) {
  PoolOptions o;
  o.url = std::move(url);
  o.acquire_timeout = std::chrono::seconds(10);
  return o;
}

// A pool on the current coroutine's executor.
inline asio::awaitable<Pool> make_pool(PoolOptions options) {
  auto executor = co_await asio::this_coro::executor;
  co_return Pool(executor, std::move(options));
}

// Server-side connections to `database`, counted through a pool of its own.
inline asio::awaitable<std::int64_t> server_connections(Pool& admin, std::string database) {
  constexpr Statement kCount{
      .sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = $1 AND backend_type = "
             "'client backend'"};
  auto row = co_await admin.query_one(kCount, database);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return -1;
  }
  auto n = row->get<std::int64_t>("n");
  co_return n.value_or(-1);
}

}  // namespace kestro::infra::pg::testing
