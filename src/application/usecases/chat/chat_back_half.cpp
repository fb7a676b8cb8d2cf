/*
 * Runs a chat request from route selection to its answer, keeping an idempotency claim settled
 * along the way. prepare_route_and_money picks the route and clears the cost estimate, and the
 * rate limit follows. finish_chat then builds the provider request, resolves the conversation and
 * runs retrieval. After that it either hands everything to a stream or calls the provider, screens
 * the output, books the request, completes the claim and saves the conversation turn. There are
 * two entry points. run_chat_back_half takes a claim it already holds and releases it on any early
 * refusal. admit_and_run_chat routes and prices first, then lets the admission store begin the
 * request and record the rate hit in one call. It creates and renews a ChatClaim only once the
 * store has started the request. Failures before the provider answers release the claim; endings
 * after it complete the claim with an HTTP status.
 */
#include "application/usecases/chat/chat_back_half.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <utility>
#include <variant>

#include "application/ports/cap_ledger.hpp"
#include "application/ports/chat_admission_store.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/rate_limiter.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/ports/store_keys.hpp"
#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_financial.hpp"
#include "application/usecases/chat/chat_rag_stage.hpp"
#include "application/usecases/chat/chat_reads.hpp"
#include "application/usecases/chat/chat_routing.hpp"
#include "application/usecases/chat/chat_stream.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "application/usecases/conversations/conversation_turn.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace chat_back_half_local {
namespace {

using Kind = ChatStageError::Kind;

// Each rate window lasts 60 seconds; keys with no rpm of their own get 60 requests per window.
constexpr std::uint32_t kRateWindowSecs = 60;
constexpr std::uint32_t kDefaultRpm = 60;

// Text counts its characters; parts count the bytes of each element's compact JSON.
std::uint64_t input_characters(const ChatRequestBody& body) {
  // A parts value that fails to parse or is not an array adds nothing. For example, a 5-character
  // text plus parts ["ab"] gives 5 + 4 = 9.
  std::uint64_t n = 0;
  for (const auto& m : body.messages) {
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      n += count_characters(*text);
      continue;
    }
    boost::system::error_code ec;
    const auto parts = boost::json::parse(std::get<ChatContentParts>(m.content).json, ec);
    if (ec || !parts.is_array()) continue;
    for (const auto& part : parts.get_array()) n += boost::json::serialize(part).size();
  }
  return n;
}

// Stage 9: the provider's request, or what the gateway does not forward.
std::expected<ProviderChatRequest, ChatStageError> build_provider_chat_request(
    const ChatRequestBody& body, const std::string& model) {
  // The checks run in this order: metadata, then an empty list, then each message in turn. So the
  // first faulty message decides the error.
  if (body.metadata) return std::unexpected(ChatStageError::of(Kind::MetadataUnsupported));
  if (body.messages.empty()) return std::unexpected(ChatStageError::of(Kind::MessagesEmpty));
  ProviderChatRequest request;
  request.model = model;
  for (std::size_t i = 0; i < body.messages.size(); ++i) {
    const auto* text = std::get_if<std::string>(&body.messages[i].content);
    if (!text) return std::unexpected(ChatStageError::of(Kind::PartsUnsupported));
    if (common::trim_white_space(*text).empty()) {
      ChatStageError e = ChatStageError::of(Kind::MessageContentEmpty);
      // number is the zero-based index, so a blank third message reports 2.
      e.number = static_cast<std::uint32_t>(i);
      return std::unexpected(std::move(e));
    }
    // The content is forwarded untrimmed. Trimming only decides whether it is blank.
    request.messages.push_back(ChatMessage{body.messages[i].role, *text});
  }
  return request;
}

// A refusal between the claim and the provider's answer: its event, then the claim freed.
Awaitable<ChatCompletionsResult> refuse(ChatClaim& claim, ChatStageError error) {
  // The stage event is logged before the claim is released, and the caller gets the stage error.
  log_stage_error(error);
  co_await claim.release();
  co_return std::unexpected(ChatError::of_stage(std::move(error)));
}

// An end after the provider answered: the claim completed with `status`; a completion the store
// did not confirm turns the answer into 503.
Awaitable<ChatCompletionsResult> end_completed(ChatClaim& claim, const std::string& request_id,
                                               std::uint16_t status, ChatStageError error) {
  // If the store does not confirm the completion, the answer becomes IdempotencyUnavailable. The
  // exception is a failed usage accounting, which keeps its own error.
  const bool completed = co_await claim.complete(request_id, status);
  if (!completed && error.kind != Kind::UsageAccountingFailed) {
    co_return std::unexpected(
        ChatError::of_stage(ChatStageError::of(Kind::IdempotencyUnavailable)));
  }
  co_return std::unexpected(ChatError::of_stage(std::move(error)));
}

}  // namespace
}  // namespace chat_back_half_local

