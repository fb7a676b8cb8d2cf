/*
 * Checks the exact JSON for knowledge-space, document and retrieval-test DTOs, using the same
 * ResponseCase and written pattern as the other response tests. Helpers build a minimal and a
 * fully populated variant of each DTO, so the cases show which optional members render as null and
 * which disappear. The cursor page wrapper from the JSON body header is exercised with a
 * knowledge-space item inside it.
 */
#include "api/dto/knowledge_responses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace knowledge_responses_test {
namespace {

using namespace std::chrono_literals;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// Fixed ids, reused so the expected strings can repeat them verbatim.
constexpr std::string_view kSpace = "ks_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kModel = "mdl_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDoc = "doc_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kChunk = "chk_234567abcdefghijklmnopqrst";

// With full false, description and embedding_model_id stay unset and are written as null, and
// status keeps its default, which writes "active". With full true, status is Disabled and both
// optionals are filled. updated_at is 1ms after created_at, so it shows ".001Z".
KnowledgeSpaceDto space(bool full) {
  KnowledgeSpaceDto s{.id = id<domain::KnowledgeSpaceId>(kSpace),
                      .name = "Manuales",
                      .backend_type = "qdrant",
                      .vector_collection = "kestro_ks_abcdefghijklmnopqrstuvwxyz",
                      .created_at = at(),
                      .updated_at = at(1ms)};
  if (full) {
    s.description = "Manuales de producto";
    s.status = domain::KnowledgeSpaceStatus::Disabled;
    s.embedding_model_id = id<domain::ModelId>(kModel);
  }
  return s;
}

// The ready variant carries the largest int64 size, which must be written unquoted and unrounded.
// The failed variant sets size 0, Error status and a reason. error_reason is written as null when
// unset, and the non-ASCII filename is written raw.
DocumentDto document(bool failed) {
  DocumentDto d{.id = id<domain::DocumentId>(kDoc),
                .knowledge_space_id = id<domain::KnowledgeSpaceId>(kSpace),
                .filename = "guía.pdf",
                .mime_type = "application/pdf",
                .size_bytes = 9223372036854775807,
                .checksum = "9f86d081884c7d65",
                .status = domain::DocumentStatus::Ready,
                .created_at = at(),
                .updated_at = at()};
  if (failed) {
    d.size_bytes = 0;
    d.status = domain::DocumentStatus::Error;
    d.error_reason = "PDF sin texto extraíble";
  }
  return d;
}

// Unlike KnowledgeSpaceDto's description, a nullopt title here drops the key, and a NaN score is
// written as null.
RetrievalSourceDto source(std::optional<std::string> title, float score) {
  return {std::string(kDoc), std::string(kChunk), std::move(title), score};
}

const std::vector<ResponseCase> kKnowledgeCases = {
    {"SpaceEveryMember", [] { return written(space(true)); },
     R"({"id":"ks_abcdefghijklmnopqrstuvwxyz","name":"Manuales","description":"Manuales de producto","backend_type":"qdrant","status":"disabled","embedding_model_id":"mdl_abcdefghijklmnopqrstuvwxyz","vector_collection":"kestro_ks_abcdefghijklmnopqrstuvwxyz","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.001Z"})"},
    {"SpaceWithoutDescriptionOrModel", [] { return written(space(false)); },
     R"({"id":"ks_abcdefghijklmnopqrstuvwxyz","name":"Manuales","description":null,"backend_type":"qdrant","status":"active","embedding_model_id":null,"vector_collection":"kestro_ks_abcdefghijklmnopqrstuvwxyz","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.001Z"})"},
    {"SpacePage",
     [] {
       // The page writes data, next_cursor and has_more, in that order.
       json::CursorPage<KnowledgeSpaceDto> page;
       page.data.push_back(space(false));
       page.has_more = true;
       page.next_cursor = "ks_next";
       return written(page);
     },
     R"({"data":[{"id":"ks_abcdefghijklmnopqrstuvwxyz","name":"Manuales","description":null,"backend_type":"qdrant","status":"active","embedding_model_id":null,"vector_collection":"kestro_ks_abcdefghijklmnopqrstuvwxyz","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00.001Z"}],"next_cursor":"ks_next","has_more":true})"},
    {"DocumentReady", [] { return written(document(false)); },
     R"({"id":"doc_abcdefghijklmnopqrstuvwxyz","knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","filename":"guía.pdf","mime_type":"application/pdf","size_bytes":9223372036854775807,"checksum":"9f86d081884c7d65","status":"ready","error_reason":null,"created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"DocumentFailed", [] { return written(document(true)); },
     R"({"id":"doc_abcdefghijklmnopqrstuvwxyz","knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","filename":"guía.pdf","mime_type":"application/pdf","size_bytes":0,"checksum":"9f86d081884c7d65","status":"error","error_reason":"PDF sin texto extraíble","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
    {"RetrievalTest",
     [] {
       // 0.87654321f is written as 0.8765432, the shortest text that round-trips the float rather
       // than the double's longer digits. Negative scores pass through unchanged.
       return written(
           RetrievalTestResultDto{std::string(kSpace),
                                  {"Manuales", 8, true, 2},
                                  {source("guía.pdf", 0.87654321f), source(std::nullopt, -0.25f)}});
     },
     R"({"knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","rag_decision":{"knowledge_space":"Manuales","top_k":8,"reranker_used":true,"sources_count":2},"sources":[{"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","title":"guía.pdf","score":0.8765432},{"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","score":-0.25}]})"},
    {"RetrievalTestFindsNothing",
     [] {
       // With only knowledge_space set, top_k and sources_count write 0, reranker_used writes
       // false, and sources writes [] rather than being omitted.
       return written(RetrievalTestResultDto{.knowledge_space_id = std::string(kSpace),
                                             .rag_decision = {.knowledge_space = "Manuales"}});
     },
     R"({"knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","rag_decision":{"knowledge_space":"Manuales","top_k":0,"reranker_used":false,"sources_count":0},"sources":[]})"},
    {"RetrievalSourceNonFiniteScore",
     [] { return written(source(std::nullopt, std::numeric_limits<float>::quiet_NaN())); },
     R"({"document_id":"doc_abcdefghijklmnopqrstuvwxyz","chunk_id":"chk_234567abcdefghijklmnopqrst","score":null})"},
};

class KnowledgeResponses : public testing::TestWithParam<ResponseCase> {};
// write() runs the case's builder here, so a builder failure is reported against the case by name.
TEST_P(KnowledgeResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, KnowledgeResponses, testing::ValuesIn(kKnowledgeCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace knowledge_responses_test
}  // namespace kestro::api
