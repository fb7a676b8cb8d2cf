// The stand-in itself, spoken to with a bare stub: what it accepts beyond what our client sends
// (the older dense form), and what it refuses so a stray client request shows up.

#include "support/vector_standin/vector_standin.hpp"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "infra/vector/qdrant.grpc.pb.h"

namespace kestro::testing_support {
namespace vector_standin_test {
namespace {

// Given in uppercase; the server answers with the lowercase form.
constexpr const char* kId = "6F1E2C3A-0000-4000-8000-00000000000A";

// Talks raw gRPC through stubs on the server's port, bypassing QdrantClient, after creating
// collection "c" with size 2 and cosine distance.
class VectorStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto standin = VectorStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(standin_->port()),
                                       grpc::InsecureChannelCredentials());
    collections_ = qdrant::Collections::NewStub(channel);
    points_ = qdrant::Points::NewStub(channel);

    qdrant::CreateCollection create;
    create.set_collection_name("c");
    create.mutable_vectors_config()->mutable_params()->set_size(2);
    create.mutable_vectors_config()->mutable_params()->set_distance(qdrant::Cosine);
    qdrant::CollectionOperationResponse created;
    grpc::ClientContext ctx;
    ASSERT_TRUE(collections_->Create(&ctx, create, &created).ok());
  }

  // Each call gets a fresh ClientContext, because gRPC does not allow a context to be reused
  // across calls.
  grpc::Status upsert(const qdrant::UpsertPoints& request, qdrant::PointsOperationResponse* out) {
    grpc::ClientContext ctx;
    return points_->Upsert(&ctx, request, out);
  }

  grpc::Status query(const qdrant::QueryPoints& request, qdrant::QueryResponse* out) {
    grpc::ClientContext ctx;
    return points_->Query(&ctx, request, out);
  }

  // Builds a query holding only a dense nearest vector, with no filter and no limit.
  static qdrant::QueryPoints nearest(float x, float y) {
    qdrant::QueryPoints q;
    q.set_collection_name("c");
    auto* data = q.mutable_query()->mutable_nearest()->mutable_dense()->mutable_data();
    data->Add(x);
    data->Add(y);
    return q;
  }

  std::unique_ptr<VectorStandin> standin_;
  std::unique_ptr<qdrant::Collections::Stub> collections_;
  std::unique_ptr<qdrant::Points::Stub> points_;
};

TEST_F(VectorStandinTest, AcceptsTheOlderDenseFormAndAnswersWithCanonicalIds) {
  qdrant::UpsertPoints request;
  request.set_collection_name("c");
  auto* point = request.add_points();
  point->mutable_id()->set_uuid(kId);
  // The vector goes in the older vectors().vector().data field instead of the dense form; {0, 3}
  // has the direction of the query {0, 1}, giving a cosine score of 1.
  auto* vector = point->mutable_vectors()->mutable_vector();
  vector->add_data(0);
  vector->add_data(3);
  qdrant::PointsOperationResponse written;
  // wait is not set, so the reply reports Acknowledged.
  ASSERT_TRUE(upsert(request, &written).ok());
  // Not waited for: acknowledged, not completed.
  EXPECT_EQ(written.result().status(), qdrant::Acknowledged);

  qdrant::QueryResponse found;
  ASSERT_TRUE(query(nearest(0, 1), &found).ok());
  ASSERT_EQ(found.result_size(), 1);
  EXPECT_EQ(found.result(0).id().uuid(), "6f1e2c3a-0000-4000-8000-00000000000a");
  EXPECT_FLOAT_EQ(found.result(0).score(), 1.0f);
}

// Malformed queries are refused with INVALID_ARGUMENT, while a dotted filter key gives
// UNIMPLEMENTED.
TEST_F(VectorStandinTest, RefusesRequestsOutsideWhatItServes) {
  struct Case {
    std::string name;
    qdrant::QueryPoints request;
    grpc::StatusCode code;
  };
  // Field 4 ("using", a named vector) is not in our .proto: it arrives as an unknown field.
  qdrant::QueryPoints with_unknown;
  // The parse is asserted, so this case tests the server's refusal of the unknown field and not
  // the parser.
  ASSERT_TRUE(with_unknown.ParseFromString(nearest(1, 0).SerializeAsString() + "\x22\x01v"));
  qdrant::QueryPoints without_query;
  without_query.set_collection_name("c");
  auto condition_without_match = nearest(1, 0);
  condition_without_match.mutable_filter()->add_must()->mutable_field()->set_key("k");
  auto nested_key = nearest(1, 0);
  auto* field = nested_key.mutable_filter()->add_must()->mutable_field();
  field->set_key("a.b");
  field->mutable_match()->set_keyword("x");

  const std::vector<Case> cases = {
      {"UnknownField", with_unknown, grpc::StatusCode::INVALID_ARGUMENT},
      {"NoNearestVector", without_query, grpc::StatusCode::INVALID_ARGUMENT},
      {"ConditionWithoutMatch", condition_without_match, grpc::StatusCode::INVALID_ARGUMENT},
      {"NestedKey", nested_key, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdrant::QueryResponse out;
    EXPECT_EQ(query(c.request, &out).error_code(), c.code);
  }
}

// Each case starts from a valid point with a UUID and dense {1, 0}, and breaks one thing: no id, a
// numeric id, a truncated UUID or no vector.
TEST_F(VectorStandinTest, RefusesPointsItCannotStore) {
  struct Case {
    std::string name;
    std::function<void(qdrant::PointStruct*)> shape;
  };
  const std::vector<Case> cases = {
      {"NoId", [](qdrant::PointStruct* p) { p->clear_id(); }},
      {"NumericId", [](qdrant::PointStruct* p) { p->mutable_id()->set_num(7); }},
      {"BadUuid", [](qdrant::PointStruct* p) { p->mutable_id()->set_uuid("6f1e2c3a-0000"); }},
      {"NoVector", [](qdrant::PointStruct* p) { p->clear_vectors(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdrant::UpsertPoints request;
    request.set_collection_name("c");
    auto* point = request.add_points();
    point->mutable_id()->set_uuid(kId);
    point->mutable_vectors()->mutable_vector()->mutable_dense()->add_data(1);
    point->mutable_vectors()->mutable_vector()->mutable_dense()->add_data(0);
    c.shape(point);
    qdrant::PointsOperationResponse out;
    EXPECT_EQ(upsert(request, &out).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // No refused upsert stored anything, so collection "c" stays empty.
  EXPECT_EQ(standin_->point_count("c"), 0u);
}

}  // namespace
}  // namespace vector_standin_test
}  // namespace kestro::testing_support
