// What deleted documents and spaces leave behind, against a PostgreSQL database of its own, the
// vector stand-in and files on disk: with the vector store down, the chunk rows and bytes go and
// the row stays pending; once it is back, a sweep removes the points and marks the row; a failed
// step keeps its row pending without holding up the others; sweeping again changes nothing.

#include "application/usecases/rag/knowledge_cleanup.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/ports/vector_store.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/pg_document_chunk_repo.hpp"
#include "infra/repos/pg_knowledge_cleanup_repo.hpp"
#include "infra/storage/local_filesystem_storage.hpp"
#include "infra/vector/qdrant_client.hpp"
#include "infra/vector/qdrant_vector_store.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"
#include "support/standin_handle.hpp"
#include "support/test_env.hpp"

namespace kestro::app {
namespace knowledge_cleanup_pgtest {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ts = testing_support;
using infra::pg::Pool;
using infra::pg::Statement;

// Everything a cleanup touches, for one organization with one space and two indexed documents:
// two points, one chunk row and one file each.
struct World {
  World(Pool p, std::shared_ptr<ts::StandinHandle> s, std::string root)
      : pool(std::move(p)), standin(std::move(s)), dir(std::move(root)) {}

  Pool pool;
  std::shared_ptr<ts::StandinHandle> standin;
  std::string dir;
  KnowledgeCleanupDeps deps;
  domain::OrgId org = domain::OrgId::new_id();  // both replaced by the seeded rows
  domain::KnowledgeSpaceId space = domain::KnowledgeSpaceId::new_id();
  std::string collection;
  std::vector<domain::DocumentId> documents;

