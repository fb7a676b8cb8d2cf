// The reindex of one document over in-memory ports: what a run leaves behind on success and for
// each failing step, the claim that keeps a document to one run, and the restore after a failed
// job insert.

#include "application/usecases/rag/document_ingestion.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "application/ports/embedding_provider_resolver.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_document_chunk_repo.hpp"
#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_document_storage.hpp"
#include "support/fakes/fake_embedding_job_repo.hpp"
#include "support/fakes/fake_embedding_provider.hpp"
#include "support/fakes/fake_knowledge_space_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_vector_store.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace document_reindex_test {
namespace {

namespace ts = testing_support;
using domain::DocumentStatus;
using ts::run_blocking;

// Returns the same provider for any organization, so the reindex embeds with whatever the test put
// in.
class FixedResolver final : public EmbeddingProviderResolver {
 public:
  explicit FixedResolver(std::shared_ptr<EmbeddingProvider> provider)
      : provider_(std::move(provider)) {}
  std::shared_ptr<EmbeddingProvider> for_organization(domain::OrgId) const override {
    return provider_;
  }

 private:
  std::shared_ptr<EmbeddingProvider> provider_;
};

// Copies each character of the text as one byte.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// All members, `org` first, are initialized before this body runs. So the fake stores already
// exist here, and the ids set here replace the ones from the member initializers. The body
// registers an embeddings model, a space that uses it with a 1000/150 recursive chunk strategy,
// and uploads a small markdown document.
struct Pipeline {
  Pipeline() {
    model.id = domain::ModelId::new_id();
    model.organization_id = org;
    model.external_name = "embed-small";
    model.capabilities = {"embeddings"};
    models->add(model);
    space.id = domain::KnowledgeSpaceId::new_id();
    space.organization_id = org;
    space.name = "Manuales";
    space.embedding_model_id = model.id;
    space.vector_collection = "kestro__col";
    space.chunk_strategy_json = R"({"type":"recursive","chunk_size":1000,"overlap":150})";
    spaces->add(space);
    upload("text/markdown", "# Guía\n\nPrimer párrafo del manual.");
  }

  // Creates a new document record in the space with a fresh id and stores its bytes. Later helpers
  // and runs then act on this new document.
  void upload(std::string mime, std::string_view text) {
    document = domain::Document{.id = domain::DocumentId::new_id(),
                                .organization_id = org,
                                .knowledge_space_id = space.id,
                                .title = "guia.md",
                                .mime_type = std::move(mime)};
    documents->add(document);
    put(text);
  }
  // Replaces the stored bytes of the current document, keyed by the space id and document id text.
  void put(std::string_view text) {
    ASSERT_TRUE(run_blocking(storage->put(space.id.str(), document.id.str(), bytes_of(text))));
  }

  // Uses `provider` when a test set one, and the fake `embeddings` otherwise.
  DocumentPipelineDeps deps() {
    std::shared_ptr<EmbeddingProvider> embedder = provider;
    if (!embedder) embedder = embeddings;
    return {documents, spaces, models, chunks, jobs, storage,
            std::make_shared<FixedResolver>(std::move(embedder)), vectors, audit};
  }
  // Each run acts as a new admin user with request id "req-1".
  std::expected<domain::Document, KnowledgeDocError> reindex() {
    AdminActorContext actor{org, domain::UserId::new_id(), "req-1"};
    return run_blocking(run_document_reindex({actor, space.id, document.id, deps()}));
  }
  // Reads the document back from the store and unwraps both the result and the optional.
  domain::Document stored() { return **run_blocking(documents->find(org, document.id)); }
  // Counts only the points in the space's collection whose document_id is this document; it gives
  // 0 when the collection does not exist yet.
  std::size_t points() {
    const auto* all = vectors->points(space.vector_collection);
    if (all == nullptr) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(
        *all, [&](const auto& p) { return p.second.document_id == document.id.str(); }));
  }
  std::vector<domain::DocumentChunk> chunk_rows() {
    return *run_blocking(chunks->list_by_document(org, document.id));
  }

