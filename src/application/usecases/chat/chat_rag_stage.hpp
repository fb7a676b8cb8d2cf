#pragma once

// The retrieval stage of a chat request that names a knowledge space: the context retrieved for
// the last user message, screened, and put before every other message as one system message;
// then the retrieval's summary in the stored route decision. Fail-closed: a request that names a
// space never gets an answer without its context.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/chat/chat_stage_error.hpp"
#include "application/usecases/rag/retrieval.hpp"

namespace kestro::app {

class ChatRagRuntime;
class SecurityEventRepo;

inline constexpr std::string_view kRagContextPrefix =
    "Contexto recuperado para responder al usuario. Usalo sólo si es relevante:\n\n";

// Inserts the context as the first message, unless it is blank.
void inject_rag_context(std::vector<ChatMessage>& messages, const std::string& context);

// The compact JSON object of the decision: knowledge_space, top_k, reranker_used, sources_count.
std::string rag_decision_json(const RagDecision& decision);
// The stored decision with "rag_decision" set; unchanged without a decision, for text that is
// not JSON (WARN "chat.rag") or JSON that is not an object.
std::string amend_route_decision_json(const std::string& route_decision_json,
                                      const std::optional<RagDecision>& decision);
// {"rag_decision":{...}} alone.
std::string route_decision_from_rag(const RagDecision& decision);

// Nothing when the request names no space; otherwise the retrieved context, already injected
// into `messages`, or the refusal (logged by the caller).
Awaitable<std::expected<std::optional<RagContext>, ChatStageError>> run_chat_retrieval(
    const ChatRagRuntime* runtime, SecurityEventRepo& events, const ChatRequestContext& ctx,
    std::vector<ChatMessage>& messages);

}  // namespace kestro::app
