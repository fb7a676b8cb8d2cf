/*
 * Exercises QdrantClient end to end against a server that VectorStandin::start runs for each test,
 * checking both the answers the client returns and the protobuf requests that server recorded.
 * QdrantClientTest starts the server and a default client in SetUp. Its helpers create and upsert
 * go through client_ and block on each awaitable with run_blocking, and last_request decodes the
 * newest recorded body for a method. QdrantSearchTest adds a fixed five-point collection that the
 * ranking, filter, limit and delete tests share. Faults injected per method on the server drive
 * the error, deadline and cancellation tests, and the last tests await calls from coroutines on
 * other executors.
 */
#include "infra/vector/qdrant_client.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/vector/qdrant.pb.h"
#include "support/run_blocking.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::infra {
namespace qdrant_client_test {
namespace {

namespace asio = boost::asio;
using testing_support::run_blocking;
using testing_support::VectorFault;
using testing_support::VectorMethod;
using testing_support::VectorStandin;

// Formats n as the last group of a UUID-shaped id, left-padded with zeros to 12 digits, so
// uuid(42) gives "00000000-0000-4000-8000-000000000042" and each small n gives a distinct id that
// the server takes as a UUID.
std::string uuid(int n) {
  std::string tail = std::to_string(n);
  return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// Lets tests write a payload as a braced list of key/value pairs.
QdrantPayload payload(std::initializer_list<std::pair<const std::string, QdrantValue>> fields) {
  return QdrantPayload(fields);
}

// Starts a query for the points nearest to vector; limit, filter, threshold, exact and payload
// flags keep their defaults until a test sets them.
QdrantQuery nearest(std::string collection, std::vector<float> vector) {
  QdrantQuery q;
  q.collection_name = std::move(collection);
  q.nearest = std::move(vector);
  return q;
}

using Matches = std::vector<QdrantFieldMatch>;
// must, should and must_not each build a filter with only that one clause filled, for the
// table-driven filter and delete tests.
QdrantFilter must(Matches m) {
  QdrantFilter f;
  f.must = std::move(m);
  return f;
}
QdrantFilter should(Matches m) {
  QdrantFilter f;
  f.should = std::move(m);
  return f;
}
QdrantFilter must_not(Matches m) {
  QdrantFilter f;
  f.must_not = std::move(m);
  return f;
}

class QdrantClientTest : public ::testing::Test {
 protected:
  // Every test gets a fresh server and so starts with no collections. If the server fails to
  // start, ASSERT_TRUE ends SetUp with the error text from start(), and gtest then skips the test
  // body.
  void SetUp() override {
    auto standin = VectorStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    // client_ uses default options; tests that need another timeout build their own client with
    // make_client against the same server.
    client_ = make_client({});
  }

  // Builds a client for the running server's URL; a failure is recorded as a non-fatal expectation
  // and yields nullptr.
  std::shared_ptr<QdrantClient> make_client(QdrantClientOptions options) {
    auto client = QdrantClient::create(standin_->url(), options);
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }

  // Creates a cosine collection through client_ and fails the test with the client's error text if
  // the server refuses it.
  void create(const std::string& name, std::uint64_t size) {
    auto created = run_blocking(client_->create_collection(name, {size, QdrantDistance::Cosine}));
    ASSERT_TRUE(created) << created.error().display();
  }

  void upsert(const std::string& name, std::vector<QdrantPoint> points) {
    auto written = run_blocking(client_->upsert_points(name, std::move(points)));
    ASSERT_TRUE(written) << written.error().display();
  }

  // The last request of `method`, decoded.
  template <typename Message>
  Message last_request(VectorMethod method) {
    // Takes the newest recording of the method and parses its body as the given message type; with
    // nothing recorded it flags a failure and returns a default message, whose fields then read as
    // unset.
    auto recorded = standin_->requests(method);
    Message message;
    EXPECT_FALSE(recorded.empty());
    if (!recorded.empty()) {
      EXPECT_TRUE(message.ParseFromString(recorded.back().body));
    }
    return message;
  }

  // Replaced in each SetUp; besides the client's answers, tests inspect its recorded requests and
  // point counts.
  std::unique_ptr<VectorStandin> standin_;
  std::shared_ptr<QdrantClient> client_;
};

// Keeps only the ids, in the order the server ranked them, so a ranking compares as one vector.
std::vector<std::string> ids_of(const std::vector<QdrantScoredPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.id);
  return out;
}

// ---- Collections ----

TEST_F(QdrantClientTest, CreateThenGetAndExistsSeeTheCollection) {
  create("docs", 3);

  // The request on the wire is checked first; get_collection must then report the same size and
  // distance for an empty, green collection.
  const auto sent = last_request<qdrant::CreateCollection>(VectorMethod::Create);
  EXPECT_EQ(sent.collection_name(), "docs");
  EXPECT_EQ(sent.vectors_config().params().size(), 3u);
  EXPECT_EQ(sent.vectors_config().params().distance(), qdrant::Cosine);

  auto info = run_blocking(client_->get_collection("docs"));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->status, QdrantCollectionStatus::Green);
  EXPECT_EQ(info->points_count, 0u);
  EXPECT_EQ(info->vectors, (QdrantVectorParams{3, QdrantDistance::Cosine}));

