#pragma once

// Rules of knowledge spaces and document ingestion: the vector collection's name, the reading
// of a space's chunk strategy, which documents yield text, the word count, whether a space can
// take a reindex, and the failure records of the ingestion with their reason codes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/repository_error.hpp"
#include "application/usecases/admin/knowledge_doc_error.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// Used when the stored strategy does not say.
inline constexpr std::uint64_t kDefaultChunkSize = 1000;
inline constexpr std::uint64_t kDefaultChunkOverlap = 120;

// The reason code of every failed repository step of the ingestion.
inline constexpr std::string_view kRagRepoFailure = "rag_repo_failure";

struct ChunkSettings {
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::uint64_t overlap = kDefaultChunkOverlap;
  friend bool operator==(const ChunkSettings&, const ChunkSettings&) = default;
};

// The failure of one ingestion step: what the caller reports, and a short reason code that it
// stores as the job's last error and the document's error message.
struct IngestionFailure {
  KnowledgeDocError error;
  std::string reason;
  friend bool operator==(const IngestionFailure&, const IngestionFailure&) = default;
};

// Why the chunker refused to cut a text.
enum class ChunkerRefusal : std::uint8_t { InvalidConfig, EmptyText };

// The failure codes of the vector stage of the ingestion.
enum class RagPipelineCode : std::uint8_t {
  InvalidField,               // "INVALID_FIELD"
  EmbeddingFailed,            // "EMBEDDING_FAILED"
  KnowledgeSpaceUnavailable,  // "KNOWLEDGE_SPACE_UNAVAILABLE"
  VectorIndexFailed,          // "VECTOR_INDEX_FAILED"
};
std::string_view rag_pipeline_code_text(RagPipelineCode code);

// "kestro__<organization id>__<slug of the name>"; the slug keeps ASCII letters (lower-cased)
// and digits, turns every run of other characters into one "_", drops "_" at both ends, and is
// "knowledge" when nothing is left.
std::string knowledge_collection_name(const domain::OrgId& organization_id,
                                      std::string_view space_name);

// Chunk size and overlap from a space's stored strategy ("chunk_size" or "max_chars",
// "overlap" or "overlap_chars"; non-negative integers only). Blank text and JSON that is not an
// object give the defaults; unreadable JSON or a size not above the overlap is a failure.
[[nodiscard]] std::expected<ChunkSettings, IngestionFailure> parse_chunk_strategy(
    std::string_view strategy_json);

// The text of "text/plain", "text/markdown" and "application/json" documents (compared
// exactly), which must be UTF-8; every other type has no extraction.
[[nodiscard]] std::expected<std::string, IngestionFailure> extract_document_text(
    std::string_view mime_type, std::string bytes);

// Maximal runs of non-white-space characters, saturating at 2147483647.
std::int32_t word_count(std::string_view text);

// Whether a document of `space` can be reindexed now: NotFound without a live space, else
// Backend with the reason the space cannot take it.
[[nodiscard]] std::expected<void, KnowledgeDocError> reindex_error_text(
    const std::optional<domain::KnowledgeSpace>& space);

// The failures of the ingestion table.
IngestionFailure document_repository_error(const RepositoryError& error);
IngestionFailure ingestion_error_code(ChunkerRefusal refusal);
IngestionFailure rag_pipeline_error_text(RagPipelineCode code);

}  // namespace kestro::app
