// Retrieval over in-memory ports: the byte budget of the context, every refusal in its order,
// and the sources of a search.

#include "application/usecases/rag/retrieval.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_embedding_provider.hpp"
#include "support/fakes/fake_knowledge_space_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_vector_store.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace retrieval_test {
namespace {

namespace ts = testing_support;
using ts::run_blocking;

// Builds a hit with a fixed chunk id, title "t" and score 0.5. Only content and document vary,
// which is all the budget table needs.
VectorSearchHit hit(std::string content, std::string doc = "doc_a") {
  return VectorSearchHit{std::move(doc), "doc_a:chunk:000000", std::move(content), "t", 0.5F};
}

// context is the exact expected text. sources is how many hits are kept as sources, which can
// exceed what appears in the context.
struct BudgetCase {
  std::string name;
  std::vector<std::string> contents;
  std::uint64_t budget;
  std::string context;
  std::size_t sources;
};

class ContextBudget : public testing::TestWithParam<BudgetCase> {};

// Beyond the exact text, checks that the context never exceeds the budget in bytes.
TEST_P(ContextBudget, CutsOnCharacterBoundariesWithinTheBudget) {
  std::vector<VectorSearchHit> hits;
  for (const auto& c : GetParam().contents) hits.push_back(hit(c));
  RagContext out;
  assemble_rag_context(std::move(hits), GetParam().budget, out);
  EXPECT_EQ(out.context, GetParam().context);
  EXPECT_EQ(out.sources.size(), GetParam().sources);
  EXPECT_LE(out.context.size(), GetParam().budget);
}

// Worked examples with two 6-byte contents and the 2-byte "\n\n" separator. Budget 10 leaves 2
// bytes after the separator, so "gh" is kept. Budget 8 leaves nothing after the separator, so both
// the separator and the second hit's source are dropped. Budget 14 fits exactly. In the three-byte
// row, "ab" takes 2 bytes, and the next character would need 5 in total, so the cut falls before
// it and "c" is lost too.
const std::vector<BudgetCase> kBudgetCases = {
    {"SecondContentCut", {"abcdef", "ghijkl"}, 10, "abcdef\n\ngh", 2},
    {"NoRoomPastTheSeparator", {"abcdef", "ghijkl"}, 8, "abcdef", 1},
    {"ExactFit", {"abcdef", "ghijkl"}, 14, "abcdef\n\nghijkl", 2},
    // A two-byte first character does not fit one byte: its source stays, the context stays
    // empty, and the next hit comes without a separator.
    {"FirstCutToNothing", {"\xC3\xA9t\xC3\xA9", "a"}, 1, "a", 2},
    {"CutBeforeAThreeByteCharacter", {"ab\xE2\x82\xAC" "c"}, 4, "ab", 1},
    {"NoHits", {}, 8000, "", 0},
};
// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Table, ContextBudget, testing::ValuesIn(kBudgetCases),
                         [](const auto& info) { return info.param.name; });

// Answers every call with one empty vector.
class EmptyVectors final : public EmbeddingProvider {
 public:
  // Returns one vector with no elements, so retrieval receives the right number of vectors but one
  // without dimensions.
  Awaitable<EmbedResult> embed(EmbeddingRequest) override {
    EmbeddingResult out;
    out.vectors.emplace_back();
    co_return out;
  }
};

// Seeds a model offering "chat" and "embeddings", a knowledge space using that model and the
// collection "kestro__col", and two ready documents, "uno" and "dos", each with one point. The
// constructor body gives model and space new ids, replacing those set by the member initializers.
struct Retrieval {
  Retrieval() {
    model.id = domain::ModelId::new_id();
    model.organization_id = org;
    model.external_name = "embed-small";
    model.capabilities = {"chat", "embeddings"};
    models->add(model);
    space.id = domain::KnowledgeSpaceId::new_id();
    space.organization_id = org;
    space.name = "Manuales";
    space.embedding_model_id = model.id;
    space.vector_collection = "kestro__col";
    spaces->add(space);
    run_blocking(vectors->ensure_collection({"kestro__col", 4}));
    // Both points carry the same vector, so they score alike and their order in results is not
    // fixed.
    for (const std::string text : {"uno", "dos"}) {
      domain::Document document{.id = domain::DocumentId::new_id(),
                                .organization_id = org,
                                .knowledge_space_id = space.id,
                                .title = "t-" + text};
      documents->add(document);
      document_ids.push_back(document.id);
      VectorPoint p;
      p.organization_id = org.str();
      p.knowledge_space_id = space.id.str();
      p.document_id = document.id.str();
      p.chunk_id = document.id.str() + ":chunk:000000";
      p.content = text;
      p.vector = {1, 1, 1, 1};
      p.document_status = "ready";
      p.title = "t-" + text;
      run_blocking(vectors->upsert("kestro__col", {p}));
    }
  }
  // Builds a request for the fixture's own organization and space, with the given query and a
  // top_k of 4, as the expected RagDecision below reflects.
  RagRequest request(std::string query = "¿qué?") {
    return RagRequest{org.str(), space.id.str(), {}, std::move(query), 8000, 4};
  }
  // The provider member is passed rather than embeddings, so a row can swap the provider while the
  // fake's call log stays readable.
  std::expected<RagContext, RagError> retrieve(RagRequest r) {
    return run_blocking(
        retrieve_rag_context({spaces, models, provider, vectors, documents}, std::move(r)));
  }