  // collection_exists is checked after get_collection so both read the state left by the single
  // create.
  auto exists = run_blocking(client_->collection_exists("docs"));
  ASSERT_TRUE(exists) << exists.error().display();
  EXPECT_TRUE(*exists);
}

TEST_F(QdrantClientTest, MissingCollectionIsNotAnErrorForExistsOnly) {
  auto exists = run_blocking(client_->collection_exists("nowhere"));
  ASSERT_TRUE(exists) << exists.error().display();
  EXPECT_FALSE(*exists);

  // The same missing name that collection_exists answered false for is a NotFound error here.
  auto info = run_blocking(client_->get_collection("nowhere"));
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().is_status(GrpcCode::NotFound)) << info.error().display();
}

TEST_F(QdrantClientTest, NamesAreSentAsGivenAndComparedByteForByte) {
  // The spaces are part of the name: the client sends it untrimmed and the lookup is exact, so
  // "docs" and " docs " are different collections.
  create(" docs ", 2);
  auto trimmed = run_blocking(client_->collection_exists("docs"));
  ASSERT_TRUE(trimmed);
  EXPECT_FALSE(*trimmed);
  auto exact = run_blocking(client_->collection_exists(" docs "));
  ASSERT_TRUE(exact);
  EXPECT_TRUE(*exact);
}

TEST_F(QdrantClientTest, CreatingAnExistingCollectionIsAlreadyExistsAndChangesNothing) {
  create("docs", 3);
  // The second create asks for size 5; the size still reading 3 below shows the refused request
  // left the first definition in place.
  auto again = run_blocking(client_->create_collection("docs", {5, QdrantDistance::Cosine}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_status(GrpcCode::AlreadyExists)) << again.error().display();

  auto info = run_blocking(client_->get_collection("docs"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vectors->size, 3u);
}

TEST_F(QdrantClientTest, ServerValidationFailuresAreInvalidArgument) {
  struct Case {
    std::string name;
    std::string collection;
    std::uint64_t size;
  };
  // Each case breaks one rule and must come back as an InvalidArgument status. The boundary cases
  // pin the edges: a 256-byte name fails, and so do sizes 0 and 65537.
  const std::vector<Case> cases = {
      {"EmptyName", "", 3},
      {"SlashInName", "a/b", 3},
      {"ForbiddenCharacterOnCreate", "a:b", 3},
      {"NameLongerThan255Bytes", std::string(256, 'n'), 3},
      {"SizeZero", "zero", 0},
      {"SizeAbove65536", "huge", 65537},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the size is given, so the distance is whatever QdrantVectorParams defaults to.
    auto created = run_blocking(client_->create_collection(c.collection, {c.size}));
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is_status(GrpcCode::InvalidArgument)) << created.error().display();
  }
}

// ---- Points: upsert and query ----

TEST_F(QdrantClientTest, UpsertSendsWaitedDensePointsAndReplacesById) {
  create("docs", 2);
  // Two points, the second with an empty payload; the request is then checked for wait set to
  // true, for the UUID id and for the two dense floats.
  upsert("docs", {{uuid(1), {1, 0}, payload({{"content", QdrantValue::text("first")}})},
                  {uuid(2), {0, 1}, {}}});

  const auto sent = last_request<qdrant::UpsertPoints>(VectorMethod::Upsert);
  EXPECT_EQ(sent.collection_name(), "docs");
  ASSERT_TRUE(sent.has_wait());
  EXPECT_TRUE(sent.wait());
  ASSERT_EQ(sent.points_size(), 2);
  EXPECT_EQ(sent.points(0).id().uuid(), uuid(1));
  EXPECT_EQ(sent.points(0).vectors().vector().dense().data_size(), 2);
  EXPECT_EQ(sent.points(0).payload().at("content").string_value(), "first");

  // Same id again: vector and payload are replaced whole.
  upsert("docs", {{uuid(1), {0, 1}, payload({{"title", QdrantValue::text("second")}})}});
  // Still two points: uuid(1) was replaced, not added.
  EXPECT_EQ(standin_->point_count("docs"), 2u);

  // Querying with (0, 1): uuid(2) lies there, and the replaced uuid(1) now lies there too, so both
  // score 1.0; the payload check then shows the old "content" key is gone.
  auto query = nearest("docs", {0, 1});
  query.with_payload = true;
  auto hits = run_blocking(client_->query_points(query));
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_FLOAT_EQ((*hits)[0].score, 1.0f);
  EXPECT_FLOAT_EQ((*hits)[1].score, 1.0f);
  // The two scores tie, so their order is not relied on and the payload is found by id.
  for (const auto& hit : *hits) {
    if (hit.id == uuid(1)) {
      EXPECT_EQ(hit.payload, payload({{"title", QdrantValue::text("second")}}));
    }
  }
}

TEST_F(QdrantClientTest, RefusedUpsertStoresNoneOfItsPoints) {
  create("docs", 2);
  // The batch mixes a 2-dimensional point with a 3-dimensional one in a size-2 collection; the
  // whole batch is refused, so even the valid first point is not stored.
  auto written = run_blocking(client_->upsert_points(
      "docs", {{uuid(1), {1, 0}, {}}, {uuid(2), {1, 0, 0}, {}}}));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_status(GrpcCode::InvalidArgument)) << written.error().display();
  EXPECT_EQ(standin_->point_count("docs"), 0u);

  // A point id that is not UUID-shaped is refused with InvalidArgument.
  auto bad_id = run_blocking(client_->upsert_points("docs", {{"not-a-uuid", {1, 0}, {}}}));
  ASSERT_FALSE(bad_id);
  EXPECT_TRUE(bad_id.error().is_status(GrpcCode::InvalidArgument));
}

