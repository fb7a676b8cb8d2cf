#pragma once

// How the chat reaches retrieval: the port ChatRagRuntime and its one implementation. The server
// builds one runtime at start-up and attaches it to the router; every request shares it.

#include <expected>
#include <memory>

#include "application/ports/async.hpp"
#include "application/usecases/rag/organization_embedding_provider.hpp"
#include "application/usecases/rag/retrieval.hpp"

namespace kestro::app {

class ChatRagRuntime {
 public:
  using ResolveResult = std::expected<RagContext, RagError>;
  virtual ~ChatRagRuntime() = default;
  // The context of one request; usable from any number of tasks at once.
  virtual Awaitable<ResolveResult> resolve(RagRequest request) const = 0;
};

// Binds a fresh organization embedding provider per call and runs the retrieval; immutable.
class KnowledgeRagRuntime final : public ChatRagRuntime {
 public:
  KnowledgeRagRuntime(std::shared_ptr<KnowledgeSpaceRepo> knowledge_spaces,
                      EmbeddingProviderDeps embedding_deps, std::shared_ptr<VectorStore> vectors,
                      std::shared_ptr<DocumentRepo> documents)
      : knowledge_spaces_(std::move(knowledge_spaces)),
        embedding_deps_(std::move(embedding_deps)),
        vectors_(std::move(vectors)),
        documents_(std::move(documents)) {}

  // ChatRagRuntime
  Awaitable<ResolveResult> resolve(RagRequest request) const override;

 private:
  const std::shared_ptr<KnowledgeSpaceRepo> knowledge_spaces_;
  const EmbeddingProviderDeps embedding_deps_;
  const std::shared_ptr<VectorStore> vectors_;
  const std::shared_ptr<DocumentRepo> documents_;
};

}  // namespace kestro::app
