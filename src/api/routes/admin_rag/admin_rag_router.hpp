#pragma once

// The console administration of knowledge spaces: the spaces, their documents (upload, list,
// read, delete, reindex) and the retrieval test, behind the console session policy.

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "api/app_state.hpp"
#include "api/http/router.hpp"
#include "api/http_errors.hpp"
#include "application/usecases/rag/knowledge_cleanup.hpp"

namespace kestro::api {

// The body limit of the document routes, and the largest document.
inline constexpr std::size_t kMaxDocumentBytes = 52'428'800;

Router admin_rag_router(std::shared_ptr<const AppState> state);

using RagHandlerState = std::shared_ptr<const AppState>;
app::Awaitable<HttpResponse> list_knowledge_spaces(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> create_knowledge_space(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> get_knowledge_space(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> update_knowledge_space(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> delete_knowledge_space(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> run_retrieval_test(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> list_documents(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> upload_document(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> get_document(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> delete_document(RagHandlerState state, HttpRequest req);
app::Awaitable<HttpResponse> reindex_document(RagHandlerState state, HttpRequest req);

// What the delete routes clean up after a deleted space or document, from the state.
app::KnowledgeCleanupDeps knowledge_cleanup_deps(const AppState& state);

// The name trimmed, 1 to 200 characters.
std::expected<std::string, ApiError> validate_knowledge_space_name(std::string_view name);
// The title trimmed, 1 to 255 characters.
std::expected<std::string, ApiError> validate_document_title(std::string_view title);

}  // namespace kestro::api
