#pragma once

// Paged listings: walking them the way a client does, and the limit clamping the append-only
// logs share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "support/co_assert.hpp"

namespace kestro::infra::identity_testing {

// The ids of listed items, in listing order.
template <typename Item>
std::vector<std::string> ids_of(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id.str());
  return ids;
}

// An id of the kind `prefix` whose text sorts by `first`: '2'..'7' before 'a'..'z'.
inline std::string id_starting(std::string_view prefix, char first) {
  auto body = unique_suffix();
  body[0] = first;
  return std::string(prefix) + "_" + body;
}

// Seven rows for a paging test: id order disagrees with time order, and three rows share one
// instant. The ids are of the kind `prefix`; the rows are in insertion order.
struct PagingRows {
  struct Row {
    std::string id;
    domain::Timestamp at;
  };
  std::vector<Row> rows;                   // z (oldest), 2 (newest), m c 7 (one instant), b y
  std::vector<std::string> listing_order;  // (occurred_at, id) descending
  std::string absent_cursor;               // an id of no row, starting 'd'
  std::vector<std::string> below_cursor;   // rows whose id sorts below it, in listing order
};

inline PagingRows paging_rows(std::string_view prefix) {
  const auto base = at_unix(1'750'000'000);
  PagingRows out;
  out.rows = {
      {id_starting(prefix, 'z'), base},  // oldest, highest id
      {id_starting(prefix, '2'), base + std::chrono::seconds(3)},  // newest, lowest id
      {id_starting(prefix, 'm'), base + std::chrono::seconds(2)},
      {id_starting(prefix, 'c'), base + std::chrono::seconds(2)},
      {id_starting(prefix, '7'), base + std::chrono::seconds(2)},
      {id_starting(prefix, 'b'), base + std::chrono::seconds(1)},
      {id_starting(prefix, 'y'), base + std::chrono::seconds(1)},
  };
  const auto& r = out.rows;
  // Newest; the tie by id m, c, 7; y then b; oldest.
  out.listing_order = {r[1].id, r[2].id, r[3].id, r[4].id, r[6].id, r[5].id, r[0].id};
  out.absent_cursor = id_starting(prefix, 'd');
  out.below_cursor = {r[1].id, r[3].id, r[4].id, r[5].id};
  return out;
}

// Walks the listing the way a client does: each page asks for the entries after the last item
// of the previous one. Returns the ids in the order they came, so a test can see skipped and
// repeated rows.
// `Query` has `after` and `limit`; `repo.list(org, query)` returns a page of items with `id`.
template <typename Repo, typename Query>
boost::asio::awaitable<std::vector<std::string>> walk_pages(Repo& repo, domain::OrgId org,
                                                            Query query) {
  std::vector<std::string> ids;
  // Bounded, so a cursor that never advances fails the test instead of hanging it.
  for (int page = 0; page < 1000; ++page) {
    auto result = co_await repo.list(org, query);
    if (!result) {
      ADD_FAILURE() << "list failed: " << result.error().debug();
      co_return ids;
    }
    for (const auto& item : result->items) ids.push_back(item.id.str());
    if (!result->has_more || result->items.empty()) co_return ids;
    query.after = result->items.back().id;
  }
  ADD_FAILURE() << "the pages never ended";
  co_return ids;
}

// A cursor naming no row of the organization keeps the rows whose id sorts below it, in listing
// order. `Id` is the listed id type.
template <typename Query, typename Id, typename Repo>
boost::asio::awaitable<void> expect_unknown_cursor_falls_back(Repo& repo, domain::OrgId org,
                                                              const PagingRows& rows) {
  auto cursor = Id::parse(rows.absent_cursor);
  KESTRO_CO_ASSERT(cursor.has_value());
  const Query query{.after = *cursor};
  auto page_result = co_await repo.list(org, query);
  auto page = found(std::move(page_result));
  KESTRO_CO_ASSERT(page.has_value());
  EXPECT_EQ(ids_of(page->items), rows.below_cursor);
}

// A listing clamps its limit to 1..200 and starts with the newest row whatever the limit.
// `seed` inserts, into organization $1, one row per id of the text array $2, the n-th (from 1)
// at 1'800'000'000 + n seconds; `new_id()` makes an id of the listed kind.
template <typename Query, typename Repo, typename NewId>
boost::asio::awaitable<void> expect_limit_clamped(pg::Pool& pool, Repo& repo, pg::Statement seed,
                                                  NewId new_id) {
  auto org = co_await seed_org(pool);
  std::vector<std::string> ids;
  for (int i = 0; i < 201; ++i) ids.push_back(new_id().str());
  auto seeded = co_await pool.execute(seed, org, ids);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();

  struct Case {
    std::string name;
    std::uint32_t limit;
    std::size_t items;
  };
  const std::vector<Case> cases = {
      {"zero counts as one", 0, 1},
      {"within range", 2, 2},
      {"the maximum", 200, 200},
      {"above the maximum", 500, 200},
      {"far above the maximum", 1000, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Query query{.limit = c.limit};
    auto page_result = co_await repo.list(org, query);
    auto page = found(std::move(page_result));
    KESTRO_CO_ASSERT(page.has_value());
    EXPECT_EQ(page->items.size(), c.items);
    EXPECT_TRUE(page->has_more);
    KESTRO_CO_ASSERT(!page->items.empty());
    EXPECT_EQ(page->items.front().id.str(), ids.back());  // newest first
  }
}

}  // namespace kestro::infra::identity_testing
