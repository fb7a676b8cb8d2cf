/*
 * Table-driven tests for the pure rules used by knowledge ingestion: naming vector collections,
 * reading a chunk strategy from JSON, accepting document text by MIME type, counting words,
 * checking that a space can be reindexed, and turning failures into an IngestionFailure message
 * and reason. Each test walks a vector of named cases and sets SCOPED_TRACE, so a failed
 * expectation names its case. None of these tests touches a repository or the network; every rule
 * is called directly with literal inputs.
 */
#include "application/usecases/rag/knowledge_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::app {
namespace knowledge_rules_test {
namespace {

// A single organization id is made once, when the file is loaded, and every case here shares it.
const domain::OrgId kOrg = domain::OrgId::new_id();

TEST(KnowledgeCollectionName, SlugsTheSpaceName) {
  struct Case {
    std::string name;
    std::string space_name;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"Words", "Manuales de Producto", "manuales_de_producto"},
      {"AccentsAndPunctuationSeparate", "\xc2\xbfQu\xc3\xa9?", "qu"},
      {"OnlySymbols", "!!! ???", "knowledge"},
      {"Empty", "", "knowledge"},
      {"RunsCollapse", "a  --__  b", "a_b"},
      {"EdgesTrimmed", "__Docs v2__", "docs_v2"},
      {"DigitsKept", "2026 Q1", "2026_q1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string collection = knowledge_collection_name(kOrg, c.space_name);
    EXPECT_EQ(collection, "kestro__" + kOrg.str() + "__" + c.slug);
    // The tail is the slug alone. The two checks below show that runs of separators collapse to a
    // single underscore and that no underscore is left at the end.
    const std::string tail = collection.substr(("kestro__" + kOrg.str() + "__").size());
    EXPECT_EQ(tail.find("__"), std::string::npos);
    EXPECT_NE(tail.back(), '_');
  }
}

// Every refused strategy yields this same failure, whatever the reason for the refusal.
const IngestionFailure kBadStrategy{KnowledgeDocError::backend("chunk_strategy_json inválido"),
                                    "invalid_chunk_strategy_json"};

// The defaults are a size of 1000 and an overlap of 120. The main member wins over its alias, and
// a string, a fraction or a negative value counts as absent. Trace for "NegativeFallsBackToAlias":
// -5 is dropped, max_chars gives 700, and the overlap stays at 120, giving {700, 120}. Blank,
// empty or non-object input gives the defaults, while malformed JSON and an overlap that is not
// below the size are refused: 100 or 120 against an overlap of 120, 1000 against a size of 1000, 0
// against 0, and 500 against 500.
TEST(ParseChunkStrategy, ReadsSizeAndOverlapOrTheirAliases) {
  struct Case {
    std::string name;
    std::string json;
    std::optional<ChunkSettings> expected;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"StoredDefault", R"({"type":"recursive","chunk_size":1000,"overlap":150})",
       ChunkSettings{1000, 150}},
      {"Both", R"({"chunk_size": 500, "overlap": 50})", ChunkSettings{500, 50}},
      {"AliasSize", R"({"max_chars": 800})", ChunkSettings{800, 120}},
      {"AliasOverlap", R"({"chunk_size": 300, "overlap_chars": 30})", ChunkSettings{300, 30}},
      {"MainMemberWinsOverAlias", R"({"chunk_size": 400, "max_chars": 900})",
       ChunkSettings{400, 120}},
      {"StringCountsAsAbsent", R"({"chunk_size": "500"})", ChunkSettings{1000, 120}},
      {"NegativeFallsBackToAlias", R"({"chunk_size": -5, "max_chars": 700})",
       ChunkSettings{700, 120}},
      {"FractionCountsAsAbsent", R"({"chunk_size": 500.5})", ChunkSettings{1000, 120}},
      {"Blank", " \n\t", ChunkSettings{1000, 120}},
      {"Empty", "", ChunkSettings{1000, 120}},
      {"NotAnObject", "[1,2]", ChunkSettings{1000, 120}},
      {"SizeNotAboveDefaultOverlap", R"({"chunk_size": 100})", std::nullopt},
      {"SizeEqualsDefaultOverlap", R"({"chunk_size": 120})", std::nullopt},
      {"OverlapAtDefaultSize", R"({"overlap": 1000})", std::nullopt},
      {"ZeroSize", R"({"chunk_size": 0, "overlap": 0})", std::nullopt},
      {"OverlapEqualsSize", R"({"chunk_size": 500, "overlap": 500})", std::nullopt},
      {"Unclosed", R"({"chunk_size": 500)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_chunk_strategy(c.json);
    if (c.expected) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kBadStrategy);
    }
  }
}

