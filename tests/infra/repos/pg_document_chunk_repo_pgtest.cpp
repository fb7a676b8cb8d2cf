// Document chunks: batches written whole or not at all and returned by index, vector references
// set one by one or in bulk, deletes by document and by space, every operation blind to other
// organizations, and rows that break the record refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/knowledge_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_document_chunk_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_document_chunk_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::ChunkVectorPoint;
using app::NewDocumentChunk;
using app::RepositoryError;
using domain::DocumentChunk;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using knowledge_testing::DocumentOwner;
using knowledge_testing::seed_document;
using knowledge_testing::seed_document_owner;
using knowledge_testing::seed_space;
using testing_support::run_blocking;

using Found = std::optional<DocumentChunk>;
// Exercises PgDocumentChunkRepo against a live pool. Each coroutine seeds a document owner
// (organization, space and document) through the knowledge fixtures and writes chunks built by
// new_chunk. Results are checked against counts from stored_chunks, which reads the table directly
// and bypasses the repository. Errors are compared as debug text: kNotFound for parents out of
// reach and kIndexTaken for the unique index on document and chunk index. Literal rows feed
// decode_document_chunk to pin which values it refuses.
const std::string kNotFound = RepositoryError::not_found().debug();
// The unique violation names this index, so a repeated index within a document is reported with
// this exact text.
const std::string kIndexTaken =
    RepositoryError::unique_violation("document_chunks_doc_index_uidx").debug();

// Content and token count both depend on the index, so each chunk can be told apart when read
// back. For example, index 2 gives "Fragmento 2 — ñ" with 5 tokens, and the non-ASCII text checks
// the round trip.
NewDocumentChunk new_chunk(const DocumentOwner& o, std::int32_t index) {
  return {.organization_id = o.org,
          .document_id = o.document,
          .knowledge_space_id = o.space,
          .chunk_index = index,
          .content = "Fragmento " + std::to_string(index) + " — ñ",
          .token_count = 3 + index};
}

std::vector<std::int32_t> indexes_of(const std::vector<DocumentChunk>& chunks) {
  std::vector<std::int32_t> out;
  for (const auto& c : chunks) out.push_back(c.chunk_index);
  return out;
}

// Chunks of `document`, counted outside the repository.
asio::awaitable<std::int64_t> stored_chunks(pg::Pool& pool, const domain::DocumentId& document) {
  constexpr pg::Statement kCount{
      .sql = "SELECT count(*) AS n FROM kestro.document_chunks WHERE document_id = $1"};
  auto row = co_await pool.query_one(kCount, document);
  // -1 when the query or the column read fails. No real count can be -1, so a failure never looks
  // like a match.
  co_return row ? row->get<std::int64_t>("n").value_or(-1) : -1;
}

asio::awaitable<void> insert_many_by_index() {
  auto pool = co_await make_pool();
  PgDocumentChunkRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  // The batch is given out of order (2, 0, 1) to show that insert_many returns its chunks sorted
  // by index.
  const std::vector<NewDocumentChunk> batch = {new_chunk(owner, 2), new_chunk(owner, 0),
                                               new_chunk(owner, 1)};
  auto inserted = co_await repo.insert_many(batch);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  EXPECT_EQ(indexes_of(*inserted), (std::vector<std::int32_t>{0, 1, 2}));
  for (const auto& c : *inserted) {
    SCOPED_TRACE(c.chunk_index);
    EXPECT_TRUE(domain::DocumentChunkId::parse(c.id.view()).has_value());
    EXPECT_EQ(c.organization_id, owner.org);
    EXPECT_EQ(c.document_id, owner.document);
    EXPECT_EQ(c.knowledge_space_id, owner.space);
    EXPECT_EQ(c.content, new_chunk(owner, c.chunk_index).content);
    EXPECT_EQ(c.token_count, 3 + c.chunk_index);
    // New chunks come back without a vector point and with metadata "{}".
    EXPECT_EQ(c.vector_point_id, std::nullopt);
    EXPECT_EQ(c.metadata_json, "{}");
  }
  EXPECT_NE((*inserted)[0].id, (*inserted)[1].id);
  auto listed = co_await repo.list_by_document(owner.org, owner.document);
  // list_by_document returns the same chunks, in the same index order, as insert_many did.
  EXPECT_EQ(found(listed), std::optional(*inserted));
  auto one = co_await repo.find(owner.org, (*inserted)[1].id);
  EXPECT_EQ(found(one), Found((*inserted)[1]));

  auto other = co_await identity_testing::seed_org(pool);
  auto foreign = co_await repo.find(other, (*inserted)[1].id);
  EXPECT_EQ(found(foreign), Found());
  auto foreign_list = co_await repo.list_by_document(other, owner.document);
  // Another organization's list is an empty vector, not an error, so its contents give nothing
  // away.
  EXPECT_EQ(found(foreign_list), std::optional(std::vector<DocumentChunk>{}));
}

