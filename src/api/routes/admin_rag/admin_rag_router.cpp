/*
 * Builds the knowledge-space administration router. Each route pairs an HTTP method and a path
 * template with one handler function. with_state wraps the handler so that it receives the shared
 * application state along with the request. knowledge_cleanup_deps takes four ports from the same
 * state, which the space and document delete handlers pass to the cleanup use cases.
 */
#include "api/routes/admin_rag/admin_rag_router.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::api {
namespace admin_rag_router_local {
namespace {

using RagHandler = app::Awaitable<HttpResponse> (*)(RagHandlerState, HttpRequest);

// Adapts a free handler to the router's single-argument Handler. The lambda owns a copy of the
// shared_ptr, so the state lives as long as any registered route. Each call passes the handler its
// own copy of that pointer along with the moved request.
Handler with_state(RagHandlerState state, RagHandler handler) {
  return [state = std::move(state), handler](HttpRequest req) {
    return handler(state, std::move(req));
  };
}

}  // namespace
}  // namespace admin_rag_router_local

// Copies the cleanup marks, the chunk repository, the document storage and the vector store out of
// the state. The delete handlers build one per deletion.
app::KnowledgeCleanupDeps knowledge_cleanup_deps(const AppState& state) {
  return app::KnowledgeCleanupDeps{.marks = state.knowledge_cleanup,
                                   .chunks = state.document_chunks,
                                   .storage = state.document_storage,
                                   .vectors = state.vector_store};
}

// The {space_id} and {document_id} segments are read back by the handlers through path_param.
// Every route below gets its own copy of the one state pointer, eleven routes in all.
Router admin_rag_router(std::shared_ptr<const AppState> state) {
  constexpr std::string_view kSpaces = "/v1/admin/knowledge-spaces";
  constexpr std::string_view kSpace = "/v1/admin/knowledge-spaces/{space_id}";
  constexpr std::string_view kTest = "/v1/admin/knowledge-spaces/{space_id}/retrieval-test";
  constexpr std::string_view kDocuments = "/v1/admin/knowledge-spaces/{space_id}/documents";
  constexpr std::string_view kDocument =
      "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}";
  constexpr std::string_view kReindex =
      "/v1/admin/knowledge-spaces/{space_id}/documents/{document_id}/reindex";
  Router router;
  router.route("GET", kSpaces, admin_rag_router_local::with_state(state, &list_knowledge_spaces));
  router.route("POST", kSpaces, admin_rag_router_local::with_state(state, &create_knowledge_space));
  router.route("GET", kSpace, admin_rag_router_local::with_state(state, &get_knowledge_space));
  router.route("PATCH", kSpace, admin_rag_router_local::with_state(state, &update_knowledge_space));
  router.route("DELETE", kSpace,
               admin_rag_router_local::with_state(state, &delete_knowledge_space));
  router.route("POST", kTest, admin_rag_router_local::with_state(state, &run_retrieval_test));
  // The two document-list routes read their bodies up to kMaxDocumentBytes themselves.
  router.route("GET", kDocuments, admin_rag_router_local::with_state(state, &list_documents));
  router.route("POST", kDocuments, admin_rag_router_local::with_state(state, &upload_document));
  router.route("GET", kDocument, admin_rag_router_local::with_state(state, &get_document));
  router.route("DELETE", kDocument, admin_rag_router_local::with_state(state, &delete_document));
  router.route("POST", kReindex, admin_rag_router_local::with_state(state, &reindex_document));
  return router;
}

}  // namespace kestro::api
