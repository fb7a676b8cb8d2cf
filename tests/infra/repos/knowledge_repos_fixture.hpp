#pragma once

// Shared by the tests of the knowledge repositories: the rows a space, document or chunk hangs on,
// inserted directly so each test depends only on the repository it exercises.

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/identity_repos_fixture.hpp"

namespace kestro::infra::knowledge_testing {

namespace asio = boost::asio;
using identity_testing::unique_suffix;

// A provider and one of its models, in `org`; returns the model's id.
inline asio::awaitable<domain::ModelId> seed_model(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kProvider{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "VALUES ($1, $2, $3, 'openai_compatible', 'http://127.0.0.1:1')"};
  constexpr pg::Statement kModel{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) VALUES ($1, $2, $3, 'embed-small', 'Embed small')"};
  auto provider = domain::ProviderId::new_id();
  auto p = co_await pool.execute(kProvider, provider, org, "p-" + unique_suffix());
  EXPECT_TRUE(p.has_value()) << p.error().describe();
  auto model = domain::ModelId::new_id();
  auto m = co_await pool.execute(kModel, model, org, provider);
  EXPECT_TRUE(m.has_value()) << m.error().describe();
  co_return model;
}

// A live space of `org` with a fresh name and collection.
inline asio::awaitable<domain::KnowledgeSpaceId> seed_space(pg::Pool& pool, domain::OrgId org) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.knowledge_spaces (id, organization_id, name, vector_collection) "
             "VALUES ($1, $2, $3, $3)"};
  auto id = domain::KnowledgeSpaceId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, "ks-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// A live document of `org` in `space`, with a fresh digest.
inline asio::awaitable<domain::DocumentId> seed_document(pg::Pool& pool, domain::OrgId org,
                                                         domain::KnowledgeSpaceId space) {
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.documents (id, organization_id, knowledge_space_id, title, "
             "storage_uri, mime_type, size_bytes, content_sha256) "
             "VALUES ($1, $2, $3, 'Seed', 'file:///seed', 'text/plain', 1, $4)"};
  auto id = domain::DocumentId::new_id();
  auto done = co_await pool.execute(kInsert, id, org, space, "sha-" + unique_suffix());
  EXPECT_TRUE(done.has_value()) << done.error().describe();
  co_return id;
}

// An organization with one space and one document in it.
struct DocumentOwner {
  domain::OrgId org;
  domain::KnowledgeSpaceId space;
  domain::DocumentId document;
};

inline asio::awaitable<DocumentOwner> seed_document_owner(pg::Pool& pool) {
  auto org = co_await identity_testing::seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto document = co_await seed_document(pool, org, space);
  co_return DocumentOwner{org, space, document};
}

// The soft delete of a space or a document as the repositories write it.
enum class Deleted { Document, Space };

inline pg::Statement soft_delete_statement(Deleted what) {
  return what == Deleted::Document
             ? pg::Statement{.sql = "UPDATE kestro.documents SET deleted_at = now(), "
                                    "status = 'deleted', updated_at = now() WHERE id = $1"}
             : pg::Statement{.sql = "UPDATE kestro.knowledge_spaces SET deleted_at = now(), "
                                    "updated_at = now() WHERE id = $1"};
}

// What a write did when it started behind a delete that another transaction held open.
struct BehindOpenDelete {
  bool waited = false;  // seen waiting on the delete's row lock before the delete committed
  std::string outcome;  // what the write answered
};

// Holds the soft delete of row `id` open in a transaction, starts `write`, waits until the write
// is seen waiting on a lock (30 s at most; it may also finish first), commits the delete and
// gives the write's answer. The pool should be on a database of its own, so no other test's lock
// wait is taken for this one's.
inline asio::awaitable<BehindOpenDelete> write_behind_open_delete(
    pg::Pool& pool, Deleted what, std::string id, asio::awaitable<std::string> write) {
  BehindOpenDelete result;
  auto tx = co_await pool.begin();
  EXPECT_TRUE(tx.has_value()) << tx.error().describe();
  if (!tx) co_return result;
  auto deleted = co_await tx->execute(soft_delete_statement(what), id);
  EXPECT_EQ(deleted.value_or(0), 1U);

  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> outcome;
  asio::steady_timer answered(executor, asio::steady_timer::time_point::max());
  asio::co_spawn(executor, std::move(write), [&](std::exception_ptr e, std::string r) {
    if (e) std::rethrow_exception(e);
    outcome = std::move(r);
    answered.cancel();
  });
  constexpr pg::Statement kWaiting{
      .sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
             "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()"};
  asio::steady_timer pause(executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!result.waited && !outcome && std::chrono::steady_clock::now() < deadline) {
    auto row = co_await pool.query_one(kWaiting);
    result.waited = row && row->get<std::int64_t>("n").value_or(0) > 0;
    if (result.waited) break;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  auto committed = co_await tx->commit();
  EXPECT_TRUE(committed.has_value()) << committed.error().describe();
  if (!outcome) {
    auto [ec] = co_await answered.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled by the write's completion
  }
  result.outcome = outcome.value_or("no answer");
  co_return result;
}

// Ids of a kind, in descending text order: the order the keyset listings return.
template <typename Item>
std::vector<std::string> descending_ids(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id.str());
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

}  // namespace kestro::infra::knowledge_testing
