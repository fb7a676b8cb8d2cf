/*
 * Implements the knowledge rules as pure functions over strings and JSON, plus the mapping of each
 * ingestion failure to a caller-facing KnowledgeDocError and a short reason code. Chunk strategy
 * parsing and text extraction return their failures directly. The three builders at the end turn
 * repository errors, chunker refusals and vector-stage codes into IngestionFailure values.
 */
#include "application/usecases/rag/knowledge_rules.hpp"

#include <limits>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace kestro::app {
namespace knowledge_rules_local {
namespace {

constexpr std::string_view kInvalidChunkStrategy = "chunk_strategy_json inválido";
constexpr std::string_view kChunkPreparationFailed = "fallo al preparar chunks del documento";

// Unreadable JSON and an invalid size or overlap share this one failure and reason code.
IngestionFailure invalid_chunk_strategy() {
  return {KnowledgeDocError::backend(std::string(kInvalidChunkStrategy)),
          "invalid_chunk_strategy_json"};
}

// A member counts only as a non-negative integer; strings, negatives and fractions are absent.
std::optional<std::uint64_t> non_negative_integer(const boost::json::object& object,
                                                  std::string_view name) {
  // For example, {"chunk_size": 800} gives 800, while "800", -5 and 800.5 all give nullopt, so the
  // fallback key or the default is used instead.
  const auto* member = object.if_contains(name);
  if (member == nullptr) return std::nullopt;
  if (member->is_uint64()) return member->get_uint64();
  // Boost.JSON stores positive integers that fit in int64 as int64, so that kind must be accepted
  // as well.
  if (member->is_int64() && member->get_int64() >= 0) {
    return static_cast<std::uint64_t>(member->get_int64());
  }
  return std::nullopt;
}

}  // namespace
}  // namespace knowledge_rules_local

std::string_view rag_pipeline_code_text(RagPipelineCode code) {
  switch (code) {
    case RagPipelineCode::InvalidField: return "INVALID_FIELD";
    case RagPipelineCode::EmbeddingFailed: return "EMBEDDING_FAILED";
    case RagPipelineCode::KnowledgeSpaceUnavailable: return "KNOWLEDGE_SPACE_UNAVAILABLE";
    case RagPipelineCode::VectorIndexFailed: return "VECTOR_INDEX_FAILED";
  }
  std::unreachable();
}

std::string knowledge_collection_name(const domain::OrgId& organization_id,
                                      std::string_view space_name) {
  // For example, "Mis Docs v2!" becomes "mis_docs_v2_", then trimmed "mis_docs_v2", giving
  // "kestro__<org id>__mis_docs_v2".
  std::string slug;
  for (const char raw : space_name) {
    const auto c = static_cast<unsigned char>(raw);
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug.push_back(static_cast<char>(c));
    } else if (slug.empty() || slug.back() != '_') {
      // Every byte of a non-ASCII character lands here, so the character becomes one "_".
      slug.push_back('_');
    }
  }
  // When first is found, find_last_not_of is found too. A name such as "--" leaves only
  // underscores, which empty the slug and lead to the fallback.
  const auto first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string()
                                    : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  if (slug.empty()) slug = "knowledge";
  return "kestro__" + organization_id.str() + "__" + slug;
}

std::expected<ChunkSettings, IngestionFailure> parse_chunk_strategy(
    std::string_view strategy_json) {
  // Blank text returns the defaults before any parse, so an empty stored strategy is not a
  // failure.
  if (common::trim_white_space(strategy_json).empty()) return ChunkSettings{};
  boost::system::error_code ec;
  boost::json::parse_options options;
  // Nesting deeper than 128 is a parse error, so it maps to the invalid-strategy failure.
  options.max_depth = 128;
  const boost::json::value value = boost::json::parse(strategy_json, ec, {}, options);
  if (ec) return std::unexpected(knowledge_rules_local::invalid_chunk_strategy());
  // Valid JSON that is not an object, such as [] or 42, gives the defaults rather than a failure.
  if (!value.is_object()) return ChunkSettings{};
  const auto& object = value.get_object();

  auto size = knowledge_rules_local::non_negative_integer(object, "chunk_size");
  // chunk_size wins when both keys are valid. max_chars is read only when chunk_size is absent or
  // not a non-negative integer.
  if (!size) size = knowledge_rules_local::non_negative_integer(object, "max_chars");
  auto overlap = knowledge_rules_local::non_negative_integer(object, "overlap");
  if (!overlap) overlap = knowledge_rules_local::non_negative_integer(object, "overlap_chars");

  const ChunkSettings settings{size.value_or(kDefaultChunkSize),
                               overlap.value_or(kDefaultChunkOverlap)};
  // For example, {"chunk_size": 100} keeps the default overlap of 120, which is not below 100, so
  // it fails. A size of 120 or less needs an explicit smaller overlap.
  if (settings.chunk_size == 0 || settings.overlap >= settings.chunk_size) {
    return std::unexpected(knowledge_rules_local::invalid_chunk_strategy());
  }
  return settings;
}

