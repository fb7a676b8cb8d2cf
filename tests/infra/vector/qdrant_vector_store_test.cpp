// The vector store against the in-process stand-in: what each operation sends (checked on the
// recorded requests), what it refuses before sending, the tenant filter of searches, batched
// upserts, deletes after the existence check, health, and the error mapping.

#include "infra/vector/qdrant_vector_store.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/vector/qdrant.pb.h"
#include "infra/vector/vector_point.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::infra {
namespace qdrant_vector_store_test {
namespace {

using app::VectorStoreError;
using testing_support::CapturedEvent;
using testing_support::LogCapture;
using testing_support::run_blocking;
using testing_support::VectorFault;
using testing_support::VectorMethod;
using testing_support::VectorStandin;

// Expected error for a backend failure that may be retried; EXPECT_EQ compares message, retryable
// flag and kind together, so all three must match.
const VectorStoreError kUnavailableRetryable{"qdrant vector backend unavailable", true,
                                             VectorStoreError::Kind::Unavailable};
// Same message and kind as kUnavailableRetryable but final; the tests expect it when the server
// refuses a request it would refuse again, such as NotFound or InvalidArgument.
const VectorStoreError kUnavailableFinal{"qdrant vector backend unavailable", false,
                                         VectorStoreError::Kind::Unavailable};

// Yields "ok" on success, otherwise the error message with " (retryable)" appended when the flag
// is set, so tests can compare against "ok" and failure output shows the cause.
std::string outcome(const app::VectorStore::DoneResult& r) {
  return r ? "ok" : r.error().message + (r.error().retryable ? " (retryable)" : "");
}

// Events of target vector.qdrant with this message.
std::vector<CapturedEvent> events_of(const LogCapture& logs, std::string_view message) {
  std::vector<CapturedEvent> out;
  // Matches on both target and message, so an event with the same text under another target is not
  // counted.
  for (auto& e : logs.events()) {
    if (e.target == "vector.qdrant" && e.message == message) out.push_back(std::move(e));
  }
  return out;
}

// Builds a point whose key equals its chunk id, with fixed content, status "ready", title "Title"
// and not deleted; tests then change single fields to get the variants they need.
app::VectorPoint point(std::string org, std::string ks, std::string doc, std::string chunk,
                       std::vector<float> vector) {
  // key is initialized from chunk before chunk_id moves it away, because designated initializers
  // run in declaration order; moving chunk first would leave key empty.
  return {.key = chunk,
          .organization_id = std::move(org),
          .knowledge_space_id = std::move(ks),
          .document_id = std::move(doc),
          .chunk_id = std::move(chunk),
          .content = "content",
          .vector = std::move(vector),
          .document_status = "ready",
          .title = "Title",
          .document_deleted = false};
}

// `n` points of one document with distinct chunk ids.
std::vector<app::VectorPoint> many_points(std::size_t n) {
  std::vector<app::VectorPoint> out;
  for (std::size_t i = 0; i < n; ++i) {
    // All points share organization, space, document and vector {1, 0}, so only the chunk id sets
    // each point's id; for n = 257 the chunks run chk_0 to chk_256.
    out.push_back(point("org_1", "ks_1", "doc_1", "chk_" + std::to_string(i), {1, 0}));
  }
  return out;
}

// The key and keyword or bool of each must condition, in order.
std::vector<std::string> must_of(const qdrant::Filter& filter) {
  std::vector<std::string> out;
  // Each must condition is read as a field condition; a keyword match renders as e.g.
  // "organization_id=org_a" and a boolean one as "document_deleted=false".
  for (const auto& c : filter.must()) {
    const auto& m = c.field().match();
    out.push_back(c.field().key() + "=" +
                  (m.match_value_case() == qdrant::Match::kBoolean
                       ? std::string(m.boolean() ? "true" : "false")
                       : m.keyword()));
  }
  return out;
}

// Each test gets a fresh in-process server, a client aimed at its URL and a store built on that
// client, so recorded requests and stored points start empty.
class QdrantVectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = VectorStandin::start();
    // A fatal failure in SetUp skips the test body, so no test runs without a started server.
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    // client_ is kept next to store_ so tests can reach the same server through the client
    // directly, as with get_collection or a raw upsert_points.
    auto client = QdrantClient::create(standin_->url());
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
    store_ = std::make_unique<QdrantVectorStore>(client_);
  }

