/*
 * Answers one retrieval request for one knowledge space. retrieve_rag_context validates the query
 * and the allowed-space list, parses the ids, and loads the space and its embedding model. It then
 * embeds the trimmed query once, searches the space's vector collection, drops hits whose
 * documents are no longer live, and assembles the context. Each step maps its failure to one
 * RagError: repository failures are logged under the rag.hot_path target and become
 * StoreUnavailable, while missing or unfit rows map to the specific errors. The context stays
 * within its byte budget and never splits a UTF-8 character.
 */
#include "application/usecases/rag/retrieval.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/document_repo.hpp"
#include "application/ports/embedding_provider.hpp"
#include "application/ports/knowledge_space_repo.hpp"
#include "application/ports/model_repo.hpp"
#include "common/unicode.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace retrieval_local {
namespace {

constexpr std::string_view kTarget = "rag.hot_path";

// The longest prefix of at most `budget` bytes that ends on a character boundary: a cut never
// lands on a continuation byte (10xxxxxx).
std::size_t utf8_prefix_length(std::string_view text, std::size_t budget) {
  // When the text fits, nothing is cut; otherwise text[budget] is the first byte left out, so that
  // is the byte tested. For "aé" (61 C3 A9) with budget 2, A9 is a continuation byte, so the cut
  // steps back to 1, where C3 starts a character, and returns 1.
  if (text.size() <= budget) return text.size();
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
  // This can be 0 when the first character alone is longer than the budget.
  return end;
}

// A value of only white space counts as missing, like an empty one.
bool blank(std::string_view text) { return common::trim_white_space(text).empty(); }

// The hits whose document is live; nullopt when that cannot be read.
Awaitable<std::optional<std::vector<VectorSearchHit>>> live_hits(DocumentRepo& documents,
                                                                 const domain::OrgId& org,
                                                                 std::vector<VectorSearchHit> hits,
                                                                 const RagRequest& request) {
  // With no hits the document repo is never asked.
  if (hits.empty()) co_return std::move(hits);
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) {
    // Several chunks of one document ask about it once; first-seen order is kept.
    if (std::ranges::find(ids, hit.document_id) == ids.end()) ids.push_back(hit.document_id);
  }
  auto live = co_await documents.live_ids(org, std::move(ids));
  if (!live) {
    logging::error(kTarget, "fallo de repo al verificar documentos recuperados",
                   {{"organization_id", request.organization_id},
                    {"knowledge_space_id", request.knowledge_space_id},
                    {"reason", live.error().display()}});
    co_return std::nullopt;
  }
  // Hits of documents absent from the live list are dropped, and the remaining hits keep the
  // search's order.
  std::erase_if(hits, [&](const VectorSearchHit& hit) {
    return std::ranges::find(*live, hit.document_id) == live->end();
  });
  co_return std::move(hits);
}

}  // namespace
}  // namespace retrieval_local

// The reservation is capped at kMaxContextCharsLimit, so a huge budget does not reserve huge
// memory; the budget itself is not capped.
void assemble_rag_context(std::vector<VectorSearchHit> hits, std::uint64_t max_context_chars,
                          RagContext& out) {
  out.context.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(max_context_chars, kMaxContextCharsLimit)));
  for (VectorSearchHit& hit : hits) {
    const std::string_view separator = out.context.empty() ? std::string_view{} : kContextSeparator;
    const std::uint64_t used = out.context.size();
    // Take max 10 with 6 bytes already used: remaining is 4, less the 2-byte separator leaves a
    // budget of 2. With remaining 2 or less the loop stops. With max 0 the first hit (no
    // separator) already stops, and no sources are added.
    const std::uint64_t remaining = max_context_chars > used ? max_context_chars - used : 0;
    if (remaining <= separator.size()) break;
    const auto budget = static_cast<std::size_t>(remaining - separator.size());
    const std::size_t take = retrieval_local::utf8_prefix_length(hit.content, budget);
    out.context += separator;
    out.context.append(hit.content, 0, take);
    out.sources.push_back(RagSource{std::move(hit.document_id), std::move(hit.chunk_id),
                                    std::move(hit.title), hit.score});
  }
}

bool vector_error_is_rejection(const VectorStoreError& error) {
  // Only InvalidRequest counts as the store refusing; every other kind is treated as the backend
  // being unavailable.
  return error.kind == VectorStoreError::Kind::InvalidRequest;
}