TEST(PgDocumentChunkRepo, InsertManyReturnsTheBatchByIndexWithFreshIds) {
  run_blocking(insert_many_by_index());
}

asio::awaitable<void> all_or_nothing() {
  auto pool = co_await make_pool();
  PgDocumentChunkRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  // One chunk at index 0 is stored first, and every case below must leave the count at exactly 1.
  auto single = co_await repo.insert(new_chunk(owner, 0));
  KESTRO_CO_ASSERT(single.has_value()) << error_of(single);
  EXPECT_EQ(single->chunk_index, 0);

  struct Case {
    std::string name;
    std::vector<NewDocumentChunk> batch;
    std::string outcome;
  };
  // The first batch fails on index 0 after index 1, which would fit on its own, so nothing of it
  // may remain. The second repeats an index inside the batch. The negative index is refused by the
  // database and reported as a backend error carrying its sqlstate.
  const std::vector<Case> cases = {
      {"IndexTheDocumentHas", {new_chunk(owner, 1), new_chunk(owner, 0)}, kIndexTaken},
      {"IndexRepeatedInTheBatch", {new_chunk(owner, 5), new_chunk(owner, 5)}, kIndexTaken},
      {"NegativeIndex", {new_chunk(owner, 6), new_chunk(owner, -1)},
       RepositoryError::backend("db error sqlstate=23514").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert_many(c.batch);
    EXPECT_EQ(error_of(r), c.outcome);
    auto n = co_await stored_chunks(pool, owner.document);
    EXPECT_EQ(n, 1);
  }
  // A single insert hits the same unique index as the batch and reports the same text.
  auto again = co_await repo.insert(new_chunk(owner, 0));
  EXPECT_EQ(error_of(again), kIndexTaken);
  auto unknown_document_arg = new_chunk(owner, 9);
  unknown_document_arg.document_id = domain::DocumentId::new_id();
  auto unknown_document = co_await repo.insert(unknown_document_arg);
  // An unknown document through the single insert comes back as a backend error with its sqlstate,
  // not as kNotFound.
  EXPECT_EQ(error_of(unknown_document), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgDocumentChunkRepo, ABatchWithAConflictStoresNothing) { run_blocking(all_or_nothing()); }

// Wraps insert_many as an awaitable yielding only the error text, so it can be handed to
// write_behind_open_delete and started behind the open delete.
asio::awaitable<std::string> insert_outcome(PgDocumentChunkRepo& repo,
                                            std::vector<NewDocumentChunk> batch) {
  auto r = co_await repo.insert_many(std::move(batch));
  co_return error_of(r);
}

// A batch lands only while its document and that document's space are live: a delete committed
// before it, or held open while it starts and committed after, leaves it refused and stores
// nothing. The open delete is the race of a delete landing during the insert: the insert has to
// wait for it rather than read past it.
asio::awaitable<void> deleted_parents() {
  auto pool = co_await identity_testing::own_database_pool();
  PgDocumentChunkRepo repo(pool);
  using knowledge_testing::Deleted;
  struct Case {
    std::string name;
    Deleted what;
    bool held_open;
  };
  const std::vector<Case> cases = {
      {"DocumentDeletedBefore", Deleted::Document, false},
      {"SpaceDeletedBefore", Deleted::Space, false},
      {"DocumentDeletedDuring", Deleted::Document, true},
      {"SpaceDeletedDuring", Deleted::Space, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = co_await seed_document_owner(pool);
    // The id of whichever parent the case deletes: the document itself or its space.
    const std::string id = c.what == Deleted::Document ? owner.document.str() : owner.space.str();
    std::vector<NewDocumentChunk> batch = {new_chunk(owner, 0), new_chunk(owner, 1)};
    if (c.held_open) {
      auto behind = co_await knowledge_testing::write_behind_open_delete(
          pool, c.what, id, insert_outcome(repo, std::move(batch)));
      EXPECT_TRUE(behind.waited) << "the insert read past the open delete";
      EXPECT_EQ(behind.outcome, kNotFound);
    } else {
      auto deleted = co_await pool.execute(knowledge_testing::soft_delete_statement(c.what), id);
      // Exactly one row must be soft-deleted, or the case would not test a deleted parent.
      EXPECT_EQ(deleted.value_or(0), 1U);
      auto r = co_await repo.insert_many(std::move(batch));
      EXPECT_EQ(error_of(r), kNotFound);
    }
    // Zero chunks in every case, whether the delete committed first or landed while the insert was
    // waiting.
    auto n = co_await stored_chunks(pool, owner.document);
    EXPECT_EQ(n, 0);
  }

  // One chunk of a deleted document refuses the whole batch, its live document's rows too.
  auto live = co_await seed_document_owner(pool);
  auto gone = co_await seed_document(pool, live.org, live.space);
  auto deleted = co_await pool.execute(
      knowledge_testing::soft_delete_statement(Deleted::Document), gone);
  EXPECT_EQ(deleted.value_or(0), 1U);
  auto of_gone = new_chunk(live, 0);
  of_gone.document_id = gone;
  // The live document's chunk comes first. Its count of 0 afterwards shows the whole batch was
  // rolled back, not just the refused chunk.
  std::vector<NewDocumentChunk> mixed = {new_chunk(live, 0), of_gone};
  auto r = co_await repo.insert_many(std::move(mixed));
  EXPECT_EQ(error_of(r), kNotFound);
  auto n = co_await stored_chunks(pool, live.document);
  EXPECT_EQ(n, 0);
}

TEST(PgDocumentChunkRepo, InsertManyStoresNothingForADeletedDocumentOrSpace) {
  run_blocking(deleted_parents());
}

asio::awaitable<void> empty_lists_touch_nothing() {
  auto pool = co_await make_pool();
  PgDocumentChunkRepo repo(pool);
  // A closed pool fails every statement: success proves none was sent.
  pool.close();
  const std::vector<NewDocumentChunk> no_chunks;
  auto inserted = co_await repo.insert_many(no_chunks);
  // An empty batch returns an empty vector, and an empty list of points returns ok, both without
  // touching the closed pool.
  EXPECT_EQ(found(inserted), std::optional(std::vector<DocumentChunk>{}));
  const std::vector<ChunkVectorPoint> no_points;
  auto set = co_await repo.set_vector_points(domain::OrgId::new_id(), no_points);
  EXPECT_EQ(error_of(set), "ok");
  auto closed = co_await repo.list_by_document(domain::OrgId::new_id(), domain::DocumentId::new_id());
  // The control: a call that does send a statement fails with pool closed, showing the pool really
  // is closed.
  EXPECT_EQ(error_of(closed), RepositoryError::backend("pool closed").debug());
}

TEST(PgDocumentChunkRepo, EmptyListsSucceedWithoutAStatement) {
  run_blocking(empty_lists_touch_nothing());
}

asio::awaitable<void> vector_points() {
  auto pool = co_await make_pool();
  PgDocumentChunkRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  auto other = co_await seed_document_owner(pool);
  const std::vector<NewDocumentChunk> mine_arg = {new_chunk(owner, 0), new_chunk(owner, 1)};
  auto mine = co_await repo.insert_many(mine_arg);
  KESTRO_CO_ASSERT(mine.has_value()) << error_of(mine);
  auto theirs = co_await repo.insert(new_chunk(other, 0));
  KESTRO_CO_ASSERT(theirs.has_value()) << error_of(theirs);

  // Bulk: a stored chunk, an id of no chunk and another organization's chunk.
  const std::vector<ChunkVectorPoint> points = {
      {(*mine)[1].id, "11111111-1111-5111-8111-111111111111"},
      {domain::DocumentChunkId::new_id(), "22222222-2222-5222-8222-222222222222"},
      {theirs->id, "33333333-3333-5333-8333-333333333333"},
  };
  // Still ok with an unknown id and a foreign chunk in the list. Bulk setting skips them rather
  // than failing the batch.
  auto set = co_await repo.set_vector_points(owner.org, points);
  EXPECT_EQ(error_of(set), "ok");
  auto listed = co_await repo.list_by_document(owner.org, owner.document);
  auto l = found(listed);
  KESTRO_CO_ASSERT(l.has_value() && l->size() == 2);
  // Only chunk 1 was named among owner.org's own chunks, so chunk 0 keeps no vector point.
  EXPECT_EQ((*l)[0].vector_point_id, std::nullopt);
  EXPECT_EQ((*l)[1].vector_point_id, std::optional<std::string>(points[0].vector_point_id));
  auto untouched = co_await repo.find(other.org, theirs->id);
  EXPECT_EQ(found(untouched), Found(*theirs));

  // One by one: another organization's chunk is NotFound and stays as it was.
  auto foreign = co_await repo.set_vector_point(owner.org, theirs->id, "x");
  // Unlike the bulk call, setting one foreign chunk reports not-found.
  EXPECT_EQ(error_of(foreign), kNotFound);
  auto still = co_await repo.find(other.org, theirs->id);
  EXPECT_EQ(found(still), Found(*theirs));
  auto own = co_await repo.set_vector_point(owner.org, (*mine)[0].id, "p0");
  EXPECT_EQ(error_of(own), "ok");
  auto read = co_await repo.find(owner.org, (*mine)[0].id);
  auto r = found(read);
  KESTRO_CO_ASSERT(r.has_value());
  EXPECT_EQ(r->vector_point_id, std::optional<std::string>("p0"));
}

TEST(PgDocumentChunkRepo, VectorReferencesAreSetOnlyOnTheOrganizationsChunks) {
  run_blocking(vector_points());
}

// Rows: 3 chunks on owner.document and 2 on second_doc in owner.space, 2 on a document in another
// space, and 1 chunk of another organization filed under owner.space.
asio::awaitable<void> deletes() {
  auto pool = co_await make_pool();
  PgDocumentChunkRepo repo(pool);
  auto owner = co_await seed_document_owner(pool);
  auto second_doc = co_await seed_document(pool, owner.org, owner.space);
  auto other_space = co_await seed_space(pool, owner.org);
  auto other_space_doc = co_await seed_document(pool, owner.org, other_space);
  auto other = co_await identity_testing::seed_org(pool);
  // Another organization's document filed under this space.
  auto intruder_doc = co_await seed_document(pool, other, owner.space);

  // Builds n chunks with indexes 0 to n-1 for the given owner triple.
  auto add = [](const domain::OrgId& org, const domain::KnowledgeSpaceId& space,
                const domain::DocumentId& doc, int n) {
    std::vector<NewDocumentChunk> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({.organization_id = org, .document_id = doc, .knowledge_space_id = space,
                     .chunk_index = i, .content = "c", .token_count = 1});
    }
    return out;
  };
  const std::vector<std::vector<NewDocumentChunk>> batches = {
      add(owner.org, owner.space, owner.document, 3), add(owner.org, owner.space, second_doc, 2),
      add(owner.org, other_space, other_space_doc, 2), add(other, owner.space, intruder_doc, 1)};
  for (const auto& batch : batches) {
    auto stored = co_await repo.insert_many(batch);
    KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
  }

  auto foreign = co_await repo.delete_by_document(other, owner.document);
  // Another organization deleting this document removes nothing and gets 0, not an error.
  EXPECT_EQ(found(foreign), std::optional<std::uint64_t>(0));
  auto by_document = co_await repo.delete_by_document(owner.org, owner.document);
  EXPECT_EQ(found(by_document), std::optional<std::uint64_t>(3));
  auto none_left = co_await repo.delete_by_document(owner.org, owner.document);
  // A repeat delete returns 0 rather than not-found.
  EXPECT_EQ(found(none_left), std::optional<std::uint64_t>(0));
  auto second_left = co_await stored_chunks(pool, second_doc);
  EXPECT_EQ(second_left, 2);

  auto by_space = co_await repo.delete_by_knowledge_space(owner.org, owner.space);
  // Two: only second_doc's chunks remain in owner.space for owner.org. The intruder's chunk in the
  // same space and the other space's chunks stay.
  EXPECT_EQ(found(by_space), std::optional<std::uint64_t>(2));
  auto second_gone = co_await stored_chunks(pool, second_doc);
  EXPECT_EQ(second_gone, 0);
  auto other_space_left = co_await stored_chunks(pool, other_space_doc);
  EXPECT_EQ(other_space_left, 2);
  auto intruder_left = co_await stored_chunks(pool, intruder_doc);
  EXPECT_EQ(intruder_left, 1);
}

TEST(PgDocumentChunkRepo, DeletesCountTheRowsOfOneDocumentOrOneSpaceOfTheOrganization) {
  run_blocking(deletes());
}

class PgDocumentChunkRepoDecode : public testing::TestWithParam<DecodeCase> {};

// The chunk counterpart of the conversation decoders, built on the same valid literal row and
// per-case column swap.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + domain::DocumentChunkId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"document_id", "'" + domain::DocumentId::new_id().str() + "'"},
      {"knowledge_space_id", "'" + domain::KnowledgeSpaceId::new_id().str() + "'"},
      {"chunk_index", "0::int4"},
      {"content", "'c'"},
      {"token_count", "1::int4"},
      {"vector_point_id", "NULL::text"},
      {"metadata_json", "'{}'"},
      {"created_at", "now()"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_document_chunk(*row)), c.outcome);
}

TEST_P(PgDocumentChunkRepoDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode(GetParam()));
}

// Bad ids are inconsistent rows. A chunk index of the wrong width or a null content fails reading
// the column and comes back as a backend column error.
INSTANTIATE_TEST_SUITE_P(
    All, PgDocumentChunkRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'chk_abc'", inconsistent("DocumentChunkId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"DocumentIdOfAnotherKind", "document_id", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("DocumentId con formato inválido")},
        {"ShortSpaceId", "knowledge_space_id", "'ks_1'",
         inconsistent("KnowledgeSpaceId con formato inválido")},
        {"IndexOfEightBytes", "chunk_index", "0::int8",
         RepositoryError::backend("column error").debug()},
        {"NullContent", "content", "NULL::text", RepositoryError::backend("column error").debug()},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_document_chunk_repo_pgtest
}  // namespace kestro::infra