  // Runs ensure_collection to completion and fails with the rendered error when it does not
  // succeed.
  void create(const std::string& name, std::uint64_t size) {
    auto done = run_blocking(store_->ensure_collection({name, size}));
    ASSERT_TRUE(done) << outcome(done);
  }
  // Same as create but for upsert; the points vector is moved into the call.
  void upsert(const std::string& name, std::vector<app::VectorPoint> points) {
    auto done = run_blocking(store_->upsert(name, std::move(points)));
    ASSERT_TRUE(done) << outcome(done);
  }

  // Parses the i-th recorded request body of the given method as Message; when fewer requests were
  // recorded, EXPECT_LT fails and a default message is returned, so later checks fail instead of
  // reading out of range.
  template <typename Message>
  Message request(VectorMethod method, std::size_t i) {
    auto recorded = standin_->requests(method);
    Message message;
    EXPECT_LT(i, recorded.size());
    if (i < recorded.size()) {
      EXPECT_TRUE(message.ParseFromString(recorded[i].body));
    }
    return message;
  }

  std::unique_ptr<VectorStandin> standin_;
  std::shared_ptr<QdrantClient> client_;
  std::unique_ptr<QdrantVectorStore> store_;
};

// Only construction is exercised here; the single INFO event with compatibility_check=skipped must
// appear before any call reaches a server.
TEST(QdrantVectorStore, ConstructionLogsThatTheVersionCheckIsLeftToHealth) {
  // The capture is created before the client and store so the event logged by construction is
  // caught.
  LogCapture logs;
  auto client = QdrantClient::create("http://127.0.0.1:1");
  ASSERT_TRUE(client);
  QdrantVectorStore store(*client);
  const auto events = events_of(
      logs, "qdrant client compatibility check skipped; server version is logged by health_check");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "INFO");
  EXPECT_EQ(events[0].fields.at("compatibility_check"), "skipped");
}

// Every invalid input must fail as a final InvalidRequest, with no request recorded by the server
// and no backend error logged.
TEST_F(QdrantVectorStoreTest, InvalidArgumentsAreRefusedBeforeAnyCall) {
  LogCapture logs;
  const auto invalid = [](std::string message) {
    return VectorStoreError{std::move(message), false, VectorStoreError::Kind::InvalidRequest};
  };
  const auto collection = invalid("invalid vector collection request");
  const auto upsert_error = invalid("invalid vector upsert request");
  const auto search_error = invalid("invalid vector search request");
  const auto delete_error = invalid("invalid vector delete request");
  // Blank names include tab, ideographic space (U+3000) and no-break space (U+00A0), so the
  // blankness check covers Unicode whitespace and not just ASCII spaces.
  const std::vector<std::pair<std::string, app::VectorStore::DoneResult>> done = {
      {"EmptyCollectionName", run_blocking(store_->ensure_collection({"", 3}))},
      {"BlankCollectionName", run_blocking(store_->ensure_collection({" \t\u3000", 3}))},
      {"VectorSizeZero", run_blocking(store_->ensure_collection({"docs", 0}))},
      {"UpsertBlankCollection", run_blocking(store_->upsert("  ", many_points(1)))},
      {"UpsertNoPoints", run_blocking(store_->upsert("docs", {}))},
      {"DeleteBlankCollection", run_blocking(store_->delete_document({"\u00a0", "o", "k", "d"}))},
      {"DeleteBlankDocument", run_blocking(store_->delete_document({"docs", "o", "k", " "}))},
      {"SpaceDeleteBlankCollection", run_blocking(store_->delete_knowledge_space({"", "o", "k"}))},
      {"SpaceDeleteBlankSpace", run_blocking(store_->delete_knowledge_space({"docs", "o", " "}))},
  };
  // Aligned by index with done; refusals of delete_knowledge_space share the message of
  // delete_document.
  const std::vector<VectorStoreError> expected = {
      collection,   collection,   collection,   upsert_error, upsert_error,
      delete_error, delete_error, delete_error, delete_error};
  for (std::size_t i = 0; i < done.size(); ++i) {
    SCOPED_TRACE(done[i].first);
    ASSERT_FALSE(done[i].second);
    EXPECT_EQ(done[i].second.error(), expected[i]);
  }
  struct Search {
    std::string name;
    app::VectorSearchRequest request;
  };
  // Fields are collection, organization, space, vector and top_k; a top_k of zero, an empty vector
  // or a blank collection is each refused on its own.
  const std::vector<Search> searches = {
      {"TopKZero", {"docs", "o", "k", {1, 0}, 0}},
      {"EmptyVector", {"docs", "o", "k", {}, 5}},
      {"BlankCollection", {"\n", "o", "k", {1, 0}, 5}},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.name);
    auto hits = run_blocking(store_->search(s.request));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), search_error);
  }
  // The request list across every method is empty, proving that each refusal happened before
  // sending.
  EXPECT_TRUE(standin_->requests().empty());
  EXPECT_TRUE(events_of(logs, "qdrant vector backend error").empty());
}