TEST_F(QdrantClientTest, PayloadValuesRoundTripAndComeBackOnlyWhenAsked) {
  create("docs", 2);
  // One value of each kind, including a negative integer, non-ASCII text with quotes, an empty
  // string, a mixed list and a nested object, so the equality check below covers them all in one
  // round trip.
  const QdrantPayload stored = payload({
      {"null", QdrantValue::null()},
      {"yes", QdrantValue::boolean(true)},
      {"no", QdrantValue::boolean(false)},
      {"count", QdrantValue::integer(-42)},
      {"ratio", QdrantValue::number(0.5)},
      {"text", QdrantValue::text("ñandú \"quoted\"")},
      {"empty", QdrantValue::text("")},
      {"list", QdrantValue::list({QdrantValue::text("a"), QdrantValue::integer(1)})},
      {"object", QdrantValue{QdrantValue::Object{{"inner", QdrantValue::boolean(false)}}}},
  });
  upsert("docs", {{uuid(7), {1, 1}, stored}});

  auto query = nearest("docs", {1, 1});
  query.with_payload = true;
  auto with = run_blocking(client_->query_points(query));
  ASSERT_TRUE(with) << with.error().display();
  ASSERT_EQ(with->size(), 1u);
  EXPECT_EQ((*with)[0].id, uuid(7));
  EXPECT_EQ((*with)[0].payload, stored);

  // With with_payload false the field is left off the request entirely rather than sent as false,
  // and the hit's payload comes back empty.
  query.with_payload = false;
  auto without = run_blocking(client_->query_points(query));
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 1u);
  EXPECT_TRUE((*without)[0].payload.empty());
  EXPECT_FALSE(last_request<qdrant::QueryPoints>(VectorMethod::Query).has_with_payload());
}

