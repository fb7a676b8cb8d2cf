#pragma once

// Walks a paged listing the way a client does: each page asks for the entries after the last
// item of the previous one. Returns the ids in the order they came, so a test can see skipped
// and repeated rows.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "domain/ids.hpp"

namespace kestro::infra::identity_testing {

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

}  // namespace kestro::infra::identity_testing