// The existence check (Get) comes before Create, and the name " Docs " reaches the server with its
// spaces and case unchanged.
TEST_F(QdrantVectorStoreTest, EnsureCollectionGetsThenCreatesWithTheNameUnchanged) {
  create(" Docs ", 3);
  auto sent = standin_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, VectorMethod::Get);
  EXPECT_EQ(sent[1].method, VectorMethod::Create);
  const auto created = request<qdrant::CreateCollection>(VectorMethod::Create, 0);
  EXPECT_EQ(created.collection_name(), " Docs ");
  EXPECT_EQ(created.vectors_config().params().size(), 3u);
  // The store creates collections with cosine distance and the requested size.
  EXPECT_EQ(created.vectors_config().params().distance(), qdrant::Cosine);

  // Present already, with another size: accepted as it is, nothing created.
  create(" Docs ", 5);
  EXPECT_EQ(standin_->requests(VectorMethod::Create).size(), 1u);
  // Reads the collection through the client directly to confirm the stored size is still 3.
  auto info = run_blocking(client_->get_collection(" Docs "));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vectors->size, 3u);
}

// The check returns NotFound and the creation AlreadyExists; the store counts this as success and
// logs no backend error.
TEST_F(QdrantVectorStoreTest, EnsureCollectionTakesAConcurrentCreationAsSuccess) {
  LogCapture logs;
  // Our check misses the collection; someone else's creation lands before ours.
  standin_->inject(VectorMethod::Get, VectorFault::failure(infra::GrpcCode::NotFound));
  standin_->inject(VectorMethod::Create, VectorFault::failure(infra::GrpcCode::AlreadyExists));
  auto done = run_blocking(store_->ensure_collection({"docs", 3}));
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_TRUE(events_of(logs, "qdrant vector backend error").empty());
}

TEST_F(QdrantVectorStoreTest, EnsureCollectionReportsAFailedCreationOnce) {
  {
    LogCapture logs;
    // The server refuses the creation with InvalidArgument, which maps to the final Unavailable
    // error.
    standin_->inject(VectorMethod::Create, VectorFault::failure(infra::GrpcCode::InvalidArgument));
    auto refused = run_blocking(store_->ensure_collection({"docs", 3}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUnavailableFinal);
    EXPECT_EQ(events_of(logs, "qdrant vector backend error").size(), 1u);
  }
  LogCapture logs;
  // With the server stopped both the check and the creation fail; the result is retryable but only
  // one warning is logged.
  standin_->stop();
  auto down = run_blocking(store_->ensure_collection({"docs", 3}));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), kUnavailableRetryable);
  // The failed check is dropped silently; only the creation's failure is logged.
  const auto warnings = events_of(logs, "qdrant vector backend error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, "WARN");
  EXPECT_EQ(warnings[0].fields.at("retryable"), "true");
  EXPECT_FALSE(warnings[0].fields.at("reason").empty());
}