  const domain::OrgId org = domain::OrgId::new_id();
  domain::Model model{.id = domain::ModelId::new_id(),
                      .organization_id = org,
                      .provider_id = domain::ProviderId::new_id()};
  domain::KnowledgeSpace space{.id = domain::KnowledgeSpaceId::new_id(), .organization_id = org};
  domain::Document document{.id = domain::DocumentId::new_id(),
                            .organization_id = org,
                            .knowledge_space_id = space.id};
  std::shared_ptr<ts::FakeDocumentRepo> documents = std::make_shared<ts::FakeDocumentRepo>();
  std::shared_ptr<ts::FakeKnowledgeSpaceRepo> spaces =
      std::make_shared<ts::FakeKnowledgeSpaceRepo>();
  std::shared_ptr<ts::FakeModelRepo> models = std::make_shared<ts::FakeModelRepo>();
  std::shared_ptr<ts::FakeDocumentChunkRepo> chunks = std::make_shared<ts::FakeDocumentChunkRepo>();
  std::shared_ptr<ts::FakeEmbeddingJobRepo> jobs = std::make_shared<ts::FakeEmbeddingJobRepo>();
  std::shared_ptr<ts::FakeDocumentStorage> storage = std::make_shared<ts::FakeDocumentStorage>();
  std::shared_ptr<ts::FakeEmbeddingProvider> embeddings =
      std::make_shared<ts::FakeEmbeddingProvider>();
  std::shared_ptr<EmbeddingProvider> provider;  // in place of `embeddings` when set
  std::shared_ptr<ts::FakeVectorStore> vectors = std::make_shared<ts::FakeVectorStore>();
  std::shared_ptr<ts::FakeAuditLogRepo> audit = std::make_shared<ts::FakeAuditLogRepo>();
};

// Combines the gtest fixture with Pipeline, so tests call its helpers and fields directly.
class Reindex : public testing::Test, public Pipeline {};

// One short paragraph gives one chunk. Its point key is the document id twice, then ":chunk:" and
// the index padded to six digits, here 000000.
TEST_F(Reindex, ASuccessfulRunLeavesTheDocumentReadyWithKeyedChunksAndPoints) {
  auto done = reindex();
  ASSERT_TRUE(done) << static_cast<int>(done.error().kind) << " " << done.error().detail;
  EXPECT_EQ(done->status, DocumentStatus::Ready);
  EXPECT_FALSE(done->error_message);
  ASSERT_EQ(jobs->jobs().size(), 1U);
  EXPECT_EQ(jobs->jobs().back().status, domain::EmbeddingJobStatus::Succeeded);
  const auto rows = chunk_rows();
  ASSERT_EQ(rows.size(), 1U);
  const std::string key = document.id.str() + ":" + document.id.str() + ":chunk:000000";
  EXPECT_EQ(rows[0].vector_point_id, key);
  EXPECT_EQ(points(), 1U);
  ASSERT_FALSE(audit->appended().empty());
  EXPECT_EQ(audit->appended().back().action, "document.reindexed");

  // A second run replaces rather than adds.
  ASSERT_TRUE(reindex());
  // The second run still leaves one chunk row and one point, but it adds a second job record.
  EXPECT_EQ(chunk_rows().size(), 1U);
  EXPECT_EQ(points(), 1U);
  EXPECT_EQ(jobs->jobs().size(), 2U);
}

// With chunk_size 20 and no overlap, each 15-character paragraph such as "palabra1000xyz." makes
// its own chunk. That gives 200 chunks, sent as 96 + 96 + 8.
TEST_F(Reindex, TwoHundredChunksAreEmbeddedInBatchesOfNinetySix) {
  // Stores the space again so the changed strategy takes effect.
  space.chunk_strategy_json = R"({"chunk_size":20,"overlap":0})";
  spaces->add(space);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "palabra" + std::to_string(1000 + i) + "xyz.\n\n";
  put(text);
  ASSERT_TRUE(reindex());
  std::vector<std::size_t> batches;
  for (const auto& call : embeddings->calls()) batches.push_back(call.inputs.size());
  EXPECT_EQ(batches, (std::vector<std::size_t>{96, 96, 8}));
  EXPECT_EQ(points(), 200U);
}

// `arrange` breaks one step before the second run. `reason` is the text expected in the document's
// error_message, the job's last_error and the audit entry.
struct FailCase {
  std::string name;
  std::function<void(Pipeline&)> arrange;
  KnowledgeDocError::Kind kind;
  std::string reason;
};

class ReindexFailure : public Reindex, public testing::WithParamInterface<FailCase> {};

