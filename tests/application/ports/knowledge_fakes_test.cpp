// The in-memory knowledge fakes keep their ports' promises: case-blind names per organization,
// collections unique everywhere, both freed by soft deletion; chunk batches all or nothing and
// returned by index; every scoped call blind to other organizations.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_document_chunk_repo.hpp"
#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_embedding_job_repo.hpp"
#include "support/fakes/fake_knowledge_space_repo.hpp"
#include "support/fakes/fake_vector_store.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {
namespace knowledge_fakes_test {
namespace {

using app::RepositoryError;

// Exercises the knowledge-space, document-chunk, document, embedding-job and vector-store fakes,
// one TEST each with its own fake and fresh ids. Most calls pass an organization id next to the
// row id. Each test repeats such a call under a second organization to show it finds, changes or
// deletes nothing there. Uniqueness is checked by the exact index name in
// RepositoryError::unique_violation, and soft deletion by inserting the same name, collection or
// content again afterwards. The vector store test also covers collection validation, the order of
// search hits and the fail_next switch on health.
TEST(FakeKnowledgeSpaceRepo, NamesAndCollectionsAreUniqueUntilSoftDeleted) {
  FakeKnowledgeSpaceRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto other = domain::OrgId::new_id();
  auto space = run_blocking(repo.insert({.organization_id = org, .name = "Docs",
                                         .vector_collection = "c1"}));
  ASSERT_TRUE(space);
  // With no strategy given, insert fills chunk_strategy_json with the fake's kDefaultStrategy.
  EXPECT_EQ(space->chunk_strategy_json, FakeKnowledgeSpaceRepo::kDefaultStrategy);
  // Docs and docs collide within one organization, because names are compared ignoring case.
  EXPECT_EQ(run_blocking(repo.insert({.organization_id = org, .name = "docs",
                                      .vector_collection = "c2"}))
                .error(),
            RepositoryError::unique_violation("knowledge_spaces_org_name_uidx"));
  // A collection name is unique across organizations, and this clash is reported under the name
  // unknown_unique rather than under an organization-scoped index.
  EXPECT_EQ(run_blocking(repo.insert({.organization_id = other, .name = "x",
                                      .vector_collection = "c1"}))
                .error(),
            RepositoryError::unique_violation("unknown_unique"));
  // find scoped to another organization sees nothing, while find_by_id takes no organization and
  // finds the space.
  EXPECT_FALSE(run_blocking(repo.find(other, space->id))->has_value());
  EXPECT_TRUE(run_blocking(repo.find_by_id(space->id))->has_value());
  // soft_delete from another organization gets not_found and leaves the space live.
  EXPECT_EQ(run_blocking(repo.soft_delete(other, space->id)).error(),
            RepositoryError::not_found());

  // update returns an optional inside the expected, where an empty optional means no matching
  // space, so the check below tests both levels.
  auto cleared = run_blocking(repo.update(
      org, space->id,
      {.description = app::FieldPatch<std::string>::set("d"),
       .status = domain::KnowledgeSpaceStatus::Disabled}));
  ASSERT_TRUE(cleared && cleared->has_value());
  EXPECT_EQ((*cleared)->description, std::optional<std::string>("d"));
  // The clear patch sets description back to nullopt, while status, absent from this patch, stays
  // Disabled.
  auto again = run_blocking(
      repo.update(org, space->id, {.description = app::FieldPatch<std::string>::clear()}));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->description, std::nullopt);
  EXPECT_EQ((*again)->status, domain::KnowledgeSpaceStatus::Disabled);

  // After soft deletion, both the name in another case and the collection c1 can be used again.
  ASSERT_TRUE(run_blocking(repo.soft_delete(org, space->id)));
  EXPECT_TRUE(run_blocking(repo.insert({.organization_id = org, .name = "DOCS",
                                        .vector_collection = "c1"})));
  // Listing with limit 0 still returns the one live space.
  EXPECT_EQ(run_blocking(repo.list(org, std::nullopt, 0))->size(), 1u);
}

TEST(FakeDocumentChunkRepo, BatchesAreAllOrNothingAndScopedToTheOrganization) {
  FakeDocumentChunkRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto doc = domain::DocumentId::new_id();
  const auto space = domain::KnowledgeSpaceId::new_id();
  // Each chunk shares organization, document and space, and only the index and its content differ.
  auto chunk = [&](std::int32_t index) {
    return app::NewDocumentChunk{org, doc, space, index, "c" + std::to_string(index), 1};
  };
  // The chunks are inserted out of order and returned sorted by chunk_index.
  auto stored = run_blocking(repo.insert_many({chunk(2), chunk(0), chunk(1)}));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[0].chunk_index, 0);
  EXPECT_EQ((*stored)[2].chunk_index, 2);
  // Index 1 already exists, so the whole batch fails and chunk 3 is not stored either, leaving
  // three chunks.
  EXPECT_EQ(run_blocking(repo.insert_many({chunk(3), chunk(1)})).error(),
            RepositoryError::unique_violation("document_chunks_doc_index_uidx"));
  EXPECT_EQ(repo.chunks().size(), 3u);

