#pragma once

// Bodies of the knowledge-space, document and retrieval-test routes. The lists answer
// json::CursorPage<KnowledgeSpaceDto> and json::CursorPage<DocumentDto>.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::api {

struct KnowledgeSpaceDto {
  domain::KnowledgeSpaceId id;
  std::string name{};
  std::optional<std::string> description{};
  std::string backend_type{};  // the vector backend's type word
  domain::KnowledgeSpaceStatus status = domain::KnowledgeSpaceStatus::Active;
  std::optional<domain::ModelId> embedding_model_id{};
  std::string vector_collection{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<KnowledgeSpaceDto>) {
  using T = KnowledgeSpaceDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("name", &T::name),
      json::member("description", &T::description), json::member("backend_type", &T::backend_type),
      json::member("status", &T::status),
      json::member("embedding_model_id", &T::embedding_model_id),
      json::member("vector_collection", &T::vector_collection),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

struct DocumentDto {
  domain::DocumentId id;
  domain::KnowledgeSpaceId knowledge_space_id;
  std::string filename{};
  std::string mime_type{};
  std::int64_t size_bytes = 0;
  std::string checksum{};
  domain::DocumentStatus status = domain::DocumentStatus::Uploaded;
  std::optional<std::string> error_reason{};  // why ingestion failed
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<DocumentDto>) {
  using T = DocumentDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("knowledge_space_id", &T::knowledge_space_id),
      json::member("filename", &T::filename), json::member("mime_type", &T::mime_type),
      json::member("size_bytes", &T::size_bytes), json::member("checksum", &T::checksum),
      json::member("status", &T::status), json::member("error_reason", &T::error_reason),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// What a retrieval did; also recorded with a chat request's routing decision.
struct RagDecision {
  std::string knowledge_space{};  // the space searched
  std::uint32_t top_k = 0;        // chunks asked for
  bool reranker_used = false;
  std::uint32_t sources_count = 0;  // sources that came back
};
constexpr auto describe(json::Tag<RagDecision>) {
  using T = RagDecision;
  return json::closed_object(json::member("knowledge_space", &T::knowledge_space),
                             json::member("top_k", &T::top_k),
                             json::member("reranker_used", &T::reranker_used),
                             json::member("sources_count", &T::sources_count));
}

// A retrieval-test source: the ids as the vector store holds them (the chunk id is the chunk's
// key); "title" is left out when unknown.
struct RetrievalSourceDto {
  std::string document_id;
  std::string chunk_id;
  std::optional<std::string> title{};
  float score = 0;  // written null when not finite
};
constexpr auto describe(json::Tag<RetrievalSourceDto>) {
  using T = RetrievalSourceDto;
  return json::closed_object(json::member("document_id", &T::document_id),
                             json::member("chunk_id", &T::chunk_id),
                             json::omitted_when_absent("title", &T::title),
                             json::member("score", &T::score));
}

// 200 to POST /v1/admin/knowledge-spaces/{space_id}/retrieval-test; sources in retrieval order.
struct RetrievalTestResultDto {
  std::string knowledge_space_id{};
  RagDecision rag_decision{};
  std::vector<RetrievalSourceDto> sources{};
};
constexpr auto describe(json::Tag<RetrievalTestResultDto>) {
  using T = RetrievalTestResultDto;
  return json::closed_object(json::member("knowledge_space_id", &T::knowledge_space_id),
                             json::member("rag_decision", &T::rag_decision),
                             json::member("sources", &T::sources));
}

}  // namespace kestro::api