// Missing bytes and unavailable storage share one reason but differ in kind. The lone byte 0xE9 is
// not valid UTF-8, and whitespace-only text counts as empty.
const std::vector<FailCase> kFailCases = {
    {"BytesMissing",
     [](Pipeline& r) { ASSERT_TRUE(run_blocking(r.storage->remove(r.space.id.str(), r.document.id.str()))); },
     KnowledgeDocError::Kind::NotFound, "document_storage_failure"},
    {"StorageUnavailable",
     [](Pipeline& r) { r.storage->fail_next(DocumentStorageError::unavailable("disk gone")); },
     KnowledgeDocError::Kind::Storage, "document_storage_failure"},
    {"PdfHasNoExtractor", [](Pipeline& r) { r.upload("application/pdf", "%PDF-1.4"); },
     KnowledgeDocError::Kind::UnsupportedMimeType, "unsupported_document_extraction_type"},
    {"TextNotUtf8", [](Pipeline& r) { r.put("caf\xE9"); },
     KnowledgeDocError::Kind::UnsupportedMimeType, "document_text_not_utf8"},
    {"TextEmpty", [](Pipeline& r) { r.put(" \n\t "); }, KnowledgeDocError::Kind::Backend,
     "document_text_empty"},
    {"StrategyOverlapNotBelowSize",
     [](Pipeline& r) {
       // An overlap equal to the chunk size is refused as an invalid strategy.
       r.space.chunk_strategy_json = R"({"chunk_size":500,"overlap":500})";
       r.spaces->add(r.space);
     },
     KnowledgeDocError::Kind::Backend, "invalid_chunk_strategy_json"},
    {"EmbeddingFails",
     [](Pipeline& r) { r.embeddings->fail_next(EmbeddingError{"provider down", true}); },
     KnowledgeDocError::Kind::Backend, "EMBEDDING_FAILED"},
    {"VectorStoreRejects",
     [](Pipeline& r) { r.vectors->fail_next(VectorStoreError::invalid_request("bad")); },
     KnowledgeDocError::Kind::Backend, "VECTOR_INDEX_FAILED"},
    {"VectorStoreUnreachable",
     [](Pipeline& r) {
       r.vectors->fail_next(VectorStoreError{"qdrant vector backend unavailable", true,
                                             VectorStoreError::Kind::Unavailable});
     },
     KnowledgeDocError::Kind::Backend, "KNOWLEDGE_SPACE_UNAVAILABLE"},
};

// Each failing step: the document "error" with the reason, the job "failed" with it, one
// "document.reindex_failed" entry, and none of the previous run's points left to retrieve.
TEST_P(ReindexFailure, MarksTheRunFailedAndLeavesNoPoints) {
  // A first run that succeeds leaves one point, so the test can check that the failed run removes
  // it.
  ASSERT_TRUE(reindex());
  ASSERT_EQ(points(), 1U);
  // The failure is arranged only after the first run, so it hits the second run alone.
  GetParam().arrange(*this);
  auto failed = reindex();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, GetParam().kind);
  if (GetParam().reason == "EMBEDDING_FAILED" || GetParam().reason == "VECTOR_INDEX_FAILED") {
    // The routes answer by the code the text carries.
    EXPECT_NE(failed.error().detail.find(GetParam().reason), std::string::npos);
  }
  const auto doc = stored();
  EXPECT_EQ(doc.status, DocumentStatus::Error);
  EXPECT_EQ(doc.error_message, GetParam().reason);
  EXPECT_EQ(jobs->jobs().back().status, domain::EmbeddingJobStatus::Failed);
  EXPECT_EQ(jobs->jobs().back().last_error, GetParam().reason);
  EXPECT_EQ(audit->appended().back().action, "document.reindex_failed");
  // The audit entry's new_value is exactly this JSON with the reason inserted.
  EXPECT_EQ(audit->appended().back().new_value,
            R"({"status":"error","error":")" + GetParam().reason + R"("})");
  EXPECT_EQ(points(), 0U);
}

INSTANTIATE_TEST_SUITE_P(EachStep, ReindexFailure, testing::ValuesIn(kFailCases),
                         [](const auto& info) { return info.param.name; });