TEST_F(QdrantClientTest, QuerySendsOnlyWhatWasAskedForInOrder) {
  create("docs", 2);
  auto query = nearest("docs", {1, 0});
  // Sets limit, exact and payload but leaves score_threshold and offset unset, to show that only
  // the options that were set reach the request.
  query.limit = 4;
  query.exact = true;
  query.with_payload = true;
  query.filter.must = {QdrantFieldMatch::keyword("organization_id", "org_1"),
                       QdrantFieldMatch::keyword("knowledge_space_id", "ks_1"),
                       QdrantFieldMatch::keyword("document_status", "ready"),
                       QdrantFieldMatch::boolean("document_deleted", false)};
  auto hits = run_blocking(client_->query_points(query));
  ASSERT_TRUE(hits) << hits.error().display();

  const auto sent = last_request<qdrant::QueryPoints>(VectorMethod::Query);
  EXPECT_EQ(sent.collection_name(), "docs");
  EXPECT_EQ(sent.query().nearest().dense().data_size(), 2);
  ASSERT_TRUE(sent.has_params());
  EXPECT_TRUE(sent.params().has_exact() && sent.params().exact());
  ASSERT_TRUE(sent.has_limit());
  EXPECT_EQ(sent.limit(), 4u);
  EXPECT_TRUE(sent.with_payload().has_enable() && sent.with_payload().enable());
  EXPECT_FALSE(sent.has_score_threshold());
  EXPECT_FALSE(sent.has_offset());
  // Conditions keep their order on the wire: index 0 is organization_id and index 2 is
  // document_status.
  ASSERT_EQ(sent.filter().must_size(), 4);
  EXPECT_EQ(sent.filter().must(0).field().key(), "organization_id");
  EXPECT_EQ(sent.filter().must(2).field().match().keyword(), "ready");
  // false is a oneof member, so it is on the wire as a boolean match.
  EXPECT_EQ(sent.filter().must(3).field().match().match_value_case(), qdrant::Match::kBoolean);
  EXPECT_FALSE(sent.filter().must(3).field().match().boolean());
  EXPECT_EQ(sent.filter().should_size(), 0);
  EXPECT_EQ(sent.filter().must_not_size(), 0);
}

// Five points around the unit circle; the query vector (1, 0) ranks them a, b, c, d, e.
class QdrantSearchTest : public QdrantClientTest {
 protected:
  // Each payload gives a point an organization, a knowledge space and a deleted flag, so the
  // filter cases below each pick out a different subset.
  void SetUp() override {
    QdrantClientTest::SetUp();
    create("space", 2);
    auto doc = [](std::string org, std::string ks, bool deleted) {
      return payload({{"organization_id", QdrantValue::text(std::move(org))},
                      {"knowledge_space_id", QdrantValue::text(std::move(ks))},
                      {"document_deleted", QdrantValue::boolean(deleted)}});
    };
    auto a = doc("o1", "k1", false);
    // Only uuid(1) gets tags, for the list-match and missing-key filter cases.
    a["tags"] = QdrantValue::list({QdrantValue::text("x"), QdrantValue::text("y")});
    upsert("space", {{uuid(1), {1, 0}, a},
                     {uuid(2), {0.8f, 0.6f}, doc("o1", "k1", true)},
                     {uuid(3), {3, 4}, doc("o2", "k1", false)},  // not unit length: scored by angle
                     {uuid(4), {0, 1}, doc("o1", "k2", false)},
                     {uuid(5), {-1, 0}, doc("o1", "k1", false)}});
  }
};

TEST_F(QdrantSearchTest, RanksByCosineWithTheScoresOfTheAngle) {
  // The query (2, 0) has length 2, and the scores show that magnitude is ignored: (0.8, 0.6)
  // scores 0.8, (3, 4) scores 3/5 = 0.6, (0, 1) scores 0 and (-1, 0) scores -1.
  auto hits = run_blocking(client_->query_points(nearest("space", {2, 0})));
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(ids_of(*hits), (std::vector{uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)}));
  const std::vector<float> scores = {1.0f, 0.8f, 0.6f, 0.0f, -1.0f};
  // Compared within 1e-6 rather than exactly, since the scores come from float arithmetic.
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR((*hits)[i].score, scores[i], 1e-6);
}

