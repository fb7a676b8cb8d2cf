#pragma once

// Knowledge spaces, their documents, the documents' chunks and the embedding jobs that index
// them.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct KnowledgeSpace {
  KnowledgeSpaceId id;
  OrgId organization_id;
  std::string name{};
  std::optional<std::string> description{};
  std::optional<ModelId> embedding_model_id{};
  std::string vector_collection{};    // fixed at creation
  std::string chunk_strategy_json{};  // a JSON object of chunking parameters
  KnowledgeSpaceStatus status = KnowledgeSpaceStatus::Active;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> deleted_at{};

  friend bool operator==(const KnowledgeSpace&, const KnowledgeSpace&) = default;
};

struct Document {
  DocumentId id;
  OrgId organization_id;
  KnowledgeSpaceId knowledge_space_id;
  std::string title{};
  std::optional<std::string> source_uri{};
  std::string storage_uri{};
  std::string mime_type{};
  std::int64_t size_bytes = 0;
  std::string content_sha256{};  // 64 lower-case hex digits
  DocumentStatus status = DocumentStatus::Uploaded;
  std::optional<std::string> error_message{};
  std::string metadata_json = "{}";
  std::optional<Timestamp> indexed_at{};
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> deleted_at{};

  friend bool operator==(const Document&, const Document&) = default;
};

// One piece of a document's text, in the order the chunker cut it.
struct DocumentChunk {
  DocumentChunkId id;
  OrgId organization_id;
  DocumentId document_id;
  KnowledgeSpaceId knowledge_space_id;
  std::int32_t chunk_index = 0;
  std::string content{};
  std::int32_t token_count = 0;
  std::optional<std::string> vector_point_id{};  // set once the chunk's vector is written
  std::string metadata_json = "{}";
  Timestamp created_at{};

  friend bool operator==(const DocumentChunk&, const DocumentChunk&) = default;
};

struct EmbeddingJob {
  EmbeddingJobId id;
  OrgId organization_id;
  DocumentId document_id;
  EmbeddingJobStatus status = EmbeddingJobStatus::Pending;
  std::int32_t attempts = 0;
  std::optional<std::string> last_error{};
  std::optional<Timestamp> started_at{};
  std::optional<Timestamp> finished_at{};
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const EmbeddingJob&, const EmbeddingJob&) = default;
};

}  // namespace kestro::domain
