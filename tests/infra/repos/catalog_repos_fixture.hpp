#pragma once

// Shared by the tests of the settings and catalog repositories: a provider to hang credentials
// and models on, a pool that sends nothing, and a walk over plain (page-less) lists.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/identity_repos_fixture.hpp"

namespace kestro::infra::identity_testing {

// Inserts a live provider of `org` and returns its id.
inline boost::asio::awaitable<domain::ProviderId> seed_provider(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "VALUES ($1, $2, $3, 'openai_compatible', 'https://llm.example.test/v1')"};
  auto id = domain::ProviderId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, "p-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// A pool that is already closed: a call that reaches it fails with "pool closed", so a call
// that answers anything else sent no statement.
inline boost::asio::awaitable<pg::Pool> closed_pool() {
  auto executor = co_await boost::asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = database_url();
  pg::Pool pool(executor, std::move(options));
  pool.close();
  co_return pool;
}

// Walks a plain list the way a client does: each call asks for the rows after the last item of
// the previous one, until a call returns fewer than it asked for. `list(after, limit)` returns
// the awaitable of an expected vector of items with `id`. Returns the ids in the order they
// came, so a test can see skipped and repeated rows.
template <typename Id, typename List>
boost::asio::awaitable<std::vector<std::string>> walk_list(List list, std::uint32_t limit) {
  std::vector<std::string> ids;
  std::optional<Id> after;
  // Bounded, so a cursor that never advances fails the test instead of hanging it.
  for (int page = 0; page < 1000; ++page) {
    auto result = co_await list(after, limit);
    if (!result) {
      ADD_FAILURE() << "list failed: " << result.error().debug();
      co_return ids;
    }
    for (const auto& item : *result) ids.push_back(item.id.str());
    if (result->size() < limit || result->empty()) co_return ids;
    after = result->back().id;
  }
  ADD_FAILURE() << "the pages never ended";
  co_return ids;
}

}  // namespace kestro::infra::identity_testing