// 257 points go out as a batch of 256 and a batch of 1, each with wait set to true.
TEST_F(QdrantVectorStoreTest, UpsertSendsWaitedBatchesOf256) {
  create("docs", 2);
  auto points = many_points(257);
  // With no title the payload still carries a "title" key holding a null value, so it keeps all
  // eight keys.
  points[0].title = std::nullopt;
  upsert("docs", points);

  const auto batches = standin_->requests(VectorMethod::Upsert);
  ASSERT_EQ(batches.size(), 2u);
  const auto first = request<qdrant::UpsertPoints>(VectorMethod::Upsert, 0);
  const auto second = request<qdrant::UpsertPoints>(VectorMethod::Upsert, 1);
  EXPECT_EQ(first.points_size(), 256);
  EXPECT_EQ(second.points_size(), 1);
  for (const auto* sent : {&first, &second}) {
    EXPECT_EQ(sent->collection_name(), "docs");
    EXPECT_TRUE(sent->has_wait() && sent->wait());
  }
  // Ids come from the four identifiers, so chk_256 heading the second batch shows batching keeps
  // the input order.
  EXPECT_EQ(first.points(0).id().uuid(), point_identifier("org_1", "ks_1", "doc_1", "chk_0"));
  EXPECT_EQ(second.points(0).id().uuid(), point_identifier("org_1", "ks_1", "doc_1", "chk_256"));
  const auto& payload = first.points(0).payload();
  EXPECT_EQ(payload.size(), 8u);
  EXPECT_EQ(payload.at("title").kind_case(), qdrant::Value::kNullValue);
  EXPECT_EQ(payload.at("document_status").string_value(), "ready");
  EXPECT_EQ(payload.at("document_deleted").kind_case(), qdrant::Value::kBoolValue);
  EXPECT_EQ(standin_->point_count("docs"), 257u);

  // 256 points are one call.
  upsert("docs", many_points(256));
  EXPECT_EQ(standin_->requests(VectorMethod::Upsert).size(), 3u);
  EXPECT_EQ(standin_->point_count("docs"), 257u);
}

// The same four identifiers give the same id, so the second write replaces the first: one point,
// the new content, and score 1 for a query along the new vector {0, 1}.
TEST_F(QdrantVectorStoreTest, WritingAChunkAgainReplacesItsPoint) {
  create("docs", 2);
  upsert("docs", {point("org_1", "ks_1", "doc_1", "chk_1", {1, 0})});
  auto again = point("org_1", "ks_1", "doc_1", "chk_1", {0, 1});
  again.content = "second";
  upsert("docs", {again});
  EXPECT_EQ(standin_->point_count("docs"), 1u);
  auto hits = run_blocking(store_->search({"docs", "org_1", "ks_1", {0, 1}, 5}));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].content, "second");
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-6);
}

TEST_F(QdrantVectorStoreTest, AFailedBatchStopsTheUpsertAndKeepsEarlierBatches) {
  create("docs", 2);
  LogCapture logs;
  // Injected with the argument 2; as the expectations below show, 513 points form batches of 256,
  // 256 and 1, the first lands, the second is refused and recorded, and the third is never sent.
  standin_->inject(VectorMethod::Upsert, VectorFault::failure(infra::GrpcCode::Unavailable), 2);
  auto done = run_blocking(store_->upsert("docs", many_points(513)));
  ASSERT_FALSE(done);
  // A failed batch gives its own kind and message, UpsertFailed, with retryability taken from the
  // Unavailable code.
  EXPECT_EQ(done.error(), (VectorStoreError{"qdrant vector upsert failed", true,
                                            VectorStoreError::Kind::UpsertFailed}));
  EXPECT_EQ(standin_->requests(VectorMethod::Upsert).size(), 2u);  // the third is not sent
  EXPECT_EQ(standin_->point_count("docs"), 256u);
  const auto warnings = events_of(logs, "qdrant vector upsert failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, "WARN");
  EXPECT_EQ(warnings[0].fields.at("retryable"), "true");
  // The failure is logged once under the upsert message and not also as a backend error.
  EXPECT_TRUE(events_of(logs, "qdrant vector backend error").empty());

  // NotFound on an upsert is classified final, as elsewhere.
  standin_->inject(VectorMethod::Upsert, VectorFault::failure(infra::GrpcCode::NotFound));
  auto missing = run_blocking(store_->upsert("docs", many_points(1)));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().retryable);
}