// Each refusal must leave no job, no audit entry and the same document status as before the run.
TEST_F(Reindex, ChecksRefuseBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> arrange;
    KnowledgeDocError expected;
  };
  const std::vector<Case> cases = {
      {"DocumentOfAnotherSpace",
       [](Pipeline& r) {
         // The document still points at the old space id, so asking under the new one finds no
         // such document.
         r.space.id = domain::KnowledgeSpaceId::new_id();
         r.spaces->add(r.space);
       },
       KnowledgeDocError::not_found()},
      {"DocumentBeingIngested",
       [](Pipeline& r) {
         // Puts the document into ingestion first, so the reindex refuses it as not reindexable.
         ASSERT_TRUE(run_blocking(r.documents->claim_for_ingestion(r.org, r.document.id)));
       },
       KnowledgeDocError::not_reindexable()},
      {"SpaceDisabled",
       [](Pipeline& r) {
         r.space.status = domain::KnowledgeSpaceStatus::Disabled;
         r.spaces->add(r.space);
       },
       KnowledgeDocError::backend("knowledge space no activo")},
      {"SpaceWithoutModel",
       [](Pipeline& r) {
         r.space.embedding_model_id.reset();
         r.spaces->add(r.space);
       },
       KnowledgeDocError::backend("knowledge space sin modelo de embeddings configurado")},
      {"ModelInactive",
       [](Pipeline& r) {
         r.model.status = domain::ModelStatus::Inactive;
         r.models->add(r.model);
       },
       KnowledgeDocError::backend("modelo de embeddings no activo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Pipeline, so no arrangement carries over to the next case.
    Pipeline fresh;
    c.arrange(fresh);
    // The status is read before the run so the test can see the refusal left it unchanged.
    const auto before = fresh.stored();
    auto refused = fresh.reindex();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    EXPECT_TRUE(fresh.jobs->jobs().empty());
    EXPECT_TRUE(fresh.audit->appended().empty());
    EXPECT_EQ(fresh.stored().status, before.status);
  }
}

// Deletes the document while the embedding call is under way, then embeds as the fake does.
class DeletingEmbeddings final : public EmbeddingProvider {
 public:
  // Keeps a reference to the pipeline, so it must not outlive the Pipeline it was given.
  explicit DeletingEmbeddings(Pipeline& p) : p_(p) {}
  Awaitable<EmbedResult> embed(EmbeddingRequest request) override {
    // The delete happens while the run waits for embeddings; the call then goes to the fake, so
    // the run gets real vectors and goes on to write them.
    auto deleted = co_await p_.documents->soft_delete(p_.org, p_.document.id);
    EXPECT_TRUE(deleted.has_value());
    auto out = co_await p_.embeddings->embed(std::move(request));
    co_return out;
  }

 private:
  Pipeline& p_;
};

// The run goes on to write its points after the delete; refused at the end, it takes back what it
// wrote, chunk rows included, and does not report success.
TEST_F(Reindex, ARunWhoseDocumentIsDeletedMeanwhileTakesBackItsChunksAndPoints) {
  // deps() prefers `provider` over the fake embeddings.
  provider = std::make_shared<DeletingEmbeddings>(*this);
  auto refused = reindex();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), KnowledgeDocError::not_found());
  EXPECT_TRUE(chunk_rows().empty());
  EXPECT_EQ(points(), 0U);
  ASSERT_EQ(jobs->jobs().size(), 1U);
  EXPECT_EQ(jobs->jobs().back().status, domain::EmbeddingJobStatus::Failed);
  // The job records the repository failure reason, not a not-found reason.
  EXPECT_EQ(jobs->jobs().back().last_error, "rag_repo_failure");
  EXPECT_EQ(audit->appended().back().action, "document.reindex_failed");
}

// The document starts in Error with "EMBEDDING_FAILED". After the job insert fails, the document
// must be back in that state with that message, and no audit entry written.
TEST_F(Reindex, AFailedJobInsertGivesTheDocumentBackAsItWas) {
  ASSERT_TRUE(run_blocking(documents->update_status(org, document.id, DocumentStatus::Error,
                                                    std::string("EMBEDDING_FAILED"))));
  // The next call to the job store fails, which makes the job insert the step that fails.
  jobs->fail_next(RepositoryError::backend("connection lost"));
  auto refused = reindex();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KnowledgeDocError::Kind::Backend);
  const auto doc = stored();
  EXPECT_EQ(doc.status, DocumentStatus::Error);
  EXPECT_EQ(doc.error_message, "EMBEDDING_FAILED");
  EXPECT_TRUE(audit->appended().empty());
}

}  // namespace
}  // namespace document_reindex_test
}  // namespace kestro::app