// Only the exact lowercase types text/plain, text/markdown and application/json are accepted, and
// their bytes come back unchanged, with no line-ending change and no JSON parsing. Parameters,
// other capitalisation or an empty type are refused.
TEST(ExtractDocumentText, AcceptsThreeUtf8Types) {
  struct Case {
    std::string name;
    std::string mime_type;
    std::string bytes;
    std::string reason;  // empty: extracted unchanged
  };
  const std::vector<Case> cases = {
      {"Plain", "text/plain", "hola\r\n\xef\xbb\xbfmundo", ""},
      {"Markdown", "text/markdown", "# T\xc3\xadtulo", ""},
      {"JsonIsNotParsed", "application/json", "{not json", ""},
      {"Pdf", "application/pdf", "%PDF", "unsupported_document_extraction_type"},
      {"Image", "image/png", "\x89PNG", "unsupported_document_extraction_type"},
      {"Charset", "text/plain; charset=utf-8", "x", "unsupported_document_extraction_type"},
      {"CapitalType", "Text/Plain", "x", "unsupported_document_extraction_type"},
      {"EmptyType", "", "x", "unsupported_document_extraction_type"},
      {"NotUtf8", "text/plain", "caf\xe9", "document_text_not_utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = extract_document_text(c.mime_type, c.bytes);
    if (c.reason.empty()) {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.bytes);
    } else {
      ASSERT_FALSE(text.has_value());
      // Both refusal kinds carry unsupported_mime_type with the given type; only the reason text
      // tells an unknown type apart from bytes that are not valid UTF-8.
      EXPECT_EQ(
          text.error(),
          (IngestionFailure{KnowledgeDocError::unsupported_mime_type(c.mime_type), c.reason}));
    }
  }
}

