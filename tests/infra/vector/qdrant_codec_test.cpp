/*
 * Checks the codec functions that turn raw protobuf replies into client results: check_update for
 * write statuses, decode_query for query replies and decode_collection_info for collection info.
 * No server is involved; each test builds a reply by hand, including values the client itself
 * never produces, such as numeric ids and status numbers outside the known enum.
 */
#include "infra/vector/qdrant_codec.hpp"

#include <gtest/gtest.h>

namespace kestro::infra::qdrant_codec {
namespace qdrant_codec_test {
namespace {

TEST(QdrantCodec, WaitedWriteSucceedsOnlyWhenCompleted) {
  struct Case {
    std::string name;
    qdrant::UpdateStatus status;
    bool applied;
  };
  // Only Completed counts as applied; every other status, including the number 9 from outside the
  // enum, becomes a NotApplied error.
  const std::vector<Case> cases = {
      {"Completed", qdrant::Completed, true},
      {"Acknowledged", qdrant::Acknowledged, false},
      {"WaitTimeout", qdrant::WaitTimeout, false},
      {"ClockRejected", qdrant::ClockRejected, false},
      {"Unknown", qdrant::UnknownUpdateStatus, false},
      {"FromANewerServer", static_cast<qdrant::UpdateStatus>(9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qdrant::PointsOperationResponse response;
    response.mutable_result()->set_status(c.status);
    auto checked = check_update(response);
    EXPECT_EQ(checked.has_value(), c.applied);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, QdrantError::Kind::NotApplied);
    }
  }
}

TEST(QdrantCodec, RepliesFromOtherWritersStillDecode) {
  qdrant::QueryResponse response;
  auto* point = response.add_result();
  // A numeric id decodes to its decimal text, so 42 becomes "42", the same string type used for
  // UUID ids.
  point->mutable_id()->set_num(42);
  point->set_score(0.25f);
  (*point->mutable_payload())["unset"];  // a Value with no kind: the server's null
  (*point->mutable_payload())["n"].set_double_value(1.5);

  auto points = decode_query(response);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].id, "42");
  EXPECT_FLOAT_EQ(points[0].score, 0.25f);
  EXPECT_TRUE(points[0].payload.at("unset").is_null());
  EXPECT_EQ(points[0].payload.at("n"), QdrantValue::number(1.5));
}

TEST(QdrantCodec, CollectionInfoWithoutConfigHasNoVectors) {
  qdrant::GetCollectionInfoResponse response;
  // 17 is outside the known statuses and maps to Unknown; with no points count or config set, both
  // fields decode to nullopt.
  response.mutable_result()->set_status(static_cast<qdrant::CollectionStatus>(17));
  auto info = decode_collection_info(response);
  EXPECT_EQ(info.status, QdrantCollectionStatus::Unknown);
  EXPECT_EQ(info.points_count, std::nullopt);
  EXPECT_EQ(info.vectors, std::nullopt);
}

}  // namespace
}  // namespace qdrant_codec_test
}  // namespace kestro::infra::qdrant_codec