// One collection holding the right points and every kind that must not come back.
class QdrantVectorSearchTest : public QdrantVectorStoreTest {
 protected:
  // Collection "space" of size 2 receives seven points through the store and two raw points
  // through the client, nine in total.
  void SetUp() override {
    QdrantVectorStoreTest::SetUp();
    create("space", 2);
    // chk_far points along {0, 1}, orthogonal to the query {1, 0}, so its cosine score is 0.
    auto untitled = point("org_a", "ks_a", "doc_2", "chk_far", {0, 1});
    untitled.title = std::nullopt;
    auto indexing = point("org_a", "ks_a", "doc_3", "chk_indexing", {1, 0});
    indexing.document_status = "indexing";
    auto deleted = point("org_a", "ks_a", "doc_4", "chk_deleted", {1, 0});
    deleted.document_deleted = true;
    // chk_best {1, 0.1} scores about 0.995 against {1, 0} and chk_mid {1, 1} about 0.707; the
    // other-organization and other-space points lie exactly on {1, 0} and would rank first without
    // the tenant filter.
    upsert("space", {point("org_a", "ks_a", "doc_1", "chk_best", {1, 0.1f}),
                     point("org_a", "ks_a", "doc_1", "chk_mid", {1, 1}), untitled, indexing,
                     deleted, point("org_b", "ks_a", "doc_5", "chk_other_org", {1, 0}),
                     point("org_a", "ks_b", "doc_6", "chk_other_space", {1, 0})});
    // Points someone else wrote: they pass the filter but lack what a hit needs.
    QdrantPayload base{{"organization_id", QdrantValue::text("org_a")},
                       {"knowledge_space_id", QdrantValue::text("ks_a")},
                       {"document_status", QdrantValue::text("ready")},
                       {"document_deleted", QdrantValue::boolean(false)},
                       {"document_id", QdrantValue::text("doc_x")}};
    // no_content lacks content and numeric_chunk has an integer chunk_id; both satisfy all four
    // filter conditions.
    auto no_content = base;
    no_content["chunk_id"] = QdrantValue::text("chk_x");
    auto numeric_chunk = base;
    numeric_chunk["chunk_id"] = QdrantValue::integer(7);
    numeric_chunk["content"] = QdrantValue::text("text");
    // Written with the client directly, bypassing build_vector_point; their vectors score about
    // 0.958 and 0.857, between chk_best and chk_mid, so missing from the hits shows they were
    // dropped rather than ranked last.
    auto raw = run_blocking(client_->upsert_points(
        "space", {{"00000000-0000-4000-8000-000000000001", {1, 0.3f}, no_content},
                  {"00000000-0000-4000-8000-000000000002", {1, 0.6f}, numeric_chunk}}));
    ASSERT_TRUE(raw) << raw.error().display();
  }
};