Awaitable<std::expected<RagContext, RagError>> retrieve_rag_context(RagRetrievalDeps deps,
                                                                    RagRequest request) {
  // The trimmed query is used both for the emptiness check and as the text that gets embedded.
  const std::string query(common::trim_white_space(request.query));
  // A top_k of zero is reported as an empty query too.
  if (query.empty() || request.top_k == 0) co_return std::unexpected(RagError::EmptyQuery);
  // A non-empty allow list must contain the space id as an exact string.
  if (!request.allowed_knowledge_space_ids.empty() &&
      std::ranges::find(request.allowed_knowledge_space_ids, request.knowledge_space_id) ==
          request.allowed_knowledge_space_ids.end()) {
    co_return std::unexpected(RagError::NotAllowed);
  }
  // Ids that are not well formed name nothing; the stores are never asked about them.
  auto org = domain::OrgId::parse(request.organization_id);
  auto space_id = domain::KnowledgeSpaceId::parse(request.knowledge_space_id);
  // A malformed id reads as a missing space, the same answer as an id that names no row.
  if (!org || !space_id) co_return std::unexpected(RagError::SpaceUnavailable);

  auto found = co_await deps.knowledge_spaces->find(*org, std::move(*space_id));
  if (!found) {
    logging::error(retrieval_local::kTarget, "fallo de repo al resolver knowledge space",
                   {{"organization_id", request.organization_id},
                    {"knowledge_space_id", request.knowledge_space_id},
                    {"reason", found.error().display()}});
    co_return std::unexpected(RagError::StoreUnavailable);
  }
  // A space that is not found and a soft-deleted space give the same SpaceUnavailable.
  if (!*found) co_return std::unexpected(RagError::SpaceUnavailable);
  domain::KnowledgeSpace& space = **found;
  if (space.deleted_at) co_return std::unexpected(RagError::SpaceUnavailable);
  // A disabled space, a blank collection name or no embedding model all make it unsearchable.
  if (space.status == domain::KnowledgeSpaceStatus::Disabled ||
      retrieval_local::blank(space.vector_collection) || !space.embedding_model_id) {
    co_return std::unexpected(RagError::SpaceNotSearchable);
  }

  auto model = co_await deps.models->find(*org, *space.embedding_model_id);
  if (!model) {
    logging::error(retrieval_local::kTarget, "fallo de repo al resolver modelo de embeddings",
                   {{"organization_id", request.organization_id},
                    {"knowledge_space_id", request.knowledge_space_id},
                    {"reason", model.error().display()}});
    co_return std::unexpected(RagError::StoreUnavailable);
  }
  // The model must exist in this organization, be active and support embeddings.
  if (!*model || (*model)->status != domain::ModelStatus::Active ||
      !domain::supports_embeddings((*model)->capabilities)) {
    co_return std::unexpected(RagError::EmbeddingModelUnavailable);
  }

  EmbeddingRequest embed_request{(*model)->external_name, {query}};
  auto embedded = co_await deps.embeddings->embed(std::move(embed_request));
  // Only the first vector is used; a provider error, no vectors, or an empty first vector all give
  // EmbeddingFailed, and the provider's detail is dropped.
  if (!embedded || embedded->vectors.empty() || embedded->vectors.front().empty()) {
    co_return std::unexpected(RagError::EmbeddingFailed);
  }

  // The search is scoped by the organization and space ids as the request gave them, with the
  // query vector moved in.
  VectorSearchRequest search{space.vector_collection, request.organization_id,
                             request.knowledge_space_id,
                             std::move(embedded->vectors.front()), request.top_k};
  auto hits = co_await deps.vectors->search(std::move(search));
  if (!hits) {
    co_return std::unexpected(vector_error_is_rejection(hits.error())
                                  ? RagError::VectorSearchRejected
                                  : RagError::VectorBackendUnavailable);
  }

  auto live = co_await retrieval_local::live_hits(*deps.documents, *org, std::move(*hits), request);
  // A failed liveness check is a store failure; no stale hit goes through unchecked.
  if (!live) co_return std::unexpected(RagError::StoreUnavailable);

  RagContext out;
  assemble_rag_context(std::move(*live), request.max_context_chars, out);
  // reranker_used is always false here, and sources_count counts what fit in the budget, which can
  // be fewer than the hits.
  out.rag_decision = RagDecision{request.knowledge_space_id, request.top_k, false,
                                 static_cast<std::uint32_t>(out.sources.size())};
  logging::info(retrieval_local::kTarget, "rag context resolved",
                {{"organization_id", request.organization_id},
                 {"knowledge_space_id", request.knowledge_space_id},
                 {"top_k", out.rag_decision.top_k},
                 {"sources_count", out.rag_decision.sources_count},
                 {"reranker_used", out.rag_decision.reranker_used}});
  co_return out;
}

}  // namespace kestro::app