  // org is declared before model and space, so their initializers read an id that is already set.
  const domain::OrgId org = domain::OrgId::new_id();
  domain::Model model{.id = domain::ModelId::new_id(),
                      .organization_id = org,
                      .provider_id = domain::ProviderId::new_id()};
  domain::KnowledgeSpace space{.id = domain::KnowledgeSpaceId::new_id(), .organization_id = org};
  std::shared_ptr<ts::FakeKnowledgeSpaceRepo> spaces =
      std::make_shared<ts::FakeKnowledgeSpaceRepo>();
  std::shared_ptr<ts::FakeModelRepo> models = std::make_shared<ts::FakeModelRepo>();
  std::shared_ptr<ts::FakeEmbeddingProvider> embeddings =
      std::make_shared<ts::FakeEmbeddingProvider>();
  std::shared_ptr<ts::FakeVectorStore> vectors = std::make_shared<ts::FakeVectorStore>();
  std::shared_ptr<EmbeddingProvider> provider = embeddings;  // the one retrieval calls
  std::shared_ptr<ts::FakeDocumentRepo> documents = std::make_shared<ts::FakeDocumentRepo>();
  std::vector<domain::DocumentId> document_ids;  // of "uno", then "dos"
};

// The query "  manual  " reaches the provider trimmed to "manual", and it is embedded under the
// model's external name. RagDecision is compared whole: the space id, 4, false and 2 sources.
TEST(RetrieveRagContext, ReturnsTheHitsAsSourcesAndTheirDecision) {
  Retrieval r;
  auto got = r.retrieve(r.request("  manual  "));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sources.size(), 2U);
  EXPECT_EQ(got->rag_decision, (RagDecision{r.space.id.str(), 4, false, 2}));
  // Either order is accepted because both hits score equally.
  EXPECT_TRUE(got->context == "uno\n\ndos" || got->context == "dos\n\nuno") << got->context;
  ASSERT_EQ(r.embeddings->calls().size(), 1U);
  EXPECT_EQ(r.embeddings->calls()[0].inputs, std::vector<std::string>{"manual"});
  EXPECT_EQ(r.embeddings->calls()[0].model, "embed-small");
}

// A deleted document's points may outlive its row until the cleanup removes them; they are
// never retrieved.
TEST(RetrieveRagContext, LeavesOutTheHitsOfDeletedDocuments) {
  Retrieval r;
  // Soft-deletes "uno". Its point stays in the vector store, so the hit is dropped by the document
  // check, not by the search.
  run_blocking(r.documents->soft_delete(r.org, r.document_ids[0]));
  auto got = r.retrieve(r.request());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->sources.size(), 1U);
  EXPECT_EQ(got->sources[0].document_id, r.document_ids[1].str());
  EXPECT_EQ(got->context, "dos");
  EXPECT_EQ(got->rag_decision.sources_count, 1U);
}

// arrange changes the fixture and the request before retrieval runs.
struct RefusalCase {
  std::string name;
  std::function<void(Retrieval&, RagRequest&)> arrange;
  RagError expected;
  bool embeds = false;  // whether the embedding provider was reached
};

class RetrievalRefusal : public testing::TestWithParam<RefusalCase> {};

// The embeds flag is compared with whether the fake recorded any call. In the EmptyVector row the
// provider is swapped away from the fake, so the flag is false there.
TEST_P(RetrievalRefusal, EndsWithItsError) {
  Retrieval r;
  RagRequest req = r.request();
  GetParam().arrange(r, req);
  auto got = r.retrieve(std::move(req));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), GetParam().expected);
  EXPECT_EQ(!r.embeddings->calls().empty(), GetParam().embeds);
}

