// The cleanup marks of deleted spaces and documents: only deleted, unmarked rows are pending, in
// id order and by pages; a deleted document carries its space's collection even when the space is
// gone; marks are idempotent and never land on a live row or another organization's.
// Each test has a database of its own, since the pending lists span every organization.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/pg_knowledge_cleanup_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::infra {
namespace pg_knowledge_cleanup_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::DeletedDocument;
using app::DeletedKnowledgeSpace;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::own_database_pool;
using identity_testing::seed_org;
using knowledge_testing::seed_document;
using knowledge_testing::seed_space;
using testing_support::run_blocking;

asio::awaitable<void> soft_delete(pg::Pool& pool, std::string_view table, const std::string& id) {
  const std::string sql =
      "UPDATE kestro." + std::string(table) + " SET deleted_at = now() WHERE id = $1";
  auto done = co_await pool.execute(pg::Statement{.sql = sql}, id);
  EXPECT_TRUE(done.has_value()) << done.error().describe();
}

asio::awaitable<std::string> collection_of(pg::Pool& pool, const domain::KnowledgeSpaceId& id) {
  constexpr pg::Statement kRead{
      .sql = "SELECT vector_collection FROM kestro.knowledge_spaces WHERE id = $1"};
  auto row = co_await pool.query_one(kRead, id);
  co_return row ? row->get<std::string>("vector_collection").value_or("") : "";
}

template <typename Id>
std::vector<Id> sorted(std::vector<Id> ids) {
  std::sort(ids.begin(), ids.end(), [](const Id& a, const Id& b) { return a.str() < b.str(); });
  return ids;
}

asio::awaitable<void> pending_rows() {
  auto pool = co_await own_database_pool();
  PgKnowledgeCleanupRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto gone_space = co_await seed_space(pool, org);
  auto live_space = co_await seed_space(pool, org);
  auto in_gone_live = co_await seed_document(pool, org, gone_space);
  auto in_gone_deleted = co_await seed_document(pool, org, gone_space);
  auto in_live_deleted = co_await seed_document(pool, org, live_space);
  co_await seed_document(pool, org, live_space);  // live in a live space: never pending
  co_await soft_delete(pool, "knowledge_spaces", gone_space.str());
  co_await soft_delete(pool, "documents", in_gone_deleted.str());
  co_await soft_delete(pool, "documents", in_live_deleted.str());
  const std::string gone_collection = co_await collection_of(pool, gone_space);
  const std::string live_collection = co_await collection_of(pool, live_space);

  auto spaces = co_await repo.pending_spaces(std::nullopt, 50);
  EXPECT_EQ(found(spaces),
            std::optional(std::vector<DeletedKnowledgeSpace>{{org, gone_space, gone_collection}}));

  std::vector<DeletedDocument> expected = {
      {org, gone_space, in_gone_deleted, gone_collection},
      {org, live_space, in_live_deleted, live_collection}};
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.document_id.str() < b.document_id.str(); });
  auto documents = co_await repo.pending_documents(std::nullopt, 50);
  EXPECT_EQ(found(documents), std::optional(expected));
  // One row a page: the second page starts above the first row's id.
  auto first = co_await repo.pending_documents(std::nullopt, 1);
  EXPECT_EQ(found(first), std::optional(std::vector<DeletedDocument>{expected[0]}));
  auto second = co_await repo.pending_documents(expected[0].document_id, 1);
  EXPECT_EQ(found(second), std::optional(std::vector<DeletedDocument>{expected[1]}));
  auto past = co_await repo.pending_documents(expected[1].document_id, 1);
  EXPECT_EQ(found(past), std::optional(std::vector<DeletedDocument>{}));

  // A deleted space's bytes are those of every document it held, live or deleted.
  auto held = co_await repo.space_document_ids(org, gone_space);
  EXPECT_EQ(found(held), std::optional(sorted<domain::DocumentId>({in_gone_live, in_gone_deleted})));
  auto other = co_await seed_org(pool);
  auto foreign = co_await repo.space_document_ids(other, gone_space);
  EXPECT_EQ(found(foreign), std::optional(std::vector<domain::DocumentId>{}));
}

TEST(PgKnowledgeCleanupRepo, PendingRowsAreTheDeletedUnmarkedOnesByIdPages) {
  run_blocking(pending_rows());
}

asio::awaitable<void> marks() {
  auto pool = co_await own_database_pool();
  PgKnowledgeCleanupRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto other = co_await seed_org(pool);
  auto space = co_await seed_space(pool, org);
  auto live_space = co_await seed_space(pool, org);
  auto deleted_doc = co_await seed_document(pool, org, live_space);
  auto live_doc = co_await seed_document(pool, org, live_space);
  co_await soft_delete(pool, "knowledge_spaces", space.str());
  co_await soft_delete(pool, "documents", deleted_doc.str());

  // Another organization's mark, or a mark on a live row, changes nothing and succeeds.
  auto foreign_space = co_await repo.mark_space_cleaned(other, space);
  EXPECT_EQ(error_of(foreign_space), "ok");
  auto foreign_doc = co_await repo.mark_document_cleaned(other, deleted_doc);
  EXPECT_EQ(error_of(foreign_doc), "ok");
  auto live_space_mark = co_await repo.mark_space_cleaned(org, live_space);
  EXPECT_EQ(error_of(live_space_mark), "ok");
  auto live_doc_mark = co_await repo.mark_document_cleaned(org, live_doc);
  EXPECT_EQ(error_of(live_doc_mark), "ok");
  auto spaces = co_await repo.pending_spaces(std::nullopt, 50);
  EXPECT_EQ(found(spaces).value_or(std::vector<DeletedKnowledgeSpace>{}).size(), 1U);
  auto documents = co_await repo.pending_documents(std::nullopt, 50);
  EXPECT_EQ(found(documents).value_or(std::vector<DeletedDocument>{}).size(), 1U);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto s = co_await repo.mark_space_cleaned(org, space);
    EXPECT_EQ(error_of(s), "ok");
    auto d = co_await repo.mark_document_cleaned(org, deleted_doc);
    EXPECT_EQ(error_of(d), "ok");
  }
  spaces = co_await repo.pending_spaces(std::nullopt, 50);
  EXPECT_EQ(found(spaces), std::optional(std::vector<DeletedKnowledgeSpace>{}));
  documents = co_await repo.pending_documents(std::nullopt, 50);
  EXPECT_EQ(found(documents), std::optional(std::vector<DeletedDocument>{}));

  // The live rows were not marked: deleted now, they are pending.
  co_await soft_delete(pool, "knowledge_spaces", live_space.str());
  co_await soft_delete(pool, "documents", live_doc.str());
  spaces = co_await repo.pending_spaces(std::nullopt, 50);
  EXPECT_EQ(found(spaces).value_or(std::vector<DeletedKnowledgeSpace>{}).size(), 1U);
  documents = co_await repo.pending_documents(std::nullopt, 50);
  EXPECT_EQ(found(documents).value_or(std::vector<DeletedDocument>{}).size(), 1U);
}

TEST(PgKnowledgeCleanupRepo, MarksAreIdempotentAndTouchOnlyDeletedRowsOfTheOrganization) {
  run_blocking(marks());
}

}  // namespace
}  // namespace pg_knowledge_cleanup_repo_pgtest
}  // namespace kestro::infra
