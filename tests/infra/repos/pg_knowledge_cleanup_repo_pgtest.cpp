// The cleanup marks of deleted spaces and documents: only deleted, unmarked rows are pending, in
// id order and by pages; a deleted document carries its space's collection even when the space is
// gone; marks are idempotent and never land on a live row or another organization's.
// Each test has a database of its own, since the pending lists span every organization.

#include <algorithm>
#include <optional>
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
  auto now = co_await repo.current_time();
  KESTRO_CO_ASSERT(now.has_value()) << now.error().debug();
  const domain::Timestamp since = *now;

  // Another organization's mark, or a mark on a live row, changes nothing and succeeds.
  auto foreign_space = co_await repo.mark_space_cleaned(other, space, since);
  EXPECT_EQ(found(foreign_space), std::optional(true));
  auto foreign_doc = co_await repo.mark_document_cleaned(other, deleted_doc, since);
  EXPECT_EQ(found(foreign_doc), std::optional(true));
  auto live_space_mark = co_await repo.mark_space_cleaned(org, live_space, since);
  EXPECT_EQ(found(live_space_mark), std::optional(true));
  auto live_doc_mark = co_await repo.mark_document_cleaned(org, live_doc, since);
  EXPECT_EQ(found(live_doc_mark), std::optional(true));
  auto spaces = co_await repo.pending_spaces(std::nullopt, 50);
  EXPECT_EQ(found(spaces).value_or(std::vector<DeletedKnowledgeSpace>{}).size(), 1U);
  auto documents = co_await repo.pending_documents(std::nullopt, 50);
  EXPECT_EQ(found(documents).value_or(std::vector<DeletedDocument>{}).size(), 1U);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto s = co_await repo.mark_space_cleaned(org, space, since);
    EXPECT_EQ(found(s), std::optional(true));
    auto d = co_await repo.mark_document_cleaned(org, deleted_doc, since);
    EXPECT_EQ(found(d), std::optional(true));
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

// An ingestion run writes its chunks and points before it ends its job; a cleanup removes what
// is there after it read the clock. So a run still open, or one whose job changed since then, may
// have written after the removal: the deleted document, and its deleted space, stay pending.
asio::awaitable<void> marks_wait_for_runs() {
  auto pool = co_await own_database_pool();
  PgKnowledgeCleanupRepo repo(pool);
  struct Case {
    std::string name;
    std::optional<std::string> job_before;  // the run's job before the cleanup read the clock
    std::optional<std::string> job_after;   // the status it moved to (or was made in) after that
    bool marked;
  };
  const std::vector<Case> cases = {
      {"NoRun", std::nullopt, std::nullopt, true},
      {"RunPending", "pending", std::nullopt, false},
      {"RunRunning", "running", std::nullopt, false},
      {"RunSucceededBefore", "succeeded", std::nullopt, true},
      {"RunFailedBefore", "failed", std::nullopt, true},
      {"RunEndedSince", "running", "succeeded", false},
      {"RunMadeAndEndedSince", std::nullopt, "failed", false},
  };
  constexpr pg::Statement kInsertJob{
      .sql = "INSERT INTO kestro.embedding_jobs (id, organization_id, document_id, status) "
             "VALUES ($1, $2, $3, $4)"};
  constexpr pg::Statement kMoveJob{
      .sql = "UPDATE kestro.embedding_jobs SET status = $2, updated_at = now() WHERE id = $1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto org = co_await seed_org(pool);
    auto space = co_await seed_space(pool, org);
    auto doc = co_await seed_document(pool, org, space);
    // A run in another space of the organization holds neither row.
    auto busy_space = co_await seed_space(pool, org);
    auto busy_doc = co_await seed_document(pool, org, busy_space);
    auto busy = co_await pool.execute(kInsertJob, domain::EmbeddingJobId::new_id(), org, busy_doc,
                                      "running");
    EXPECT_TRUE(busy.has_value());
    const domain::EmbeddingJobId job = domain::EmbeddingJobId::new_id();
    if (c.job_before) {
      auto made = co_await pool.execute(kInsertJob, job, org, doc, *c.job_before);
      EXPECT_TRUE(made.has_value());
    }
    co_await soft_delete(pool, "documents", doc.str());
    co_await soft_delete(pool, "knowledge_spaces", space.str());
    auto now = co_await repo.current_time();
    KESTRO_CO_ASSERT(now.has_value()) << now.error().debug();
    if (c.job_after && c.job_before) {
      auto moved = co_await pool.execute(kMoveJob, job, *c.job_after);
      EXPECT_EQ(moved.value_or(0), 1U);
    } else if (c.job_after) {
      auto made = co_await pool.execute(kInsertJob, job, org, doc, *c.job_after);
      EXPECT_TRUE(made.has_value());
    }

    auto document_mark = co_await repo.mark_document_cleaned(org, doc, *now);
    EXPECT_EQ(found(document_mark), std::optional(c.marked));
    auto space_mark = co_await repo.mark_space_cleaned(org, space, *now);
    EXPECT_EQ(found(space_mark), std::optional(c.marked));
    auto documents = co_await repo.pending_documents(std::nullopt, 200);
    const auto pending_documents = found(documents).value_or(std::vector<DeletedDocument>{});
    EXPECT_EQ(std::ranges::count(pending_documents, doc, &DeletedDocument::document_id),
              c.marked ? 0 : 1);
    auto spaces = co_await repo.pending_spaces(std::nullopt, 200);
    const auto pending_spaces = found(spaces).value_or(std::vector<DeletedKnowledgeSpace>{});
    EXPECT_EQ(std::ranges::count(pending_spaces, space, &DeletedKnowledgeSpace::knowledge_space_id),
              c.marked ? 0 : 1);
  }
}

TEST(PgKnowledgeCleanupRepo, MarksWaitForIngestionRunsThatMayHaveWrittenSinceTheCleanupBegan) {
  run_blocking(marks_wait_for_runs());
}

}  // namespace
}  // namespace pg_knowledge_cleanup_repo_pgtest
}  // namespace kestro::infra