  const auto other = domain::OrgId::new_id();
  // A chunk asked for from another organization is not_found.
  EXPECT_EQ(run_blocking(repo.set_vector_point(other, (*stored)[0].id, "p")).error(),
            RepositoryError::not_found());
  // A batch that includes an unknown chunk id still succeeds, and the known chunk gets its point
  // p1.
  ASSERT_TRUE(run_blocking(repo.set_vector_points(org, {{(*stored)[1].id, "p1"},
                                                         {domain::DocumentChunkId::new_id(), "x"}})));
  EXPECT_EQ(run_blocking(repo.find(org, (*stored)[1].id)).value()->vector_point_id,
            std::optional<std::string>("p1"));
  // Deleting by space under another organization removes 0 chunks, while deleting by document
  // under the owning organization removes all 3.
  EXPECT_EQ(run_blocking(repo.delete_by_knowledge_space(other, space)).value(), 0u);
  EXPECT_EQ(run_blocking(repo.delete_by_document(org, doc)).value(), 3u);
}

TEST(FakeDocumentRepo, AContentIsLiveOncePerSpace) {
  FakeDocumentRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto space = domain::KnowledgeSpaceId::new_id();
  auto document = [&](std::string sha) {
    return app::NewDocument{.id = domain::DocumentId::new_id(),
                            .organization_id = org,
                            .knowledge_space_id = space,
                            .title = "t",
                            .storage_uri = "u",
                            .mime_type = "text/plain",
                            .content_sha256 = std::move(sha)};
  };
  auto first = run_blocking(repo.insert(document("a")));
  ASSERT_TRUE(first);
  // The same content hash in the same space violates documents_ks_sha_uidx.
  EXPECT_EQ(run_blocking(repo.insert(document("a"))).error(),
            RepositoryError::unique_violation("documents_ks_sha_uidx"));
  ASSERT_TRUE(run_blocking(repo.soft_delete(org, first->id)));
  // Soft deleting the first document frees its hash for a new one.
  EXPECT_TRUE(run_blocking(repo.insert(document("a"))));
}

TEST(FakeEmbeddingJobRepo, EveryStatusButPendingCountsAnAttempt) {
  FakeEmbeddingJobRepo repo;
  const auto org = domain::OrgId::new_id();
  auto job = run_blocking(repo.insert({org, domain::DocumentId::new_id()}));
  ASSERT_TRUE(job);
  using S = domain::EmbeddingJobStatus;
  // Four of the five transitions are not Pending, which gives attempts 4, and both started_at and
  // finished_at end up set.
  for (S status : {S::Pending, S::Running, S::Failed, S::Running, S::Succeeded}) {
    ASSERT_TRUE(run_blocking(repo.update_status(org, job->id, status, std::nullopt)));
  }
  auto last = run_blocking(repo.find(org, job->id));
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->attempts, 4);
  EXPECT_TRUE((*last)->started_at.has_value());
  EXPECT_TRUE((*last)->finished_at.has_value());
}

TEST(FakeVectorStore, SearchesStayInTheOrganizationsSpaceAndDeletesAreScoped) {
  FakeVectorStore store;
  // A blank collection name is refused with this exact message.
  EXPECT_EQ(run_blocking(store.ensure_collection({" ", 2})).error().message,
            "invalid vector collection request");
  ASSERT_TRUE(run_blocking(store.ensure_collection({"c", 2})));
  auto point = [](std::string org, std::string ks, std::string doc, std::string chunk,
                  std::vector<float> v) {
    return app::VectorPoint{.key = chunk,
                            .organization_id = std::move(org),
                            .knowledge_space_id = std::move(ks),
                            .document_id = std::move(doc),
                            .chunk_id = std::move(chunk),
                            .content = "x",
                            .vector = std::move(v),
                            .document_status = "ready"};
  };
  // This point is in the searched organization and space but flagged document_deleted, so search
  // leaves it out.
  auto deleted = point("o", "k", "d3", "c4", {1, 0});
  deleted.document_deleted = true;
  ASSERT_TRUE(run_blocking(store.upsert(
      "c", {point("o", "k", "d1", "c1", {1, 0}), point("o", "k", "d2", "c2", {0, 1}),
            point("p", "k", "d1", "c3", {1, 0}), deleted})));
  // The search queries with {1, 0.1} in collection c, organization o and space k, top 5. c1 ranks
  // above c2, c3 belongs to organization p, and c4's document is deleted.
  auto hits = run_blocking(store.search({"c", "o", "k", {1, 0.1f}, 5}));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].chunk_id, "c1");
  EXPECT_EQ((*hits)[1].chunk_id, "c2");

  // Deleting d1 under organization o removes only c1, because c3 also has d1 but belongs to p.
  // That leaves three points.
  ASSERT_TRUE(run_blocking(store.delete_document({"c", "o", "k", "d1"})));
  EXPECT_EQ(store.points("c")->size(), 3u);
  // Deleting space k under organization o removes c2 and c4.
  ASSERT_TRUE(run_blocking(store.delete_knowledge_space({"c", "o", "k"})));
  EXPECT_EQ(store.points("c")->size(), 1u);  // the other organization's point
  // Deleting in a collection that does not exist still succeeds.
  EXPECT_TRUE(run_blocking(store.delete_knowledge_space({"missing", "o", "k"})));

  // The armed error is returned by one health call, and the next call succeeds.
  store.fail_next(FakeVectorStore::unavailable(true));
  EXPECT_EQ(run_blocking(store.health()).error(), FakeVectorStore::unavailable(true));
  EXPECT_TRUE(run_blocking(store.health()));
}

}  // namespace
}  // namespace knowledge_fakes_test
}  // namespace kestro::testing_support
