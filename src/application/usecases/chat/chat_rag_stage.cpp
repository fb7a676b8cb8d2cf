/*
 * Runs the retrieval step of a chat request and builds the JSON that records it.
 * run_chat_retrieval takes the last user message as the query, asks the RAG runtime for context
 * and screens that context with the data-exfiltration guardrail. Unless blocked, it hands the
 * context to inject_rag_context, which changes the caller's message list in place.
 * rag_decision_json renders the decision summary, which amend_route_decision_json merges into an
 * existing route decision and route_decision_from_rag wraps on its own.
 */
#include "application/usecases/chat/chat_rag_stage.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "application/usecases/chat/guardrails.hpp"
#include "application/usecases/rag/knowledge_rag_runtime.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace chat_rag_stage_local {
namespace {

// Log target shared by this stage's warnings.
constexpr std::string_view kTarget = "chat.rag";

ChatStageError retrieval_failed(RagError error) {
  ChatStageError e = ChatStageError::of(ChatStageError::Kind::RetrievalFailed);
  // The RagError's numeric value travels in number, so the refusal keeps which retrieval failure
  // it was.
  e.number = static_cast<std::uint32_t>(error);
  return e;
}

}  // namespace
}  // namespace chat_rag_stage_local

void inject_rag_context(std::vector<ChatMessage>& messages, const std::string& context) {
  // A context of only white space adds no message, so the list is left exactly as given.
  if (common::trim_white_space(context).empty()) return;
  std::string content;
  content.reserve(kRagContextPrefix.size() + context.size());
  content.append(kRagContextPrefix).append(context);
  // Inserted at the front, so the prefixed system message precedes every message, including any
  // system message already present.
  messages.insert(messages.begin(), ChatMessage{domain::MessageRole::System, std::move(content)});
}

std::string rag_decision_json(const RagDecision& decision) {
  // Built by hand with a fixed key order: a decision with top_k 5, no reranker and 3 sources gives
  // top_k 5, reranker_used false, sources_count 3 after the knowledge_space string.
  std::string out = "{\"knowledge_space\":";
  common::append_json_string(out, decision.knowledge_space);
  out += ",\"top_k\":";
  common::append_json_uint(out, decision.top_k);
  out += ",\"reranker_used\":";
  out += decision.reranker_used ? "true" : "false";
  out += ",\"sources_count\":";
  common::append_json_uint(out, decision.sources_count);
  out += '}';
  return out;
}

std::string amend_route_decision_json(const std::string& route_decision_json,
                                      const std::optional<RagDecision>& decision) {
  if (!decision) return route_decision_json;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(route_decision_json, ec);
  if (ec) {
    logging::warn(chat_rag_stage_local::kTarget,
                  "route_decision_json no es JSON válido; no se inyecta rag_decision",
                  {{"reason", ec.message()}});
    return route_decision_json;
  }
  if (!value.is_object()) return route_decision_json;
  // An existing rag_decision key is replaced. The whole value is re-serialized, so the spacing and
  // formatting of the original text are not kept.
  value.as_object()["rag_decision"] = boost::json::parse(rag_decision_json(*decision));
  return boost::json::serialize(value);
}

std::string route_decision_from_rag(const RagDecision& decision) {
  return "{\"rag_decision\":" + rag_decision_json(decision) + "}";
}

Awaitable<std::expected<std::optional<RagContext>, ChatStageError>> run_chat_retrieval(
    const ChatRagRuntime* runtime, SecurityEventRepo& events, const ChatRequestContext& ctx,
    std::vector<ChatMessage>& messages) {
  const ChatAdmission& admission = ctx.admission;
  // A request naming no knowledge space skips retrieval and leaves the messages untouched.
  if (!admission.knowledge_space_id) co_return std::nullopt;
  if (runtime == nullptr) {
    logging::warn(chat_rag_stage_local::kTarget,
                  "rag runtime no disponible: fail-closed para request con knowledge_space_id",
                  {{"organization_id", ctx.caller.organization_id.str()},
                   {"knowledge_space_id", *admission.knowledge_space_id}});
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::RetrievalUnavailable));
  }
  // As in chat_user_turn, the last User message is the query, trimmed of white space. No user
  // message, or a blank one, refuses with RetrievalQueryMissing.
  std::optional<std::string> last_user;
  for (const ChatMessage& m : messages) {
    if (m.role == domain::MessageRole::User) last_user = m.content;
  }
  const std::string query =
      last_user ? std::string(common::trim_white_space(*last_user)) : std::string();
  if (query.empty()) {
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::RetrievalQueryMissing));
  }
  RagRequest request{.organization_id = ctx.caller.organization_id.str(),
                     .knowledge_space_id = *admission.knowledge_space_id,
                     .allowed_knowledge_space_ids = {},
                     .query = query,
                     .max_context_chars = kDefaultMaxContextChars,
                     .top_k = kChatRagTopK};
  // Without a key the allowed list stays empty; with one it is the key's allowed_ks.
  if (ctx.caller.key) request.allowed_knowledge_space_ids = ctx.caller.key->allowed_ks;
  auto resolved = co_await runtime->resolve(std::move(request));
  if (!resolved)
    co_return std::unexpected(chat_rag_stage_local::retrieval_failed(resolved.error()));

  // The screen reads a copy: whatever the mode, the context goes on as retrieved.
  std::string screened = resolved->context;
  // The guardrail's mode comes from the request's per-check modes; only a Block verdict stops the
  // stage.
  const GuardrailCheck check = GuardrailCheck::DataExfiltrationRag;
  const GuardrailSubject subject = ctx.guardrail_subject();
  const auto verdict = co_await evaluate_guardrail(events, subject, check,
                                                   ctx.guard_modes.mode_for(check), screened);
  if (verdict == GuardrailVerdict::Block) {
    co_return std::unexpected(ChatStageError::of(ChatStageError::Kind::RetrievalBlocked));
  }
  // The messages change only here, after every refusal point, so a refused retrieval leaves them
  // as they were.
  inject_rag_context(messages, resolved->context);
  co_return std::optional<RagContext>(std::move(*resolved));
}

}  // namespace kestro::app