namespace chat_back_half_local {
namespace {

// Stages 6 and 7: the route and the money check. Nothing is logged here: a refusal's event is
// emitted only once the request is known to own its claim.
struct Prepared {
  ChatRoute route;
  FinancialClearance clearance;
};

Awaitable<std::expected<Prepared, ChatStageError>> prepare_route_and_money(
    const ChatCompletionsDeps& deps, const ChatRequestContext& ctx) {
  const ChatBackHalfPorts& back = deps.back;
  const ChatAdmission& admission = ctx.admission;
  ChatReadSnapshot* const reads = ctx.reads.get();
  // Catalog and money reads come from the request's read snapshot when there is one, and from the
  // shared ports otherwise. The breaker, secrets and clients always come from the shared ports.
  ChatRoutingPorts routing{reads ? reads->preferences() : *back.model_preferences,
                           reads ? reads->models() : *back.models,
                           reads ? reads->providers() : *back.providers,
                           reads ? reads->credentials() : *back.credentials,
                           *back.breaker,
                           *back.secrets,
                           *back.clients};
  // Needs a caller key, whose max_tier caps the route.
  ChatRoutingInput routing_input{ctx.caller.organization_id, admission.requested_mode,
                                 admission.requested_tier, admission.requested_model,
                                 ctx.caller.key->max_tier};
  auto route = co_await select_chat_route(routing, std::move(routing_input));
  if (!route) co_return std::unexpected(std::move(route.error()));

  // The estimate depends on the input size, the chosen model and the cost ceiling. It is computed
  // only after a route exists.
  const std::uint64_t estimate =
      estimate_chat_cost_micros(input_characters(ctx.body), route->model, admission.max_cost_usd);
  domain::BudgetRequestScope scope{
      ctx.caller.organization_id, route->model.tier, ctx.caller.key_id, ctx.caller.owner_user_id,
      route->provider.id,         route->model.id,   std::nullopt};
  ChatFinancialPorts money{reads ? reads->caps() : *back.caps,
                           reads ? reads->cap_usage() : *back.cap_usage,
                           reads ? reads->budgets() : *back.budgets,
                           reads ? reads->budget_usage() : *back.budget_usage,
                           reads ? reads->ledger() : *back.cap_ledger};
  auto clearance = co_await enforce_financial_limits(money, std::move(scope), route->model.locality,
                                                     estimate, deps.clock->now());
  if (!clearance) co_return std::unexpected(std::move(clearance.error()));
  Prepared prepared{std::move(*route), std::move(*clearance)};
  co_return prepared;
}


// A configured rpm is raised to at least 1, so 0 or -5 both become 1; an absent rpm becomes 60.
// The limiter key is specific to the API key and to chat.completions.
ChatRateHit chat_rate_hit(const ChatRequestContext& ctx) {
  const domain::ApiKey& key = *ctx.caller.key;
  const std::uint32_t limit = key.rate_limit_rpm
                                  ? static_cast<std::uint32_t>(std::max(1, *key.rate_limit_rpm))
                                  : kDefaultRpm;
  return ChatRateHit{auth_rate_limit_key("api_key", ctx.caller.key_id.str(), "chat.completions"),
                     limit, kRateWindowSecs};
}

// number carries the seconds the client should wait before retrying.
ChatStageError rate_limited(std::uint32_t retry_after_secs) {
  ChatStageError e = ChatStageError::of(Kind::RateLimited);
  e.number = retry_after_secs;
  return e;
}

Awaitable<ChatCompletionsResult> finish_chat(const ChatCompletionsDeps& deps,
                                             ChatRequestContext& ctx, ChatClaim claim,
                                             Prepared prepared);

}  // namespace
}  // namespace chat_back_half_local

// Each of these handles must be set. The conversation ports are not required here: finish_chat
// treats their absence as a conversation not found.
bool chat_back_half_is_wired(const ChatBackHalfPorts& b) {
  return b.model_preferences && b.models && b.providers && b.credentials && b.breaker &&
         b.secrets && b.clients && b.caps && b.cap_usage && b.budgets && b.budget_usage &&
         b.cap_ledger && b.rate_limiter && b.accounting && b.request_logs && b.log_code;
}