std::expected<std::string, IngestionFailure> extract_document_text(std::string_view mime_type,
                                                                  std::string bytes) {
  // Types are compared byte for byte, so "text/plain; charset=utf-8" or "Text/Plain" is refused.
  if (mime_type != "text/plain" && mime_type != "text/markdown" &&
      mime_type != "application/json") {
    return std::unexpected(
        IngestionFailure{KnowledgeDocError::unsupported_mime_type(std::string(mime_type)),
                         "unsupported_document_extraction_type"});
  }
  // Non-UTF-8 bytes reuse the unsupported-type error for the caller and differ only in the reason
  // code.
  if (!common::is_valid_utf8(bytes)) {
    return std::unexpected(
        IngestionFailure{KnowledgeDocError::unsupported_mime_type(std::string(mime_type)),
                         "document_text_not_utf8"});
  }
  return bytes;
}

std::int32_t word_count(std::string_view text) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int32_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // A byte that does not decode counts as non-blank and advances by one, so stray bytes start or
    // extend a word. For example, "a  b" counts 2.
    const auto decoded = common::decode_code_point(text, pos);
    const bool blank = decoded && common::is_white_space(decoded->code_point);
    if (!blank && !in_word && words < kMax) ++words;
    in_word = !blank;
    pos += decoded ? decoded->length : 1;
  }
  return words;
}

std::expected<void, KnowledgeDocError> reindex_error_text(
    const std::optional<domain::KnowledgeSpace>& space) {
  // The checks run in order, so a deleted space reports NotFound even when it is also disabled or
  // has no collection.
  if (!space || space->deleted_at) return std::unexpected(KnowledgeDocError::not_found());
  if (space->status == domain::KnowledgeSpaceStatus::Disabled) {
    return std::unexpected(KnowledgeDocError::backend("knowledge space no activo"));
  }
  // A collection name made only of white space counts as missing.
  if (common::trim_white_space(space->vector_collection).empty()) {
    return std::unexpected(
        KnowledgeDocError::backend("knowledge space sin colección vectorial configurada"));
  }
  return {};
}

IngestionFailure document_repository_error(const RepositoryError& error) {
  // The reason is the same for every repository error; only the caller-facing error varies with
  // it.
  return {document_error_from_repository(error), std::string(kRagRepoFailure)};
}

// Both refusals share one caller-facing message and differ only in the reason code.
IngestionFailure ingestion_error_code(ChunkerRefusal refusal) {
  switch (refusal) {
    case ChunkerRefusal::InvalidConfig:
      return {
          KnowledgeDocError::backend(std::string(knowledge_rules_local::kChunkPreparationFailed)),
          "invalid_chunking_config"};
    case ChunkerRefusal::EmptyText:
      return {
          KnowledgeDocError::backend(std::string(knowledge_rules_local::kChunkPreparationFailed)),
          "document_text_empty"};
  }
  std::unreachable();
}

// For example, EmbeddingFailed gives the message "pipeline RAG falló: EMBEDDING_FAILED" and the
// reason "EMBEDDING_FAILED".
IngestionFailure rag_pipeline_error_text(RagPipelineCode code) {
  const std::string_view text = rag_pipeline_code_text(code);
  return {KnowledgeDocError::backend("pipeline RAG falló: " + std::string(text)),
          std::string(text)};
}

}  // namespace kestro::app