TEST_F(QdrantSearchTest, FiltersKeepOnlyMatchingPoints) {
  using M = QdrantFieldMatch;
  const std::vector<std::string> all = {uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)};
  struct Case {
    std::string name;
    QdrantFilter filter;
    std::vector<std::string> expected;
  };
  // Expected ids follow the ranking for (1, 0). MustAllOfKeywordsAndFalse keeps only uuid(1) and
  // uuid(5), because uuid(2) is deleted, uuid(3) is in o2 and uuid(4) is in k2. A must on a key
  // that a point lacks drops that point, a must_not on it keeps the point, and a keyword matches a
  // list when any element equals it.
  const std::vector<Case> cases = {
      {"MustKeyword", must({M::keyword("organization_id", "o1")}),
       {uuid(1), uuid(2), uuid(4), uuid(5)}},
      {"MustAllOfKeywordsAndFalse",
       must({M::keyword("organization_id", "o1"), M::keyword("knowledge_space_id", "k1"),
             M::boolean("document_deleted", false)}),
       {uuid(1), uuid(5)}},
      {"MustBoolTrue", must({M::boolean("document_deleted", true)}), {uuid(2)}},
      {"KeywordIsCaseSensitive", must({M::keyword("organization_id", "O1")}), {}},
      {"KeywordNeverMatchesABool", must({M::keyword("document_deleted", "false")}), {}},
      {"MissingKeyFailsMust", must({M::keyword("absent", "x")}), {}},
      {"ListMatchesWhenAnyElementDoes", must({M::keyword("tags", "y")}), {uuid(1)}},
      {"ShouldNeedsOne",
       should({M::keyword("organization_id", "o2"), M::keyword("knowledge_space_id", "k2")}),
       {uuid(3), uuid(4)}},
      {"MustNotExcludes", must_not({M::keyword("organization_id", "o1")}), {uuid(3)}},
      {"NoConditions", {}, all},
      {"MustNotOnMissingKeyExcludesNothing", must_not({M::keyword("tags", "z")}), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = nearest("space", {1, 0});
    query.filter = c.filter;
    auto hits = run_blocking(client_->query_points(query));
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), c.expected);
  }
}

TEST_F(QdrantSearchTest, LimitAndScoreThresholdCutTheRanking) {
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<float> threshold;
    std::vector<std::string> expected;
  };
  // For (1, 0) the scores are 1, 0.8, 0.6, 0 and -1. A threshold of 0.5 keeps the first three, and
  // adding limit 1 leaves only uuid(1), so both cuts apply together. 1.5 is above any cosine, so
  // nothing comes back.
  const std::vector<Case> cases = {
      {"LimitKeepsTheBest", 2, std::nullopt, {uuid(1), uuid(2)}},
      {"LimitAboveMatchesGivesAll", 10, std::nullopt,
       {uuid(1), uuid(2), uuid(3), uuid(4), uuid(5)}},
      {"ThresholdDropsWorse", 10, 0.5f, {uuid(1), uuid(2), uuid(3)}},
      {"ThresholdThenLimit", 1, 0.5f, {uuid(1)}},
      {"ThresholdAboveAll", 10, 1.5f, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = nearest("space", {1, 0});
    query.limit = c.limit;
    query.score_threshold = c.threshold;
    auto hits = run_blocking(client_->query_points(query));
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(ids_of(*hits), c.expected);
  }
}

TEST_F(QdrantSearchTest, QueryErrorsComeBackAsStatuses) {
  struct Case {
    std::string name;
    QdrantQuery query;
    GrpcCode code;
  };
  // A limit of 0 is an InvalidArgument status, not an empty result.
  auto limit_zero = nearest("space", {1, 0});
  limit_zero.limit = 0;
  const std::vector<Case> cases = {
      {"MissingCollection", nearest("other", {1, 0}), GrpcCode::NotFound},
      {"WrongDimension", nearest("space", {1, 0, 0}), GrpcCode::InvalidArgument},
      {"LimitZero", limit_zero, GrpcCode::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = run_blocking(client_->query_points(c.query));
    ASSERT_FALSE(hits);
    EXPECT_TRUE(hits.error().is_status(c.code)) << hits.error().display();
  }
}

// ---- Points: delete ----

TEST_F(QdrantSearchTest, DeleteRemovesOnlyWhatTheFilterSelects) {
  // o1 and k1 together select uuid(1), uuid(2) and uuid(5). The deleted flag is not in the filter,
  // so the already-deleted uuid(2) goes too, leaving uuid(3) and uuid(4).
  const auto filter = must({QdrantFieldMatch::keyword("organization_id", "o1"),
                            QdrantFieldMatch::keyword("knowledge_space_id", "k1")});
  auto deleted = run_blocking(client_->delete_points("space", filter));
  ASSERT_TRUE(deleted) << deleted.error().display();

  const auto sent = last_request<qdrant::DeletePoints>(VectorMethod::Delete);
  EXPECT_EQ(sent.collection_name(), "space");
  // Deletes also carry wait set to true, and both conditions of the filter reach the request.
  EXPECT_TRUE(sent.has_wait() && sent.wait());
  EXPECT_EQ(sent.points().filter().must_size(), 2);

  auto left = run_blocking(client_->query_points(nearest("space", {1, 0})));
  ASSERT_TRUE(left);
  EXPECT_EQ(ids_of(*left), (std::vector{uuid(3), uuid(4)}));

  // Nothing left to match: still a success.
  auto again = run_blocking(client_->delete_points("space", filter));
  EXPECT_TRUE(again) << again.error().display();
}

TEST_F(QdrantSearchTest, DeleteWithoutConditionsIsRefusedBeforeSending) {
  // An empty filter matches every point, as NoConditions showed for queries, so the client refuses
  // it as InvalidRequest: no delete is recorded and all five points remain.
  auto deleted = run_blocking(client_->delete_points("space", {}));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind, QdrantError::Kind::InvalidRequest);
  EXPECT_TRUE(standin_->requests(VectorMethod::Delete).empty());
  EXPECT_EQ(standin_->point_count("space"), 5u);
}

