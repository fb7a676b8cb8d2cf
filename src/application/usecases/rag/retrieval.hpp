#pragma once

// Retrieval over one knowledge space: embed the query with the space's model, search the space's
// collection, and assemble a context text within a byte budget, with one source per chunk that
// went into it. Shared by the chat (through ChatRagRuntime) and the console's retrieval test.
// Writes nothing but log events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/vector_store.hpp"

namespace kestro::app {

class DocumentRepo;
class KnowledgeSpaceRepo;
class ModelRepo;
class EmbeddingProvider;

inline constexpr std::uint32_t kDefaultRetrievalTopK = 5;
inline constexpr std::uint32_t kMaxRetrievalTopK = 20;
inline constexpr std::uint64_t kDefaultMaxContextChars = 8000;
inline constexpr std::uint64_t kMaxContextCharsLimit = 32000;
inline constexpr std::string_view kContextSeparator = "\n\n";
// What every chat request asks for.
inline constexpr std::uint32_t kChatRagTopK = 4;

struct RagRequest {
  std::string organization_id;
  std::string knowledge_space_id;
  std::vector<std::string> allowed_knowledge_space_ids;  // empty: no restriction
  std::string query;
  std::uint64_t max_context_chars = kDefaultMaxContextChars;  // bytes of UTF-8, not characters
  std::uint32_t top_k = kDefaultRetrievalTopK;
};

struct RagSource {
  std::string document_id;
  std::string chunk_id;
  std::optional<std::string> title;
  float score = 0;

  RagSource clone() const { return *this; }
  friend bool operator==(const RagSource&, const RagSource&) = default;
};

struct RagDecision {
  std::string knowledge_space;
  std::uint32_t top_k = 0;
  bool reranker_used = false;
  std::uint32_t sources_count = 0;

  friend bool operator==(const RagDecision&, const RagDecision&) = default;
};

struct RagContext {
  std::string context;
  std::vector<RagSource> sources;
  RagDecision rag_decision;
};

enum class RagError : std::uint8_t {
  NotAllowed,
  SpaceUnavailable,
  SpaceNotSearchable,
  EmbeddingModelUnavailable,
  EmptyQuery,
  EmbeddingFailed,
  VectorBackendUnavailable,
  VectorSearchRejected,
  StoreUnavailable,
};

struct RagRetrievalDeps {
  std::shared_ptr<KnowledgeSpaceRepo> knowledge_spaces;
  std::shared_ptr<ModelRepo> models;
  std::shared_ptr<EmbeddingProvider> embeddings;
  std::shared_ptr<VectorStore> vectors;
  // Hits of documents deleted since they were indexed are dropped: their points may outlive the
  // row until the cleanup gets to them.
  std::shared_ptr<DocumentRepo> documents;
};

// The context of the hits in the order given: joined by the separator, never more than
// `max_context_chars` bytes, a content cut back to a character boundary when it does not fit. A
// hit whose content was cut, even to nothing, still gives its source; the first hit that finds
// no room past the separator ends the assembly.
void assemble_rag_context(std::vector<VectorSearchHit> hits, std::uint64_t max_context_chars,
                          RagContext& out);

// Whether the vector store refused the request itself, before reaching the backend.
bool vector_error_is_rejection(const VectorStoreError& error);

// The retrieval: every check in order, one embedding call, one search, and the check that each hit's
// document is still live. Takes ownership of the request's texts.
Awaitable<std::expected<RagContext, RagError>> retrieve_rag_context(RagRetrievalDeps deps,
                                                                    RagRequest request);

}  // namespace kestro::app
