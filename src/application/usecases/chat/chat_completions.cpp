/*
 * Runs one chat request through its stages, keeping all it has learned in a ChatRequestContext
 * that each stage reads and extends. Each routing, money and policy port comes from the batched
 * read snapshot when there is one, and otherwise from its own handle in the dependencies. Once the
 * claim is held, two local helpers end the request: `refuse` before the provider answered, which
 * frees the entry, and `end_completed` after it, which stores the final status. Routing and money
 * refusals wait in a local until the claim call has ruled out a replay or a busy key.
 */
#include "application/usecases/chat/chat_completions.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "application/ports/cap_ledger.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/usecases/chat/chat_admission.hpp"
#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_money.hpp"
#include "application/usecases/chat/chat_provider_call.hpp"
#include "application/usecases/chat/chat_rag_stage.hpp"
#include "application/usecases/chat/chat_reads.hpp"
#include "application/usecases/chat/chat_routing.hpp"
#include "application/usecases/chat/chat_screening.hpp"
#include "application/usecases/chat/chat_streaming.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "application/usecases/conversations/conversation_turn.hpp"

namespace kestro::app {

namespace chat_completions_local {
namespace {

using Kind = ChatStageError::Kind;

// Passed to the scope gate as the route template; a denial is recorded there under this template,
// not under the concrete path.
constexpr std::string_view kChatRoute = "/v1/chat/completions";
constexpr std::string_view kChatScope = "chat:write";

// A refusal between the claim and the provider's answer: its event, then the claim freed.
Awaitable<ChatCompletionsResult> refuse(ChatClaim& claim, ChatStageError error) {
  // A failed release is only logged by the claim, so the refusal returned here is still this
  // stage's own error.
  log_stage_error(error);
  co_await claim.release();
  co_return std::unexpected(ChatError::of_stage(std::move(error)));
}

// An end after the provider answered: the claim completed with `status`; a completion the store
// did not confirm turns the answer into 503.
Awaitable<ChatCompletionsResult> end_completed(ChatClaim& claim, const std::string& request_id,
                                               std::uint16_t status, ChatStageError error) {
  // `UsageAccountingFailed` keeps its own kind even when the store did not confirm the completion;
  // any other error, the output block included, is answered as IdempotencyUnavailable in that
  // case.
  const bool completed = co_await claim.complete(request_id, status);
  if (!completed && error.kind != Kind::UsageAccountingFailed) {
    co_return std::unexpected(
        ChatError::of_stage(ChatStageError::of(Kind::IdempotencyUnavailable)));
  }
  co_return std::unexpected(ChatError::of_stage(std::move(error)));
}

}  // namespace
}  // namespace chat_completions_local

// Every pointer named here must be non-null and `log_code` must hold a function; one missing
// handle makes every request that passes screening answer NotServed.
bool chat_pipeline_is_wired(const ChatCompletionsDeps& d) {
  return d.admission && d.idempotency && d.model_preferences && d.models && d.providers &&
         d.credentials && d.breaker && d.secrets && d.clients && d.caps && d.cap_usage &&
         d.budgets && d.budget_usage && d.cap_ledger && d.accounting && d.request_logs &&
         d.log_code;
}

Awaitable<ChatCompletionsResult> chat_completions(const ChatCompletionsDeps& deps,
                                                  ChatCompletionsInput input) {
  using chat_completions_local::end_completed;
  using chat_completions_local::refuse;
  using Kind = ChatStageError::Kind;
  // The input is moved into the context once; later stages read the request id, caller and body
  // only from `ctx`.
  ChatRequestContext ctx{.request_id = std::move(input.request_id),
                         .caller = std::move(input.caller),
                         .idempotency_key_header = std::move(input.idempotency_key_header),
                         .end_user_id_header = std::move(input.end_user_id_header),
                         .body = std::move(input.body)};

  // 1. Scope.
  std::vector<std::string> required{std::string(chat_completions_local::kChatScope)};
  // The scope check runs before admission, so a key without chat:write is refused before its
  // headers or body are validated.
  const bool allowed = co_await deps.scope_gate->require_scopes(
      ctx.caller, ctx.request_id, std::string(chat_completions_local::kChatRoute),
      std::move(required));
  if (!allowed) co_return std::unexpected(ChatError::of(ChatError::Kind::ScopeDenied));

  // 2. Admission.
  auto admission = admit_chat_request(ctx);
  // Admission does no I/O; its refusals already come back as ChatError and are passed on
  // unchanged.
  if (!admission) co_return std::unexpected(admission.error());
  ctx.admission = std::move(*admission);
  const ChatAdmission& admitted = ctx.admission;

  // 3. Guard modes, with the routing and money rows of stages 5 and 6 read in the same trip.
  ctx.reads = co_await read_chat_rows(deps, ctx.caller.organization_id);
  // Null when no batched snapshot was read; each port below then falls back to its own handle in
  // `deps`.
  ChatReadSnapshot* const reads = ctx.reads.get();
  SecurityPolicyRepo& policies = reads ? reads->policies() : *deps.security_policies;
  ctx.guard_modes = co_await resolve_guard_modes(policies, ctx.caller.organization_id);

  // 4. Input screening.
  auto screened = co_await screen_chat_input(*deps.security_events, ctx);
  if (!screened) co_return std::unexpected(screened.error());

  // Checked only after screening, so an unwired server still screens input, and it answers before
  // any claim exists.
  if (!chat_pipeline_is_wired(deps)) {
    co_return std::unexpected(ChatError::of(ChatError::Kind::NotServed));
  }

  // 5. Routing. A refusal here and in stage 6 is logged and answered only once the claim shows
  // it would have been this request's.
  std::optional<ChatStageError> refusal;
  ChatRoutingPorts routing{reads ? reads->preferences() : *deps.model_preferences,
                           reads ? reads->models() : *deps.models,
                           reads ? reads->providers() : *deps.providers,
                           reads ? reads->credentials() : *deps.credentials,
                           *deps.breaker,
                           *deps.secrets,
                           *deps.clients};
  ChatRoutingInput routing_input{ctx.caller.organization_id, admitted.requested_mode,
                                 admitted.requested_tier, admitted.requested_model,
                                 ctx.caller.key->max_tier};
  auto route = co_await select_chat_route(routing, std::move(routing_input));
  // A routing refusal is kept, not returned: the request still reaches the claim, which may answer
  // it as a replay or a conflict first.
  if (!route) refusal = std::move(route.error());

  // 6. Money: the estimate against the cap and the budgets.
  std::optional<FinancialClearance> clearance;
  // Money is checked only for a route; after a routing refusal `clearance` stays empty, and the
  // request ends at the claim anyway.
  if (route) {
    // The estimate comes from the input's character count, the chosen model and the optional cost
    // ceiling.
    const std::uint64_t estimate = estimate_chat_cost_micros(
        chat_input_characters(ctx.body.messages), route->model, admitted.max_cost_usd);
    ChatFinancialPorts money{reads ? reads->caps() : *deps.caps,
                             reads ? reads->cap_usage() : *deps.cap_usage,
                             reads ? reads->budgets() : *deps.budgets,
                             reads ? reads->budget_usage() : *deps.budget_usage,
                             reads ? reads->ledger() : *deps.cap_ledger};
    domain::BudgetRequestScope scope{ctx.caller.organization_id, route->model.tier,
                                     ctx.caller.key_id,          ctx.caller.owner_user_id,
                                     route->provider.id,         route->model.id,
                                     std::nullopt};
    // Local models clear at once without a charge; for the others a refusal is kept, just as
    // routing's is.
    auto cleared = co_await enforce_financial_limits(money, std::move(scope), route->model.locality,
                                                     estimate, deps.clock->now());
    if (cleared) {
      clearance = std::move(*cleared);
    } else {
      refusal = std::move(cleared.error());
    }
  }

  // 7. The claim, with the rate-limit hit of a request that passed stages 5 and 6.
  ctx.store_key = chat_idempotency_store_key(ctx.caller.key_id, admitted.idempotency_key);
  std::optional<ChatRateHit> hit;
  // Only a request with no pending refusal carries a hit; without one the store writes nothing, so
  // a refused request neither holds the key nor uses up its rate allowance.
  if (!refusal) hit = chat_rate_hit(ctx.caller);
  auto begun = co_await claim_chat_request(*deps.admission, ctx.store_key, admitted.request_hash,
                                           deps.claim_timing.claim_ttl_secs, std::move(hit));
  // Conflict, in-progress, rate-limit and store failures are checked first, so they win over any
  // pending refusal.
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  // A replay answers with the earlier request's stored id and status even when this request's
  // routing or money would now refuse it.
  if (begun->kind == ChatBegin::Kind::Replay) {
    ChatCompletionsOutcome replay;
    replay.kind = ChatCompletionsOutcome::Kind::Replay;
    replay.original_request_id = std::move(begun->original_request_id);
    replay.original_http_status = begun->original_http_status;
    co_return replay;
  }
  // Refused in stage 5 or 6: the store kept no claim, so there is nothing to release.
  if (refusal) {
    // Logged only here, once the claim call showed neither a replay nor a busy key, so the log
    // holds the refusal only when it is the answer.
    log_stage_error(*refusal);
    co_return std::unexpected(ChatError::of_stage(std::move(*refusal)));
  }
  // From here `route` and `clearance` are both set, since either one missing would have left a
  // refusal; the dereferences below rely on that.
  ChatClaim claim(deps.idempotency, ctx.store_key, admitted.request_hash, deps.claim_timing);
  // Renewal runs on this coroutine's own executor.
  const auto executor = co_await boost::asio::this_coro::executor;
  claim.start_renewal(executor);
  if (deps.after_claim) co_await deps.after_claim();

  // 8. The provider's request.
  auto request = build_provider_chat_request(ctx.body, route->model.external_name);
  // Every failure from here until the provider answers goes through `refuse`, which frees the
  // claim so a retry under the same key can run.
  if (!request) {
    auto ended = co_await refuse(claim, std::move(request.error()));
    co_return ended;
  }

  // 9. The conversation the request continues, when it names one.
  const ConversationDeps conversation_deps{deps.conversations, deps.conversation_messages,
                                           deps.secrets};
  // The result is an error, an empty value when the request names no conversation, or the
  // conversation found.
  auto conversation = co_await find_chat_conversation(conversation_deps, ctx);
  if (!conversation) {
    auto ended = co_await refuse(claim, std::move(conversation.error()));
    co_return ended;
  }
  std::optional<std::string> user_turn;
  // The user's turn is taken from the built provider request, and only when there is a
  // conversation to store it in.
  if (*conversation) user_turn = chat_user_turn(*request);

  // 10. Retrieval, its screen and the context as the first message.
  auto retrieved = co_await run_chat_retrieval(deps.rag_runtime.get(), *deps.security_events, ctx,
                                               request->messages);
  if (!retrieved) {
    auto ended = co_await refuse(claim, std::move(retrieved.error()));
    co_return ended;
  }
  std::optional<std::vector<RagSource>> rag_sources;
  // An empty value means retrieval did not run; the route decision then stays as routing wrote it.
  if (*retrieved) {
    const RagContext& rag = **retrieved;
    // An empty decision from routing is replaced by one built from the retrieval decision; a
    // non-empty one is amended with it.
    route->route_decision_json =
        route->route_decision_json.empty()
            ? route_decision_from_rag(rag.rag_decision)
            : amend_route_decision_json(route->route_decision_json, rag.rag_decision);
    if (admitted.include_sources) {
      rag_sources.emplace();
      rag_sources->reserve(rag.sources.size());
      // Each source is cloned, since `rag` stays owned by the retrieval result.
      for (const RagSource& s : rag.sources) rag_sources->push_back(s.clone());
    }
  }

  // 11. The call. A streamed request leaves here: its stream settles the claim.
  if (admitted.stream) {
    // Everything the stream needs is moved in, the claim included, and none of it may be used here
    // afterwards; the character count is computed again from the body that the context still
    // holds.
    ChatStreamHandOver hand_over{std::move(*route),
                                 std::move(*clearance),
                                 std::move(*request),
                                 std::move(*conversation),
                                 std::move(user_turn),
                                 chat_input_characters(ctx.body.messages)};
    auto opened = co_await open_chat_stream(deps, ctx, std::move(claim), std::move(hand_over));
    co_return opened;
  }
  // The breaker can refuse before any provider I/O; that refusal still frees the claim.
  auto call = admit_provider_call(*deps.breaker, *route);
  if (!call) {
    auto ended = co_await refuse(claim, std::move(call.error()));
    co_return ended;
  }
  // Wall time for the records and steady time for the duration are both taken just before the
  // call.
  const ChatCallTiming timing{deps.clock->now(), std::chrono::steady_clock::now()};
  ChatRequestIdentity identity{ctx.request_id, ctx.caller.organization_id, ctx.caller.key_id,
                               admitted.requested_mode, admitted.end_user_id};
  ChatBookkeepingPorts books{*deps.accounting, *deps.request_logs, *deps.clock, *deps.cap_ledger,
                             BookingRetry{.deadline = deps.booking_deadline},
                             deps.bookings_in_flight.get()};
  auto answer = co_await call_provider_plain(*deps.breaker, std::move(*call), route->client,
                                             std::move(*request));
  if (!answer) {
    ChatStageError failed = ChatStageError::of(Kind::ProviderFailed);
    failed.provider_error = answer.error();
    // Released, not completed: a failed call is not stored as a result, so a retry under the key
    // calls the provider again.
    co_await claim.release();
    // The failure is logged with the API code of the answer the caller is about to get.
    const std::string code(deps.log_code(failed));
    co_await log_provider_failure(books, identity, *route, timing, code);
    co_return std::unexpected(ChatError::of_stage(std::move(failed)));
  }
  // Taken once the answer has arrived, so it is the assembly time reported with it.
  const domain::Timestamp created = deps.clock->now();

  // 12. Output screening. The provider did the work: a block is booked and charged like an
  // answer.
  const auto blocked = co_await screen_chat_output(*deps.security_events, ctx, *answer);
  if (blocked) {
    const ChatStageError block = ChatStageError::of(Kind::OutputBlocked);
    const std::string code(deps.log_code(block));
    auto booked = co_await book_chat_request(books, identity, *route, answer->usage, timing, 422,
                                             code, *clearance);
    (void)booked;  // a failed booking has logged its charge; the answer stays the block
    // Completed, not released: a retry under the key replays the 422 instead of calling the
    // provider again.
    auto ended = co_await end_completed(claim, ctx.request_id, 422, block);
    co_return ended;
  }

  // 13. Bookkeeping: request log, usage and charge, the cost ceiling, the completion, the turn.
  auto booked = co_await book_chat_request(books, identity, *route, answer->usage, timing, 200,
                                           std::nullopt, *clearance);
  if (!booked) {
    // The entry is completed as 500, so a retry replays that status rather than calling the
    // provider a second time.
    auto ended = co_await end_completed(claim, ctx.request_id, 500, std::move(booked.error()));
    co_return ended;
  }
  // Checked on the booked cost, after the charge: the request is still paid for and is completed
  // as 403. A cost equal to the ceiling passes; only a larger one refuses.
  if (admitted.max_cost_usd && booked->cost_micros > ceiling_micros(*admitted.max_cost_usd)) {
    auto ended = co_await end_completed(claim, ctx.request_id, 403,
                                        ChatStageError::of(Kind::MaxCostExceeded));
    co_return ended;
  }
  const bool completed = co_await claim.complete(ctx.request_id, 200);
  // The answer is withheld when the store does not confirm the completion, even though it was
  // booked, and the turn below is then not stored.
  if (!completed) {
    co_return std::unexpected(
        ChatError::of_stage(ChatStageError::of(Kind::IdempotencyUnavailable)));
  }
  // The turn is stored only after the completion was confirmed; nothing from storing it changes
  // the 200 answer.
  if (*conversation) {
    ConversationTurn turn{.conversation = std::move(**conversation),
                          .user_content = std::move(user_turn),
                          .principal = ctx.caller.key_id.str(),
                          .request_id = ctx.request_id,
                          .model_id = route->model.id};
    if (!answer->choices.empty()) {
      // A choice with no content is stored as an empty assistant turn; with no choices at all the
      // field keeps its default.
      turn.assistant_content = answer->choices.front().content.value_or("");
    }
    // Token counts are copied only when the provider reported usage.
    if (answer->usage) {
      turn.prompt_tokens = answer->usage->prompt_tokens;
      turn.completion_tokens = answer->usage->completion_tokens;
    }
    co_await persist_conversation_turn(conversation_deps, std::move(turn));
  }

  // 14. The answer.
  ChatCompletionsOutcome outcome;
  outcome.kind = ChatCompletionsOutcome::Kind::Answered;
  outcome.response = std::move(*answer);
  outcome.created = created;
  // Empty unless the request asked for sources and retrieval ran.
  outcome.sources = std::move(rag_sources);
  co_return outcome;
}

}  // namespace kestro::app