const RepositoryError kDown = RepositoryError::backend("connection refused");

// Rows follow the order of the checks. BlankQuery and NotInTheAllowedList also make every space
// lookup fail, so getting their own error proves those checks come before any lookup. The last
// three rows fail after embedding, so embeds is true for them.
const std::vector<RefusalCase> kRefusals = {
    {"BlankQueryBeforeAnyLookup",
     [](Retrieval& r, RagRequest& q) {
       // A query of only spaces and tabs counts as empty.
       q.query = " \t ";
       r.spaces->fail_all(kDown);
     },
     RagError::EmptyQuery},
    {"TopKZero", [](Retrieval&, RagRequest& q) { q.top_k = 0; }, RagError::EmptyQuery},
    {"NotInTheAllowedListBeforeAnyLookup",
     [](Retrieval& r, RagRequest& q) {
       // A freshly made id never equals the fixture space's id, so the allowed list excludes it.
       q.allowed_knowledge_space_ids = {domain::KnowledgeSpaceId::new_id().str()};
       r.spaces->fail_all(kDown);
     },
     RagError::NotAllowed},
    {"SpaceOfAnotherOrganization",
     [](Retrieval&, RagRequest& q) { q.organization_id = domain::OrgId::new_id().str(); },
     RagError::SpaceUnavailable},
    {"SpaceLookupFails", [](Retrieval& r, RagRequest&) { r.spaces->fail_next(kDown); },
     RagError::StoreUnavailable},
    {"SpaceDisabled",
     [](Retrieval& r, RagRequest&) {
       // Adding the changed copy again is how each row alters what the repo returns for the space.
       r.space.status = domain::KnowledgeSpaceStatus::Disabled;
       r.spaces->add(r.space);
     },
     RagError::SpaceNotSearchable},
    {"CollectionBlank",
     [](Retrieval& r, RagRequest&) {
       r.space.vector_collection = "   ";
       r.spaces->add(r.space);
     },
     RagError::SpaceNotSearchable},
    {"NoEmbeddingModel",
     [](Retrieval& r, RagRequest&) {
       // Clearing the optional model id leaves the space with no embedding model.
       r.space.embedding_model_id.reset();
       r.spaces->add(r.space);
     },
     RagError::SpaceNotSearchable},
    {"ModelLookupFails", [](Retrieval& r, RagRequest&) { r.models->fail_next(kDown); },
     RagError::StoreUnavailable},
    {"ModelInactive",
     [](Retrieval& r, RagRequest&) {
       r.model.status = domain::ModelStatus::Inactive;
       r.models->add(r.model);
     },
     RagError::EmbeddingModelUnavailable},
    {"CapabilityMatchedExactly",
     [](Retrieval& r, RagRequest&) {
       // Neither "Embeddings" nor "embedding" equals "embeddings", so the model counts as unable
       // to embed.
       r.model.capabilities = {"Embeddings", "embedding"};
       r.models->add(r.model);
     },
     RagError::EmbeddingModelUnavailable},
    {"EmbeddingFails",
     [](Retrieval& r, RagRequest&) { r.embeddings->fail_next(EmbeddingError{"down", true}); },
     RagError::EmbeddingFailed, true},
    {"EmptyVector",
     [](Retrieval& r, RagRequest&) { r.provider = std::make_shared<EmptyVectors>(); },
     RagError::EmbeddingFailed, false},
    {"SearchRejected",
     [](Retrieval& r, RagRequest&) {
       // An invalid-request error from search maps to VectorSearchRejected, while the Unavailable
       // kind below maps to VectorBackendUnavailable.
       r.vectors->fail_next(VectorStoreError::invalid_request("bad filter"));
     },
     RagError::VectorSearchRejected, true},
    {"SearchUnreachable",
     [](Retrieval& r, RagRequest&) {
       r.vectors->fail_next(VectorStoreError{"qdrant vector backend unavailable", true,
                                             VectorStoreError::Kind::Unavailable});
     },
     RagError::VectorBackendUnavailable, true},
    {"LiveDocumentCheckFails", [](Retrieval& r, RagRequest&) { r.documents->fail_next(kDown); },
     RagError::StoreUnavailable, true},
};
// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(Table, RetrievalRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace retrieval_test
}  // namespace kestro::app