Awaitable<ChatCompletionsResult> run_chat_back_half(const ChatCompletionsDeps& deps,
                                                    ChatRequestContext& ctx, ChatClaim claim) {
  // The claim is released even for an unwired server, so the key does not stay held.
  if (!chat_back_half_is_wired(deps.back)) {
    // A server built without the catalog, money or provider handles serves no chat answer.
    co_await claim.release();
    co_return std::unexpected(ChatError::of(ChatError::Kind::NotServed));
  }
  auto prepared = co_await chat_back_half_local::prepare_route_and_money(deps, ctx);
  if (!prepared) {
    auto ended = co_await chat_back_half_local::refuse(claim, std::move(prepared.error()));
    co_return ended;
  }
  // 8. Rate limit.
  ChatRateHit rate = chat_back_half_local::chat_rate_hit(ctx);
  // The rate hit is counted only after routing and the money check passed. A limiter failure
  // refuses with RateLimitBackend.
  auto hit =
      co_await deps.back.rate_limiter->hit(std::move(rate.key), rate.limit, rate.window_secs);
  if (!hit) {
    {
      auto ended = co_await chat_back_half_local::refuse(
          claim, ChatStageError::backend(ChatStageError::Kind::RateLimitBackend,
                                         hit.error().message));
      co_return ended;
    }
  }
  if (hit->limited()) {
    auto ended = co_await chat_back_half_local::refuse(
        claim, chat_back_half_local::rate_limited(hit->retry_after_secs));
    co_return ended;
  }
  auto finished =
      co_await chat_back_half_local::finish_chat(deps, ctx, std::move(claim), std::move(*prepared));
  co_return finished;
}

Awaitable<ChatCompletionsResult> admit_and_run_chat(const ChatCompletionsDeps& deps,
                                                    ChatRequestContext& ctx) {
  // Routing and pricing run before the store is touched. Only a request that passed them sends a
  // rate hit, so a refused request uses none of the key's quota.
  auto prepared = co_await chat_back_half_local::prepare_route_and_money(deps, ctx);
  std::optional<ChatRateHit> hit;
  if (prepared) hit = chat_back_half_local::chat_rate_hit(ctx);
  // One store call begins the idempotent request under this key and hash, with the claim TTL, and
  // records the rate hit when one is given.
  auto admitted = co_await deps.back.admission->begin_and_hit(
      ctx.store_key, ctx.admission.request_hash, deps.claim_timing.claim_ttl_secs, std::move(hit));
  // A store failure refuses the request rather than running it without idempotency.
  if (!admitted) {
    logging::error("chat.idempotency", "begin de idempotencia falló (fail-closed)",
                   {{"reason", admitted.error().display()}});
    co_return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyUnavailable));
  }
  using BeginKind = IdempotencyBegin::Kind;
  // Completed replays the original request id and status; Conflict and InProgress refuse, and
  // InProgress carries a retry-after. Only Started goes on.
  switch (admitted->begin.kind) {
    case BeginKind::Completed: {
      ChatCompletionsOutcome replay;
      replay.kind = ChatCompletionsOutcome::Kind::Replay;
      replay.original_request_id = std::move(admitted->begin.original_request_id);
      replay.original_http_status = admitted->begin.http_status;
      co_return replay;
    }
    case BeginKind::Conflict:
      co_return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyConflict));
    case BeginKind::InProgress:
      co_return std::unexpected(ChatError::in_progress(admitted->begin.retry_after_secs));
    case BeginKind::Started:
      break;
  }
  // Refused in stages 6 to 8: the store kept no claim, so there is nothing to release.
  if (!prepared) {
    log_stage_error(prepared.error());
    co_return std::unexpected(ChatError::of_stage(std::move(prepared.error())));
  }
  // A started request the store did not claim was rate limited. The retry-after comes from the
  // store's rate result.
  if (!admitted->claimed()) {
    co_return std::unexpected(
        ChatError::of_stage(chat_back_half_local::rate_limited(admitted->rate->retry_after_secs)));
  }
  // The claim is built and its renewal started on this coroutine's executor, before any further
  // await. The optional after_claim hook runs next.
  ChatClaim claim(deps.idempotency, ctx.store_key, ctx.admission.request_hash, deps.claim_timing);
  const auto executor = co_await boost::asio::this_coro::executor;
  claim.start_renewal(executor);
  if (deps.after_claim) co_await deps.after_claim();
  auto finished =
      co_await chat_back_half_local::finish_chat(deps, ctx, std::move(claim), std::move(*prepared));
  co_return finished;
}

