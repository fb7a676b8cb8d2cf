// A chunk's point: an id that follows from the four identifiers alone, length-prefixed so that
// coinciding concatenations differ, marked as a version-5 UUID; the vector unchanged; the eight
// payload keys with a null title when there is none.

#include "infra/vector/vector_point.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/blake3.hpp"

namespace kestro::infra {
namespace vector_point_test {
namespace {

// ShiftedBoundary joins to the same text as Plain, "org_1ks_1doc_1chk_1", yet gets a different id,
// because each identifier is hashed after its length.
TEST(PointIdentifier, MatchesTheKnownVectors) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;  // organization, space, document, chunk
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Plain", {"org_1", "ks_1", "doc_1", "chk_1"}, "29ee1eb3-2839-5363-924f-d609baad0993"},
      // The same concatenation split differently.
      {"ShiftedBoundary", {"org_1", "ks_1", "doc_1c", "hk_1"},
       "d9a841a2-04fd-56b4-afc2-42c5276ed3b8"},
      {"OtherChunk", {"org_1", "ks_1", "doc_1", "chk_2"}, "4b0a9b2a-c011-52fe-bf29-485365453532"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(point_identifier(c.ids[0], c.ids[1], c.ids[2], c.ids[3]), c.expected);
  }
}

// Each part is preceded by an 8-byte big-endian length (seven zero bytes, then the size, as every
// part is under 256 bytes): 4 × 8 + 5 + 4 + 5 + 5 = 51 bytes.
TEST(PointIdentifier, HashesEachIdentifierAfterItsBigEndianLength) {
  std::string input;
  for (const std::string_view part : {"org_1", "ks_1", "doc_1", "chk_1"}) {
    input.append(7, '\0');
    input.push_back(static_cast<char>(part.size()));
    input.append(part);
  }
  ASSERT_EQ(input.size(), 51u);
  // These 32 hex digits equal Plain's id except for the 13th, replaced by '5', and the 17th, '1'
  // becoming '9' as its top two bits are set to 10.
  EXPECT_EQ(domain::blake3_hex(input).substr(0, 32), "29ee1eb32839b363124fd609baad0993");
}

// Changing any one identifier yields a new id (five distinct); 200 ids each have 36 lowercase hex
// characters, dashes at 8, 13, 18 and 23, '5' at 14 and one of 8, 9, a or b at 19.
TEST(PointIdentifier, IsAVersion5UuidThatChangesWithEveryIdentifier) {
  const std::string base = point_identifier("org_a", "ks_a", "doc_a", "chk_a");
  std::set<std::string> ids = {base};
  ids.insert(point_identifier("org_b", "ks_a", "doc_a", "chk_a"));
  ids.insert(point_identifier("org_a", "ks_b", "doc_a", "chk_a"));
  ids.insert(point_identifier("org_a", "ks_a", "doc_b", "chk_a"));
  ids.insert(point_identifier("org_a", "ks_a", "doc_a", "chk_b"));
  EXPECT_EQ(ids.size(), 5u);
  for (int i = 0; i < 200; ++i) {
    const std::string id = point_identifier("org", "ks", "doc", "chk_" + std::to_string(i));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '5') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
  }
}

// Its four identifiers equal the Plain case, so its id is that case's expected value.
app::VectorPoint sample_point() {
  return {.key = "caller-key",
          .organization_id = "org_1",
          .knowledge_space_id = "ks_1",
          .document_id = "doc_1",
          .chunk_id = "chk_1",
          .content = "Texto del fragmento",
          .vector = {0.5f, -0.25f, 1.0f},
          .document_status = "ready",
          .title = "Manual",
          .document_deleted = false};
}

// The payload has exactly these eight keys; key is not in the payload, and the vector passes
// through unchanged.
TEST(BuildVectorPoint, CarriesTheVectorAndTheEightPayloadKeys) {
  const QdrantPoint point = build_vector_point(sample_point());
  EXPECT_EQ(point.id, "29ee1eb3-2839-5363-924f-d609baad0993");
  EXPECT_EQ(point.vector, (std::vector<float>{0.5f, -0.25f, 1.0f}));
  EXPECT_EQ(point.payload,
            (QdrantPayload{{"organization_id", QdrantValue::text("org_1")},
                           {"knowledge_space_id", QdrantValue::text("ks_1")},
                           {"document_id", QdrantValue::text("doc_1")},
                           {"chunk_id", QdrantValue::text("chk_1")},
                           {"content", QdrantValue::text("Texto del fragmento")},
                           {"title", QdrantValue::text("Manual")},
                           {"document_status", QdrantValue::text("ready")},
                           {"document_deleted", QdrantValue::boolean(false)}}));

  // Without a title the "title" key is still present and holds null; document_deleted carries
  // true.
  auto untitled = sample_point();
  untitled.title = std::nullopt;
  untitled.document_deleted = true;
  const QdrantPoint without = build_vector_point(untitled);
  ASSERT_TRUE(without.payload.contains("title"));
  EXPECT_TRUE(without.payload.at("title").is_null());
  EXPECT_EQ(without.payload.at("document_deleted"), QdrantValue::boolean(true));
}

// Changing key, content, vector, status, title and deleted leaves the id unchanged.
TEST(BuildVectorPoint, IdIgnoresEverythingButTheFourIdentifiers) {
  auto other = sample_point();
  other.key = "another";
  other.content = "otro";
  other.vector = {9.0f};
  other.document_status = "indexing";
  other.title = std::nullopt;
  other.document_deleted = true;
  EXPECT_EQ(build_vector_point(other).id, build_vector_point(sample_point()).id);
}

}  // namespace
}  // namespace vector_point_test
}  // namespace kestro::infra