// One search is checked field by field: four must conditions in order, exact search, limit 4,
// payload enabled, no score threshold and no offset.
TEST_F(QdrantVectorSearchTest, SendsTheTenantFilterExactSearchAndFullPayload) {
  auto hits = run_blocking(store_->search({"space", "org_a", "ks_a", {1, 0}, 4}));
  ASSERT_TRUE(hits);
  const auto sent = request<qdrant::QueryPoints>(VectorMethod::Query, 0);
  EXPECT_EQ(sent.collection_name(), "space");
  // The query vector is sent as a dense vector of the two components given.
  EXPECT_EQ(sent.query().nearest().dense().data_size(), 2);
  EXPECT_EQ(must_of(sent.filter()),
            (std::vector<std::string>{"organization_id=org_a", "knowledge_space_id=ks_a",
                                      "document_status=ready", "document_deleted=false"}));
  EXPECT_EQ(sent.filter().should_size(), 0);
  EXPECT_EQ(sent.filter().must_not_size(), 0);
  EXPECT_TRUE(sent.has_params() && sent.params().has_exact() && sent.params().exact());
  EXPECT_TRUE(sent.has_limit());
  EXPECT_EQ(sent.limit(), 4u);
  EXPECT_TRUE(sent.with_payload().has_enable() && sent.with_payload().enable());
  EXPECT_FALSE(sent.has_score_threshold());
  EXPECT_FALSE(sent.has_offset());
}

TEST_F(QdrantVectorSearchTest, ReturnsOnlyReadyLivePointsOfTheSpaceBestFirst) {
  // A top_k of 10 exceeds the candidates, so the hit count is set by the filter and the dropping
  // of malformed points, not by the limit.
  auto hits = run_blocking(store_->search({"space", "org_a", "ks_a", {1, 0}, 10}));
  ASSERT_TRUE(hits);
  std::vector<std::string> chunks;
  for (const auto& h : *hits) chunks.push_back(h.chunk_id);
  // Nearer points of another organization or space, not ready or deleted never come back;
  // malformed points are dropped and the rest keep the server's order.
  EXPECT_EQ(chunks, (std::vector<std::string>{"chk_best", "chk_mid", "chk_far"}));
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].document_id, "doc_1");
  EXPECT_EQ((*hits)[0].content, "content");
  EXPECT_EQ((*hits)[0].title, std::optional<std::string>("Title"));
  EXPECT_EQ((*hits)[2].title, std::nullopt);
  EXPECT_GT((*hits)[0].score, (*hits)[1].score);
  EXPECT_GT((*hits)[1].score, (*hits)[2].score);
  EXPECT_NEAR((*hits)[2].score, 0.0f, 1e-6);

  // With top_k 1 only the nearest matching point returns.
  auto top_one = run_blocking(store_->search({"space", "org_a", "ks_a", {1, 0}, 1}));
  ASSERT_TRUE(top_one);
  ASSERT_EQ(top_one->size(), 1u);
  EXPECT_EQ((*top_one)[0].chunk_id, "chk_best");
}

