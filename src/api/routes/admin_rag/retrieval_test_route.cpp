/*
 * Serves the admin retrieval test. It identifies the caller, reads the JSON body, checks the form
 * of the space id, then trims and bounds the request. It then runs the RAG retrieval use case with
 * dependencies resolved for the caller's organization and answers 200 with the decision and
 * sources found. Every failure after the caller is known goes through caller->fail, and use-case
 * errors are mapped by retrieval_test_api_error.
 */
#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/settings_requests.hpp"
#include "api/json/body.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "api/routes/admin_rag/rag_route_errors.hpp"
#include "application/ports/embedding_provider_resolver.hpp"
#include "application/usecases/rag/retrieval.hpp"
#include "common/unicode.hpp"

namespace kestro::api {
namespace retrieval_test_route_local {
namespace {

// Copies the decision's fields and moves each source into the answer; the space id is echoed
// exactly as the path gave it.
RetrievalTestResultDto retrieval_test_body(std::string space_id, app::RagContext context) {
  RetrievalTestResultDto out;
  out.knowledge_space_id = std::move(space_id);
  out.rag_decision = RagDecision{std::move(context.rag_decision.knowledge_space),
                                 context.rag_decision.top_k, context.rag_decision.reranker_used,
                                 context.rag_decision.sources_count};
  out.sources.reserve(context.sources.size());
  for (auto& s : context.sources) {
    // The store gives back the texts it was given; a text that is not an id is shown as is.
    out.sources.push_back(RetrievalSourceDto{std::move(s.document_id), std::move(s.chunk_id),
                                             std::move(s.title), s.score});
  }
  return out;
}

}  // namespace
}  // namespace retrieval_test_route_local

app::Awaitable<HttpResponse> run_retrieval_test(RagHandlerState state, HttpRequest req) {
  // A missing or invalid caller is answered exactly as extract_caller built it, without
  // caller->fail.
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  // The body is read before the path id is checked, so a bad body wins over a bad id.
  auto body = co_await admin_access::read_json_request<RetrievalTestRequestDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));

  const std::string space_id(req.path_param("space_id").value_or(""));
  // Only the id's form is checked; the raw string, not the parsed id, is what goes into the
  // request.
  if (!domain::KnowledgeSpaceId::parse(space_id)) co_return caller->fail(knowledge_space_not_found());
  // White space is trimmed before the empty check, so a query of only spaces answers the
  // invalid-field error here without reaching the use case.
  const std::string_view query = common::trim_white_space(body->query);
  if (query.empty()) {
    co_return caller->fail(ApiError::invalid_field("query", "La consulta no puede estar vacía."));
  }
  // Absent values take the defaults, and every value is forced into range. For example, top_k 0
  // becomes 1, and anything above kMaxRetrievalTopK becomes that maximum; max_context_chars is
  // bounded the same way.
  const std::uint32_t top_k =
      std::clamp<std::uint32_t>(body->top_k.value_or(app::kDefaultRetrievalTopK), 1,
                                app::kMaxRetrievalTopK);
  const std::uint64_t max_context_chars = std::clamp<std::uint64_t>(
      body->max_context_chars.value_or(app::kDefaultMaxContextChars), 1,
      app::kMaxContextCharsLimit);

  const domain::OrgId& org = caller->user.organization_id;
  app::RagRetrievalDeps deps{state->knowledge_spaces, state->models,
                             state->embedding_providers->for_organization(org),
                             state->vector_store, state->documents};
  app::RagRequest request{.organization_id = org.str(),
                          .knowledge_space_id = space_id,
                          .allowed_knowledge_space_ids = {},
                          .query = std::string(query),
                          .max_context_chars = max_context_chars,
                          .top_k = top_k};
  auto result = co_await app::retrieve_rag_context(std::move(deps), std::move(request));
  if (!result) co_return caller->fail(retrieval_test_api_error(result.error()));
  co_return admin_access::json_answer(
      200, retrieval_test_route_local::retrieval_test_body(space_id, std::move(*result)));
}

}  // namespace kestro::api