namespace chat_back_half_local {
namespace {

// Every lookup kind has its own stage error. A value outside the enum reaches unreachable.
ChatStageError::Kind conversation_refusal(ConversationLookupError::Kind kind) {
  switch (kind) {
    case ConversationLookupError::Kind::NotFound: return ChatStageError::Kind::ConversationNotFound;
    case ConversationLookupError::Kind::Forbidden:
      return ChatStageError::Kind::ConversationForbidden;
    case ConversationLookupError::Kind::Archived: return ChatStageError::Kind::ConversationArchived;
    case ConversationLookupError::Kind::Backend:
      return ChatStageError::Kind::ConversationLookupFailed;
  }
  std::unreachable();
}

Awaitable<ChatCompletionsResult> finish_chat(const ChatCompletionsDeps& deps,
                                             ChatRequestContext& ctx, ChatClaim claim,
                                             Prepared prepared) {
  const ChatBackHalfPorts& back = deps.back;
  const ChatAdmission& admission = ctx.admission;
  // Route and clearance are held in optionals so they can be moved out, either into the stream
  // hand-over or by the plain path.
  std::optional<ChatRoute> route(std::move(prepared.route));
  std::optional<FinancialClearance> clearance(std::move(prepared.clearance));

  // 9. Provider request.
  auto request = build_provider_chat_request(ctx.body, route->model.external_name);
  if (!request) {
    auto ended = co_await refuse(claim, std::move(request.error()));
    co_return ended;
  }

  // 10. Conversation: the key's own active one, when the request names one.
  const ConversationDeps conversation_deps{back.conversations, back.conversation_messages,
                                           back.secrets};
  std::optional<domain::Conversation> conversation;
  // A blank conversation id counts as none.
  if (ctx.body.conversation_id && !common::trim_white_space(*ctx.body.conversation_id).empty()) {
    const std::optional<std::string_view> named(*ctx.body.conversation_id);
    const std::string principal = ctx.caller.key_id.str();
    std::expected<std::optional<domain::Conversation>, ConversationLookupError> found =
        std::unexpected(ConversationLookupError{ConversationLookupError::Kind::NotFound, {}});
    if (back.conversations && back.conversation_messages) {
      found = co_await resolve_conversation(conversation_deps, ctx.caller.organization_id,
                                            principal, named);
    }
    if (!found) {
      ChatStageError refusal = ChatStageError::of(conversation_refusal(found.error().kind));
      refusal.reason = std::move(found.error().reason);
      auto ended = co_await refuse(claim, std::move(refusal));
      co_return ended;
    }
    conversation = std::move(*found);
  }
  // The turn's user message is the last user message sent upstream, after input redaction.
  std::optional<std::string> user_turn;
  if (conversation) {
    for (const ChatMessage& message : request->messages) {
      if (message.role == domain::MessageRole::User) user_turn = message.content;
    }
  }
  // 11 and 12. Retrieval, its screen and the context as the first message.
  auto retrieved = co_await run_chat_retrieval(deps.rag_runtime.get(), *deps.security_events, ctx,
                                               request->messages);
  if (!retrieved) {
    auto ended = co_await refuse(claim, std::move(retrieved.error()));
    co_return ended;
  }
  std::optional<std::vector<RagSource>> rag_sources;
  if (*retrieved) {
    const RagContext& rag = **retrieved;
    // An empty route decision is built from the retrieval decision; an existing one is amended
    // with it.
    route->route_decision_json =
        route->route_decision_json.empty()
            ? route_decision_from_rag(rag.rag_decision)
            : amend_route_decision_json(route->route_decision_json, rag.rag_decision);
    // Sources are cloned only when the request asked for them.
    if (admission.include_sources) {
      rag_sources.emplace();
      rag_sources->reserve(rag.sources.size());
      for (const RagSource& s : rag.sources) rag_sources->push_back(s.clone());
    }
  }
  // Streamed requests leave here: the stream settles the claim.
  if (admission.stream) {
    // The stream receives the claim and the route, clearance, request, conversation, user turn and
    // input size. From here on it settles the claim itself.
    ChatStreamHandOver hand_over{std::move(*route), std::move(*clearance), std::move(*request),
                                 std::move(conversation), std::move(user_turn),
                                 input_characters(ctx.body)};
    auto opened = co_await open_chat_stream(deps, ctx, std::move(claim), std::move(hand_over));
    co_return opened;
  }

  // 13. Admission by the breaker.
  auto admitted = admit_provider_call(*back.breaker, *route);
  if (!admitted) {
    auto ended = co_await refuse(claim, std::move(admitted.error()));
    co_return ended;
  }
  // Keeps the wall-clock start for records and a steady-clock start for durations.
  const ChatCallTiming timing{deps.clock->now(), std::chrono::steady_clock::now()};
  ChatRequestIdentity identity{ctx.request_id, ctx.caller.organization_id, ctx.caller.key_id,
                               admission.requested_mode, admission.end_user_id};
  ChatBookkeepingPorts books{*back.accounting, *back.request_logs, *deps.clock, *back.cap_ledger};

  // 14. The call.
  auto answer = co_await call_provider_plain(*back.breaker, std::move(*admitted), route->client,
                                             std::move(*request));
  // The claim is released rather than completed, so a retry with the same key can run again. The
  // failure is logged with the code from log_code.
  if (!answer) {
    ChatStageError failed = ChatStageError::of(Kind::ProviderFailed);
    failed.provider_error = answer.error();
    co_await claim.release();
    const std::string code(back.log_code(failed));
    co_await log_provider_failure(books, identity, *route, timing, code);
    co_return std::unexpected(ChatError::of_stage(std::move(failed)));
  }
  const domain::Timestamp created = deps.clock->now();

  // 15. Output screening.
  const GuardrailSubject subject = ctx.guardrail_subject();
  bool blocked = false;
  // Each choice with content is checked for PII and then content safety. The first Block ends
  // every further check.
  for (ProviderChoice& choice : answer->choices) {
    if (!choice.content) continue;
    for (const GuardrailCheck check :
         {GuardrailCheck::PiiOutput, GuardrailCheck::ContentSafetyOutput}) {
      const auto verdict = co_await evaluate_guardrail(
          *deps.security_events, subject, check, ctx.guard_modes.mode_for(check), *choice.content);
      if (verdict == GuardrailVerdict::Block) {
        blocked = true;
        break;
      }
    }
    if (blocked) break;
  }
  if (blocked) {
    // The provider did the work: the block is booked and charged like an answer.
    const ChatStageError block = ChatStageError::of(Kind::OutputBlocked);
    const std::string code(back.log_code(block));
    auto booked = co_await book_chat_request(books, identity, *route, answer->usage, timing, 422,
                                             code, *clearance);
    (void)booked;  // a failed booking has logged its charge; the answer stays the block
    {
      auto ended = co_await end_completed(claim, ctx.request_id, 422, block);
      co_return ended;
    }
  }

  // 16. Bookkeeping.
  auto booked = co_await book_chat_request(books, identity, *route, answer->usage, timing, 200,
                                           std::nullopt, *clearance);
  // A booking failure completes the claim with 500 and returns the booking error.
  if (!booked) {
    {
      auto ended = co_await end_completed(claim, ctx.request_id, 500, std::move(booked.error()));
      co_return ended;
    }
  }
  // The ceiling is checked against the booked cost, so the request stays charged while the answer
  // becomes 403.
  if (admission.max_cost_usd && booked->cost_micros > ceiling_micros(*admission.max_cost_usd)) {
    {
      auto ended = co_await end_completed(claim, ctx.request_id, 403,
                                          ChatStageError::of(Kind::MaxCostExceeded));
      co_return ended;
    }
  }
  // The claim is completed before the turn is saved, so a conversation turn is only written for a
  // confirmed 200.
  const bool completed = co_await claim.complete(ctx.request_id, 200);
  if (!completed) {
    co_return std::unexpected(
        ChatError::of_stage(ChatStageError::of(Kind::IdempotencyUnavailable)));
  }

  if (conversation) {
    ConversationTurn turn{.conversation = std::move(*conversation),
                          .user_content = std::move(user_turn),
                          .principal = ctx.caller.key_id.str(),
                          .request_id = ctx.request_id,
                          .model_id = route->model.id};
    if (!answer->choices.empty()) {
      // The assistant text is the first choice's content, or empty when that choice has none.
      turn.assistant_content = answer->choices.front().content.value_or("");
    }
    if (answer->usage) {
      turn.prompt_tokens = answer->usage->prompt_tokens;
      turn.completion_tokens = answer->usage->completion_tokens;
    }
    co_await persist_conversation_turn(conversation_deps, std::move(turn));
  }

  // 17. The answer.
  ChatCompletionsOutcome outcome;
  outcome.kind = ChatCompletionsOutcome::Kind::Answered;
  // Sources are set only when they were requested and retrieval ran.
  outcome.response = std::move(*answer);
  outcome.created = created;
  outcome.sources = std::move(rag_sources);
  co_return outcome;
}

}  // namespace
}  // namespace chat_back_half_local

}  // namespace kestro::app