// An injected NotFound maps to the final error and Unavailable to the retryable one; both use the
// Unavailable kind.
TEST_F(QdrantVectorSearchTest, ServerFailuresAreUnavailableWithTheirRetryability) {
  struct Case {
    std::string name;
    VectorFault fault;
    VectorStoreError expected;
  };
  const std::vector<Case> cases = {
      {"NotFound", VectorFault::failure(infra::GrpcCode::NotFound), kUnavailableFinal},
      {"Unavailable", VectorFault::failure(infra::GrpcCode::Unavailable), kUnavailableRetryable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->inject(VectorMethod::Query, c.fault);
    auto hits = run_blocking(store_->search({"space", "org_a", "ks_a", {1, 0}, 3}));
    ASSERT_FALSE(hits);
    EXPECT_EQ(hits.error(), c.expected);
  }
  // Searching a collection that was never created gives the same final error as an injected
  // NotFound.
  auto missing = run_blocking(store_->search({"nowhere", "org_a", "ks_a", {1, 0}, 3}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kUnavailableFinal);
}

TEST_F(QdrantVectorSearchTest, DocumentDeleteRemovesOnlyThatDocumentOfTheSpace) {
  // The same document id under another organization stays.
  upsert("space", {point("org_b", "ks_a", "doc_1", "chk_b1", {1, 0})});
  auto done = run_blocking(store_->delete_document({"space", "org_a", "ks_a", "doc_1"}));
  EXPECT_EQ(outcome(done), "ok");
  const auto sent = request<qdrant::DeletePoints>(VectorMethod::Delete, 0);
  EXPECT_EQ(sent.collection_name(), "space");
  EXPECT_TRUE(sent.has_wait() && sent.wait());
  // The filter is organization, space and document, with no status or deleted condition, so points
  // of every status are removed.
  EXPECT_EQ(must_of(sent.points().filter()),
            (std::vector<std::string>{"organization_id=org_a", "knowledge_space_id=ks_a",
                                      "document_id=doc_1"}));
  EXPECT_EQ(standin_->point_count("space"), 8u);  // 10 less chk_best and chk_mid

  // org_b in ks_a now holds chk_other_org and chk_b1, hence 2 hits.
  auto hits = run_blocking(store_->search({"space", "org_b", "ks_a", {1, 0}, 10}));
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);
}

TEST_F(QdrantVectorSearchTest, SpaceDeleteRemovesEveryPointOfThatSpaceOfTheOrganization) {
  // Removes the five org_a ks_a points written by the store and both raw points, 9 - 7 = 2
  // remaining.
  auto done = run_blocking(store_->delete_knowledge_space({"space", "org_a", "ks_a"}));
  EXPECT_EQ(outcome(done), "ok");
  const auto sent = request<qdrant::DeletePoints>(VectorMethod::Delete, 0);
  EXPECT_TRUE(sent.has_wait() && sent.wait());
  EXPECT_EQ(must_of(sent.points().filter()),
            (std::vector<std::string>{"organization_id=org_a", "knowledge_space_id=ks_a"}));
  // Left: another organization's point in the same space and the other space's point.
  EXPECT_EQ(standin_->point_count("space"), 2u);
  auto other_org = run_blocking(store_->search({"space", "org_b", "ks_a", {1, 0}, 10}));
  ASSERT_TRUE(other_org);
  EXPECT_EQ(other_org->size(), 1u);
  auto other_space = run_blocking(store_->search({"space", "org_a", "ks_b", {1, 0}, 10}));
  ASSERT_TRUE(other_space);
  EXPECT_EQ(other_space->size(), 1u);
}

// Each delete first asks whether the collection exists; for a missing one it succeeds without
// sending Delete, one existence check per call.
TEST_F(QdrantVectorStoreTest, DeletesInAMissingCollectionSucceedWithoutADelete) {
  EXPECT_EQ(outcome(run_blocking(store_->delete_document({"nowhere", "o", "k", "d"}))), "ok");
  EXPECT_EQ(outcome(run_blocking(store_->delete_knowledge_space({"nowhere", "o", "k"}))), "ok");
  EXPECT_EQ(standin_->requests(VectorMethod::CollectionExists).size(), 2u);
  EXPECT_TRUE(standin_->requests(VectorMethod::Delete).empty());

  // When the existence check itself fails with Unavailable, the delete fails retryably instead of
  // succeeding.
  standin_->inject(VectorMethod::CollectionExists,
                   VectorFault::failure(infra::GrpcCode::Unavailable));
  auto failed = run_blocking(store_->delete_document({"nowhere", "o", "k", "d"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kUnavailableRetryable);
}

// A blank organization is not refused, unlike a blank collection or document; matching on ""
// removes chk_1 and leaves the org point.
TEST_F(QdrantVectorStoreTest, DeleteWithABlankOrganizationMatchesOnlyThatBlankText) {
  create("docs", 2);
  upsert("docs", {point("", "ks", "doc", "chk_1", {1, 0}), point("org", "ks", "doc", "chk_2", {1, 0})});
  EXPECT_EQ(outcome(run_blocking(store_->delete_document({"docs", "", "ks", "doc"}))), "ok");
  EXPECT_EQ(standin_->point_count("docs"), 1u);
}

TEST_F(QdrantVectorStoreTest, HealthLogsTheServerVersionAndCommit) {
  {
    LogCapture logs;
    // health returns success and logs one INFO event with the server version, and with commit
    // "unknown" when the server reports none.
    EXPECT_EQ(outcome(run_blocking(store_->health())), "ok");
    const auto events = events_of(logs, "qdrant server health ok");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "INFO");
    EXPECT_EQ(events[0].fields.at("server_version"), "1.19.0");
    EXPECT_EQ(events[0].fields.at("server_commit"), "unknown");
  }
  {
    LogCapture logs;
    // Once the server reports a commit, that text appears in the event unchanged.
    standin_->set_commit("74f3e85b");
    EXPECT_EQ(outcome(run_blocking(store_->health())), "ok");
    const auto events = events_of(logs, "qdrant server health ok");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].fields.at("server_commit"), "74f3e85b");
  }
  // A stopped server makes health fail with the retryable Unavailable error.
  standin_->stop();
  auto down = run_blocking(store_->health());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), kUnavailableRetryable);
}