TEST_F(QdrantClientTest, DeleteInMissingCollectionIsNotFound) {
  auto deleted = run_blocking(
      client_->delete_points("nowhere", must({QdrantFieldMatch::keyword("document_id", "d")})));
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is_status(GrpcCode::NotFound)) << deleted.error().display();
}

// ---- Text the wire cannot carry ----

TEST_F(QdrantClientTest, TextThatIsNotUtf8IsRefusedBeforeSending) {
  // A lone 0xE9 byte at the end is not valid UTF-8, and the client refuses it both as a collection
  // name and inside a payload value.
  const std::string bad = "caf\xe9";
  auto exists = run_blocking(client_->collection_exists(bad));
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, QdrantError::Kind::InvalidRequest);

  // "docs" was never created, yet the error is InvalidRequest rather than NotFound, and standin_
  // recorded no requests: the text check runs before anything is sent.
  auto written = run_blocking(
      client_->upsert_points("docs", {{uuid(1), {1, 0}, payload({{"content", QdrantValue::text(bad)}})}}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, QdrantError::Kind::InvalidRequest);
  EXPECT_TRUE(standin_->requests().empty());
}

// ---- Health ----

TEST_F(QdrantClientTest, HealthReportsVersionAndCommitOnlyWhenSent) {
  // With no commit set on the server, commit is nullopt. An empty commit string comes back as an
  // empty string, so "absent" and "empty" stay distinct.
  auto without = run_blocking(client_->health_check());
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ(without->title, "qdrant - vector search engine");
  EXPECT_EQ(without->version, "1.19.0");
  EXPECT_EQ(without->commit, std::nullopt);

  standin_->set_commit("");
  auto empty = run_blocking(client_->health_check());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->commit, std::optional<std::string>(""));

  standin_->set_commit("74f3e85b");
  auto with = run_blocking(client_->health_check());
  ASSERT_TRUE(with);
  EXPECT_EQ(with->commit, std::optional<std::string>("74f3e85b"));
}

// ---- Failures ----