  // Builds the expected storage path as root/space/document, the same layout that
  // storage->put(space, document) in make_world is expected to write.
  std::string file_of(const domain::DocumentId& d) const {
    return dir + "/" + space.str() + "/" + d.str();
  }
  std::size_t points() const { return standin->point_count(collection).value_or(0); }
};

// Runs a single-row count query with one text parameter. It returns -1 when there is no row or no
// "n" column, so a broken query can never pass for a real count of zero.
asio::awaitable<std::int64_t> count(Pool& pool, std::string sql, std::string id) {
  const Statement statement{.sql = sql};
  auto row = co_await pool.query_one(statement, id);
  co_return row ? row->get<std::int64_t>("n").value_or(-1) : -1;
}
asio::awaitable<std::int64_t> chunks_of_document(World& w, const domain::DocumentId& d) {
  auto n = co_await count(w.pool,
                          "SELECT count(*) AS n FROM kestro.document_chunks WHERE document_id = $1",
                          d.str());
  co_return n;
}
asio::awaitable<std::int64_t> chunks_of_space(World& w) {
  auto n = co_await count(
      w.pool, "SELECT count(*) AS n FROM kestro.document_chunks WHERE knowledge_space_id = $1",
      w.space.str());
  co_return n;
}
// Only called with fixed table names. The result is true only when exactly one row with this id
// has cleaned_up_at set.
asio::awaitable<bool> cleaned_up(World& w, std::string_view table, std::string id) {
  auto n = co_await count(w.pool,
                          "SELECT count(*) AS n FROM kestro." + std::string(table) +
                              " WHERE id = $1 AND cleaned_up_at IS NOT NULL",
                          std::move(id));
  co_return n == 1;
}
// Setting deleted_at is what the tests rely on to make a row a candidate for the sweep; the EXPECT
// records any database failure without stopping the coroutine.
asio::awaitable<void> soft_delete(World& w, std::string_view table, std::string id) {
  const std::string sql = "UPDATE kestro." + std::string(table) +
                          " SET deleted_at = now() WHERE id = $1";
  const Statement statement{.sql = sql};
  auto done = co_await w.pool.execute(statement, id);
  EXPECT_TRUE(done.has_value());
}

asio::awaitable<std::unique_ptr<World>> make_world() {
  auto executor = co_await asio::this_coro::executor;
  infra::pg::PoolOptions options;
  options.url = ts::create_migrated_database();
  options.acquire_timeout = std::chrono::seconds(10);
  std::string dir = "/tmp/kestro-cleanup.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place through dir.data(), so dir holds the real directory name
  // once it returns.
  EXPECT_NE(::mkdtemp(dir.data()), nullptr);
  auto w = std::make_unique<World>(Pool(executor, std::move(options)),
                                   ts::StandinHandle::start(), std::move(dir));
  auto client = infra::QdrantClient::create(w->standin->url());
  EXPECT_TRUE(client.has_value());
  auto vectors = std::make_shared<infra::QdrantVectorStore>(*client);
  auto chunks = std::make_shared<infra::PgDocumentChunkRepo>(w->pool);
  auto storage = std::make_shared<infra::LocalFilesystemStorage>(
      w->dir, std::make_shared<runtime::CpuPool>(1));
  w->deps = KnowledgeCleanupDeps{.marks = std::make_shared<infra::PgKnowledgeCleanupRepo>(w->pool),
                                 .chunks = chunks,
                                 .storage = storage,
                                 .vectors = vectors};

  // The seeded organization and space replace the placeholder ids; every point, chunk row and file
  // below belongs to them.
  w->org = co_await infra::identity_testing::seed_org(w->pool);
  w->space = co_await infra::knowledge_testing::seed_space(w->pool, w->org);
  // The seeded space's collection is its name.
  constexpr Statement kCollection{
      .sql = "SELECT vector_collection FROM kestro.knowledge_spaces WHERE id = $1"};
  // The collection name is read back from the seeded row. It stays empty if the row is missing,
  // and then ensure_collection and points() both act on an empty name.
  auto row = co_await w->pool.query_one(kCollection, w->space);
  w->collection = row ? row->get<std::string>("vector_collection").value_or("") : "";
  // The collection has dimension 2, which matches the two-element vector given to every point
  // below.
  VectorCollectionSpec spec{w->collection, 2};
  auto ensured = co_await vectors->ensure_collection(std::move(spec));
  EXPECT_TRUE(ensured.has_value());

  for (int i = 0; i < 2; ++i) {
    auto d = co_await infra::knowledge_testing::seed_document(w->pool, w->org, w->space);
    w->documents.push_back(d);
    NewDocumentChunk chunk_row{w->org, d, w->space, 0, "texto", 1};
    auto chunk = co_await chunks->insert(std::move(chunk_row));
    EXPECT_TRUE(chunk.has_value());
    std::vector<VectorPoint> points;
    const std::vector<std::string> keys = {"a", "b"};
    for (const std::string& key : keys) {
      VectorPoint p;
      p.key = d.str() + ":" + key;
      p.organization_id = w->org.str();
      p.knowledge_space_id = w->space.str();
      p.document_id = d.str();
      p.chunk_id = p.key;
      p.content = "texto";
      p.vector = {1, 0};
      p.document_status = "ready";
      points.push_back(std::move(p));
    }
    auto written = co_await vectors->upsert(w->collection, std::move(points));
    EXPECT_TRUE(written.has_value());
    std::vector<std::uint8_t> bytes = {'h', 'o', 'l', 'a'};
    auto stored = co_await storage->put(w->space.str(), d.str(), std::move(bytes));
    EXPECT_TRUE(stored.has_value());
  }
  // Two documents with two points each give the 4 points that the later counts start from.
  EXPECT_EQ(w->points(), 4U);
  co_return w;
}

// A default-constructed stop_token has no stop state, so a stop can never be requested through it.
std::stop_token no_stop() { return std::stop_token(); }

asio::awaitable<void> deleted_document() {
  auto w = co_await make_world();
  const domain::DocumentId gone = w->documents[0];
  const domain::DocumentId kept = w->documents[1];
  co_await soft_delete(*w, "documents", gone.str());

  // Down: the rows and the bytes go, the points cannot, and the row stays pending.
  w->standin->set_down(true);
  DeletedDocument leftovers{w->org, w->space, gone, w->collection};
  // Calling the per-document cleanup directly reports VectorStoreDown. The checks that follow show
  // that the chunk rows and the file are already gone at that point.
  auto first = co_await clean_up_deleted_document(w->deps, std::move(leftovers));
  EXPECT_EQ(first, CleanupOutcome::VectorStoreDown);
  const auto gone_chunks = co_await chunks_of_document(*w, gone);
  EXPECT_EQ(gone_chunks, 0);
  EXPECT_FALSE(fs::exists(w->file_of(gone)));
  const auto marked_while_down = co_await cleaned_up(*w, "documents", gone.str());
  EXPECT_FALSE(marked_while_down);
  // The sweep finds the one soft-deleted document, cannot finish it while the store is down, and
  // reports it as left and the pass as ended early.
  auto down = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(down.has_value());
  EXPECT_EQ(down->cleaned, 0U);
  EXPECT_EQ(down->left, 1U);
  EXPECT_TRUE(down->ended_early);

  // Back: the sweep removes the document's points, and only them, and marks the row.
  w->standin->set_down(false);
  // While the store was down no points were removed, so all 4 are still there.
  EXPECT_EQ(w->points(), 4U);
  auto up = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(up.has_value());
  EXPECT_EQ(up->cleaned, 1U);
  EXPECT_EQ(up->left, 0U);
  EXPECT_FALSE(up->ended_early);
  // 4 points minus the deleted document's 2 leaves the kept document's 2.
  EXPECT_EQ(w->points(), 2U);
  const auto marked_once_up = co_await cleaned_up(*w, "documents", gone.str());
  EXPECT_TRUE(marked_once_up);

  // Nothing is left to do, and the other document is untouched.
  auto again = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(again.has_value());
  // Once the row is marked cleaned up, the sweep does not pick it up again, so it counts nothing
  // in either column.
  EXPECT_EQ(again->cleaned + again->left, 0U);
  EXPECT_EQ(w->points(), 2U);
  const auto kept_chunks = co_await chunks_of_document(*w, kept);
  EXPECT_EQ(kept_chunks, 1);
  EXPECT_TRUE(fs::exists(w->file_of(kept)));
  fs::remove_all(w->dir);
}

TEST(KnowledgeCleanup, ADeletedDocumentsPointsGoOnceTheVectorStoreIsBack) {
  ts::run_blocking(deleted_document());
}

asio::awaitable<void> deleted_space() {
  auto w = co_await make_world();
  // Only the space is soft-deleted, and its documents' rows are left alone. The sweep below still
  // clears their chunks and files and counts the space as one pending item.
  co_await soft_delete(*w, "knowledge_spaces", w->space.str());

  w->standin->set_down(true);
  auto down = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(down.has_value());
  EXPECT_EQ(down->left, 1U);
  EXPECT_TRUE(down->ended_early);
  const auto space_chunks = co_await chunks_of_space(*w);
  EXPECT_EQ(space_chunks, 0);
  // Every file of the space's documents is removed even while the vector store is down.
  for (const auto& d : w->documents) EXPECT_FALSE(fs::exists(w->file_of(d)));
  const auto space_marked_while_down = co_await cleaned_up(*w, "knowledge_spaces", w->space.str());
  EXPECT_FALSE(space_marked_while_down);

  w->standin->set_down(false);
  auto up = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(up.has_value());
  EXPECT_EQ(up->cleaned, 1U);
  // All 4 points go, those of both documents, because the whole space was deleted.
  EXPECT_EQ(w->points(), 0U);
  const auto space_marked_once_up = co_await cleaned_up(*w, "knowledge_spaces", w->space.str());
  EXPECT_TRUE(space_marked_once_up);
  fs::remove_all(w->dir);
}

TEST(KnowledgeCleanup, ADeletedSpaceLeavesNoPointsChunksOrBytesOnceSwept) {
  ts::run_blocking(deleted_space());
}

asio::awaitable<void> failed_step() {
  auto w = co_await make_world();
  for (const auto& d : w->documents) co_await soft_delete(*w, "documents", d.str());

  // A stop asked for before the pass: nothing is tried.
  std::stop_source stopped;
  // The stop is requested before the pass starts, so the sweep cleans nothing, leaves nothing
  // counted as pending, and reports that it ended early.
  stopped.request_stop();
  auto none = co_await sweep_deleted_knowledge(w->deps, stopped.get_token());
  KESTRO_CO_ASSERT(none.has_value());
  EXPECT_EQ(none->cleaned + none->left, 0U);
  EXPECT_TRUE(none->ended_early);
  EXPECT_EQ(w->points(), 4U);

  // The first document's bytes cannot be removed (a directory stands in their place): it stays
  // pending, with its points and chunk rows gone all the same, and the other one is cleaned.
  const domain::DocumentId& stuck = w->documents[0];
  // The file is replaced with a directory that has a child, so removing the file path fails for
  // this document only.
  fs::remove(w->file_of(stuck));
  fs::create_directories(w->file_of(stuck) + "/blocker");
  auto once = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(once.has_value());
  EXPECT_EQ(once->cleaned, 1U);
  EXPECT_EQ(once->left, 1U);
  EXPECT_FALSE(once->ended_early);
  // The stuck document's points are removed as well; only its final mark is held back by the
  // failed file step.
  EXPECT_EQ(w->points(), 0U);
  const auto stuck_chunks = co_await chunks_of_document(*w, stuck);
  EXPECT_EQ(stuck_chunks, 0);
  const auto stuck_marked = co_await cleaned_up(*w, "documents", stuck.str());
  EXPECT_FALSE(stuck_marked);
  const auto other_marked = co_await cleaned_up(*w, "documents", w->documents[1].str());
  EXPECT_TRUE(other_marked);

  // With the blocker gone, the next sweep finds only the stuck document, because the other one is
  // already marked, and it finishes that document.
  fs::remove_all(w->file_of(stuck));
  auto twice = co_await sweep_deleted_knowledge(w->deps, no_stop());
  KESTRO_CO_ASSERT(twice.has_value());
  EXPECT_EQ(twice->cleaned, 1U);
  EXPECT_EQ(twice->left, 0U);
  const auto stuck_marked_at_last = co_await cleaned_up(*w, "documents", stuck.str());
  EXPECT_TRUE(stuck_marked_at_last);
  fs::remove_all(w->dir);
}

TEST(KnowledgeCleanup, AFailedStepKeepsItsRowPendingWithoutHoldingUpTheOthers) {
  ts::run_blocking(failed_step());
}

}  // namespace
}  // namespace knowledge_cleanup_pgtest
}  // namespace kestro::app
