#include "application/usecases/rag/knowledge_rag_runtime.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::app {

auto KnowledgeRagRuntime::resolve(RagRequest request) const -> Awaitable<ResolveResult> {
  // The organization id is checked by the retrieval; an unparsable one finds no space.
  auto org = domain::OrgId::parse(request.organization_id);
  if (!org) co_return std::unexpected(RagError::SpaceUnavailable);
  RagRetrievalDeps deps{knowledge_spaces_, embedding_deps_.models,
                        std::make_shared<OrganizationEmbeddingProvider>(std::move(*org),
                                                                        embedding_deps_),
                        vectors_, documents_};
  auto result = co_await retrieve_rag_context(std::move(deps), std::move(request));
  co_return result;
}

}  // namespace kestro::app