// Words are runs of non-blank characters, so leading, trailing and repeated blanks add nothing,
// and input with no words gives 0. The NoBreakSpaceSeparates case shows that the blank test goes
// beyond ASCII whitespace.
TEST(WordCount, CountsRunsBetweenUnicodeBlanks) {
  struct Case {
    std::string name;
    std::string text;
    std::int32_t expected;
  };
  const std::vector<Case> cases = {
      {"ThreeWords", "  uno dos\ttres\n ", 3},
      {"Empty", "", 0},
      {"OnlyBlanks", " \t\n", 0},
      {"NoBreakSpaceSeparates",
       "a\xc2\xa0"
       "b",
       2},
      {"AccentedWord", "caf\xc3\xa9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(word_count(c.text), c.expected);
  }
}

// Builds a space in kOrg with the given status and collection; deleted_at stays unset unless a
// case sets it.
domain::KnowledgeSpace space_with(domain::KnowledgeSpaceStatus status, std::string collection) {
  return domain::KnowledgeSpace{.id = domain::KnowledgeSpaceId::new_id(),
                                .organization_id = kOrg,
                                .name = "Docs",
                                .vector_collection = std::move(collection),
                                .status = status};
}

// The checks run in order: a missing space, then a deleted one, both giving not_found; then a
// status other than Active; then a collection that is empty or only whitespace.
// "DisabledWinsOverBlankCollection" shows that the status check comes before the collection check.
TEST(ReindexErrorText, ChecksTheSpaceInOrder) {
  using S = domain::KnowledgeSpaceStatus;
  auto deleted = space_with(S::Active, "c");
  // Any deleted_at value, even a default Timestamp, makes the space count as deleted although its
  // status is still Active.
  deleted.deleted_at = domain::Timestamp{};
  struct Case {
    std::string name;
    std::optional<domain::KnowledgeSpace> space;
    std::optional<KnowledgeDocError> expected;  // nullopt: ready
  };
  const std::vector<Case> cases = {
      {"NoSpace", std::nullopt, KnowledgeDocError::not_found()},
      {"Deleted", deleted, KnowledgeDocError::not_found()},
      {"DisabledWinsOverBlankCollection", space_with(S::Disabled, " "),
       KnowledgeDocError::backend("knowledge space no activo")},
      {"BlankCollection", space_with(S::Active, " \t"),
       KnowledgeDocError::backend("knowledge space sin colección vectorial configurada")},
      {"EmptyCollection", space_with(S::Active, ""),
       KnowledgeDocError::backend("knowledge space sin colección vectorial configurada")},
      {"Ready", space_with(S::Active, "kestro__org__docs"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = reindex_error_text(c.space);
    if (c.expected) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.expected);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

// Repository backend errors get the "fallo de persistencia: " prefix while not_found passes
// through, both with the reason rag_repo_failure. Both chunker refusals share one message and
// differ only in their reason. A pipeline code becomes "pipeline RAG falló: " followed by its code
// name, and that code name is also the reason.
TEST(IngestionFailures, CarryTheirMessageAndReason) {
  struct Case {
    std::string name;
    IngestionFailure actual;
    IngestionFailure expected;
  };
  const std::vector<Case> cases = {
      {"RepositoryBackend",
       document_repository_error(RepositoryError::backend("io error")),
       {KnowledgeDocError::backend("fallo de persistencia: io error"), "rag_repo_failure"}},
      {"RepositoryNotFound",
       document_repository_error(RepositoryError::not_found()),
       {KnowledgeDocError::not_found(), "rag_repo_failure"}},
      {"ChunkerConfig",
       ingestion_error_code(ChunkerRefusal::InvalidConfig),
       {KnowledgeDocError::backend("fallo al preparar chunks del documento"),
        "invalid_chunking_config"}},
      {"ChunkerEmpty",
       ingestion_error_code(ChunkerRefusal::EmptyText),
       {KnowledgeDocError::backend("fallo al preparar chunks del documento"),
        "document_text_empty"}},
      {"InvalidField",
       rag_pipeline_error_text(RagPipelineCode::InvalidField),
       {KnowledgeDocError::backend("pipeline RAG falló: INVALID_FIELD"), "INVALID_FIELD"}},
      {"Embedding",
       rag_pipeline_error_text(RagPipelineCode::EmbeddingFailed),
       {KnowledgeDocError::backend("pipeline RAG falló: EMBEDDING_FAILED"), "EMBEDDING_FAILED"}},
      {"SpaceUnavailable",
       rag_pipeline_error_text(RagPipelineCode::KnowledgeSpaceUnavailable),
       {KnowledgeDocError::backend("pipeline RAG falló: KNOWLEDGE_SPACE_UNAVAILABLE"),
        "KNOWLEDGE_SPACE_UNAVAILABLE"}},
      {"VectorIndex",
       rag_pipeline_error_text(RagPipelineCode::VectorIndexFailed),
       {KnowledgeDocError::backend("pipeline RAG falló: VECTOR_INDEX_FAILED"),
        "VECTOR_INDEX_FAILED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
  // Only the length is compared here: 16 is the length of "rag_repo_failure", the reason used in
  // the cases above.
  EXPECT_EQ(kRagRepoFailure.size(), 16u);
}

}  // namespace
}  // namespace knowledge_rules_test
}  // namespace kestro::app
