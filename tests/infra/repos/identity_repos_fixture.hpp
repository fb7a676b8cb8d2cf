#pragma once

// Shared by the tests of the identity repositories: one migrated database per test process, a
// pool on the running coroutine's executor, fresh organizations and users to hang rows on, and
// readable error comparisons.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/literal_row.hpp"
#include "support/co_assert.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::identity_testing {

namespace asio = boost::asio;

// Created on first use; every test makes its own rows under fresh ids, so they share it.
inline const std::string& database_url() {
  static const std::string url = testing_support::create_migrated_database();
  return url;
}

inline asio::awaitable<pg::Pool> pool_on(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = std::move(url);
  options.acquire_timeout = std::chrono::seconds(10);
  co_return pg::Pool(executor, std::move(options));
}

inline asio::awaitable<pg::Pool> make_pool() { return pool_on(database_url()); }

// A pool on a freshly migrated database that no other test touches, for tests that count or
// sweep every row of a table.
inline asio::awaitable<pg::Pool> own_database_pool() {
  return pool_on(testing_support::create_migrated_database());
}

// "ok", or the error as RepositoryError::debug() writes it, so failures print readably:
//   EXPECT_EQ(error_of(r), RepositoryError::not_found().debug());
template <typename T>
std::string error_of(const std::expected<T, app::RepositoryError>& r) {
  return r ? "ok" : r.error().debug();
}

// Each case's literal row through `decode`: "ok" or the error as debug() writes it.
template <typename Decode>
asio::awaitable<void> expect_decoding(pg::Pool& pool, const LiteralRow& valid,
                                      const std::vector<DecodeCase>& cases,
                                      Decode decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = literal_row_sql(valid, c);
    auto row = co_await pool.query_one(pg::Statement{.sql = sql});
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    auto decoded = decode(*row);
    EXPECT_EQ(error_of(decoded), c.outcome);
  }
}

// The value of a successful call; a failed call adds a test failure and gives nullopt.
template <typename T>
std::optional<T> found(std::expected<std::optional<T>, app::RepositoryError> r) {
  if (!r) {
    ADD_FAILURE() << "call failed: " << r.error().debug();
    return std::nullopt;
  }
  return std::move(*r);
}
template <typename T>
std::optional<T> found(std::expected<T, app::RepositoryError> r) {
  if (!r) {
    ADD_FAILURE() << "call failed: " << r.error().debug();
    return std::nullopt;
  }
  return std::move(*r);
}

inline std::string inconsistent(std::string_view what) {
  return app::RepositoryError::backend("dato inconsistente en DB: " + std::string(what)).debug();
}

// A fresh 26-character body, unique enough to keep slugs, e-mails and hashes apart.
inline std::string unique_suffix() { return std::string(domain::OrgId::new_id().view().substr(4)); }

// An identifier that passes the schema's prefix check but not the decoder: one character short.
inline std::string short_id(std::string_view prefix) {
  return std::string(prefix) + "_" + unique_suffix().substr(1);
}

// The server keeps microseconds; test instants are whole seconds so they compare exactly.
inline domain::Timestamp at_unix(std::int64_t seconds) {
  return domain::Timestamp(std::chrono::seconds(seconds));
}

// Inserts a live organization and returns its id.
inline asio::awaitable<domain::OrgId> seed_org(pg::Pool& pool) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.organizations (id, slug, name) VALUES ($1, $2, 'Test org')"};
  auto id = domain::OrgId::new_id();
  auto done = co_await pool.execute(kInsert, id, "t-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// Inserts a live active user of `org` and returns its id.
inline asio::awaitable<domain::UserId> seed_user(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
             "VALUES ($1, $2, $3, 'Test user', 'hash')"};
  auto id = domain::UserId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, "u-" + unique_suffix() + "@example.test");
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

}  // namespace kestro::infra::identity_testing