TEST_F(QdrantClientTest, InjectedFailuresMapToQdrantError) {
  struct Case {
    std::string name;
    VectorFault fault;
    QdrantError expected;
  };
  // Each fault's code, message and retry-after value, 7 in the rate-limit case, come back
  // unchanged in the QdrantError, and a fault with no message maps to an empty one.
  const std::vector<Case> cases = {
      {"Unavailable", VectorFault::failure(GrpcCode::Unavailable, "shard down"),
       QdrantError::status(GrpcCode::Unavailable, "shard down")},
      {"NotFound", VectorFault::failure(GrpcCode::NotFound, "gone"),
       QdrantError::status(GrpcCode::NotFound, "gone")},
      {"RateLimitedWithRetryAfter",
       VectorFault::failure(GrpcCode::ResourceExhausted, "slow down", 7),
       QdrantError::status(GrpcCode::ResourceExhausted, "slow down", 7)},
      {"Internal", VectorFault::failure(GrpcCode::Internal),
       QdrantError::status(GrpcCode::Internal, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault hits one health call, so the follow-up call succeeds and the next case starts with
    // no fault left over.
    standin_->inject(VectorMethod::HealthCheck, c.fault);
    auto health = run_blocking(client_->health_check());
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error(), c.expected) << health.error().display();
    // Only that one call fails.
    EXPECT_TRUE(run_blocking(client_->health_check()));
  }
}

TEST_F(QdrantClientTest, FailureProgrammedForTheNthCallHitsOnlyThatCall) {
  // The last argument, 2, aims the fault at the second CollectionExists call; the final count of 3
  // shows the failed call still reached the server and was recorded.
  standin_->inject(VectorMethod::CollectionExists, VectorFault::failure(GrpcCode::Unavailable), 2);
  EXPECT_TRUE(run_blocking(client_->collection_exists("a")));
  auto second = run_blocking(client_->collection_exists("b"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_status(GrpcCode::Unavailable));
  EXPECT_TRUE(run_blocking(client_->collection_exists("c")));
  EXPECT_EQ(standin_->requests(VectorMethod::CollectionExists).size(), 3u);
}

TEST_F(QdrantClientTest, SlowReplyEndsAtTheCallDeadline) {
  QdrantClientOptions options;
  options.request_timeout = std::chrono::milliseconds(200);
  // Only this client has the 200 ms timeout. create goes through client_, and the slow fault is on
  // Query only, so creating the collection is not delayed.
  auto client = make_client(options);
  standin_->inject(VectorMethod::Query, VectorFault::slow(std::chrono::minutes(10)));
  create("docs", 2);
  // The query uses the short-timeout client, so the 10-minute slow reply is cut off at the
  // deadline and reported as DeadlineExceeded.
  auto hits = run_blocking(client->query_points(nearest("docs", {1, 0})));
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().is_status(GrpcCode::DeadlineExceeded)) << hits.error().display();
}

TEST_F(QdrantClientTest, UnreachableServerIsUnavailable) {
  // After stop nothing answers at the URL client_ was built for, which surfaces as Unavailable.
  standin_->stop();
  auto health = run_blocking(client_->health_check());
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().is_status(GrpcCode::Unavailable)) << health.error().display();
}

// ---- Executors and cancellation ----

// True when the timer won the race against the health call.
asio::awaitable<bool> timer_wins_over_health(std::shared_ptr<QdrantClient> client) {
  using namespace asio::experimental::awaitable_operators;
  // The timer runs on the coroutine's own executor. The || operator starts both awaitables and
  // cancels the other once one finishes, and variant index 1 means the timer finished first.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
  auto winner = co_await (client->health_check() || timer.async_wait(asio::use_awaitable));
  co_return winner.index() == 1;
}

TEST_F(QdrantClientTest, CancellingTheAwaitEndsTheCallWithoutWaitingForTheDeadline) {
  // Neither the reply nor the deadline comes for minutes: if cancelling did not reach the call,
  // the race would wait for it and this test would hang.
  QdrantClientOptions options;
  // The 10-minute timeout and the 10-minute slow reply leave the 50 ms timer as the only thing
  // that can end the race quickly.
  options.request_timeout = std::chrono::minutes(10);
  auto client = make_client(options);
  standin_->inject(VectorMethod::HealthCheck, VectorFault::slow(std::chrono::minutes(10)));
  // run_blocking hands back the coroutine's bool; true means the timer won and the health call was
  // cancelled.
  EXPECT_TRUE(run_blocking(timer_wins_over_health(client)));
  // The client goes on working afterwards. Asked through another method: when the cancel
  // beats the request to the server, the slow reply is still queued for the next health call.
  EXPECT_TRUE(run_blocking(client->collection_exists("nowhere")).has_value());
}

asio::awaitable<bool> health_resumes_on(std::shared_ptr<QdrantClient> client,
                                        asio::thread_pool::executor_type pool) {
  // True only if the health call succeeded and the coroutine resumed after the await on one of the
  // pool's threads.
  auto health = co_await client->health_check();
  co_return health.has_value() && pool.running_in_this_thread();
}

TEST_F(QdrantClientTest, ConcurrentCallsResumeOnTheCallersExecutor) {
  // 64 coroutines share client_ on a 4-thread pool, so calls overlap; each future reports whether
  // its coroutine came back on the pool.
  asio::thread_pool pool(4);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 64; ++i) {
    results.push_back(asio::co_spawn(pool, health_resumes_on(client_, pool.get_executor()),
                                     asio::use_future));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  // Every future has been read by now, so join only waits for the pool's threads to wind down.
  pool.join();
}

}  // namespace
}  // namespace qdrant_client_test
}  // namespace kestro::infra