// NotFound, OutOfRange, AlreadyExists, InvalidArgument, FailedPrecondition and invalid request
// text are final; other codes listed and a write that was only acknowledged are retryable.
TEST(ClassifyQdrantError, OnlyRefusalsTheServerWouldRepeatAreFinal) {
  using infra::GrpcCode;
  struct Case {
    std::string name;
    QdrantError error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"NotFound", QdrantError::status(GrpcCode::NotFound, ""), false},
      {"OutOfRange", QdrantError::status(GrpcCode::OutOfRange, ""), false},
      {"AlreadyExists", QdrantError::status(GrpcCode::AlreadyExists, ""), false},
      {"InvalidArgument", QdrantError::status(GrpcCode::InvalidArgument, ""), false},
      {"FailedPrecondition", QdrantError::status(GrpcCode::FailedPrecondition, ""), false},
      {"Unavailable", QdrantError::status(GrpcCode::Unavailable, ""), true},
      {"DeadlineExceeded", QdrantError::status(GrpcCode::DeadlineExceeded, ""), true},
      {"Internal", QdrantError::status(GrpcCode::Internal, ""), true},
      {"Cancelled", QdrantError::status(GrpcCode::Cancelled, ""), true},
      {"Unknown", QdrantError::status(GrpcCode::Unknown, ""), true},
      {"RateLimitedWithDelay", QdrantError::status(GrpcCode::ResourceExhausted, "", 3), true},
      {"TextNotUtf8", QdrantError::invalid_request("not utf-8"), false},
      {"WriteNotApplied", QdrantError::not_applied("acknowledged"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // classify_qdrant_error returns just the retryable flag; map_qdrant_error turns any error into
    // the Unavailable kind with that flag and logs one backend error.
    EXPECT_EQ(classify_qdrant_error(c.error), c.retryable);
    // A fresh capture per case, so each mapping must log exactly one event.
    LogCapture logs;
    const auto mapped = map_qdrant_error(c.error);
    EXPECT_EQ(mapped, (VectorStoreError{"qdrant vector backend unavailable", c.retryable,
                                        VectorStoreError::Kind::Unavailable}));
    EXPECT_EQ(events_of(logs, "qdrant vector backend error").size(), 1u);
  }
}

// payload_text returns text only for string values, including the empty string; null, boolean,
// integer, list and absent keys all give nullopt.
TEST(PayloadText, ReadsStringsOnly) {
  const QdrantPayload payload{{"text", QdrantValue::text("hola")},
                              {"empty", QdrantValue::text("")},
                              {"null", QdrantValue::null()},
                              {"flag", QdrantValue::boolean(true)},
                              {"number", QdrantValue::integer(7)},
                              {"list", QdrantValue::list({QdrantValue::text("a")})}};
  EXPECT_EQ(payload_text(payload, "text"), std::optional<std::string>("hola"));
  EXPECT_EQ(payload_text(payload, "empty"), std::optional<std::string>(""));
  for (const char* key : {"null", "flag", "number", "list", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(payload_text(payload, key), std::nullopt);
  }
}

}  // namespace
}  // namespace qdrant_vector_store_test
}  // namespace kestro::infra
