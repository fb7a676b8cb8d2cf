#include "application/usecases/chat/chat_completions.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "application/ports/clock.hpp"
#include "application/ports/idempotency_store.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/usecases/admin/security_policy_loader.hpp"
#include "application/usecases/chat/chat_admission.hpp"
#include "application/usecases/chat/chat_back_half.hpp"
#include "application/usecases/chat/chat_reads.hpp"
#include "logging/log.hpp"

namespace kestro::app {

namespace asio = boost::asio;

namespace chat_completions_local {
namespace {
constexpr std::string_view kChatRoute = "/v1/chat/completions";
constexpr std::string_view kChatScope = "chat:write";

constexpr std::array<GuardrailCheck, 3> kInputChecks{GuardrailCheck::PiiInput,
                                                     GuardrailCheck::PromptInjectionInput,
                                                     GuardrailCheck::ContentSafetyInput};
}  // namespace
}  // namespace chat_completions_local

Awaitable<GuardrailModes> resolve_guard_modes(SecurityPolicyRepo& policies,
                                              domain::OrgId organization_id) {
  const std::string org_text = organization_id.str();
  auto policy = co_await load_security_policy(policies, std::move(organization_id));
  if (!policy) {
    logging::warn("chat.security_policy", "no se pudo cargar security_policy; se usa default_v1",
                  {{"organization_id", org_text}, {"reason", policy.error().display()}});
    co_return GuardrailModes::default_v1();
  }
  co_return GuardrailModes::from_policy(*policy);
}

Awaitable<std::expected<void, ChatError>> screen_chat_input(SecurityEventRepo& events,
                                                            ChatRequestContext& ctx) {
  const GuardrailSubject subject = ctx.guardrail_subject();
  for (ChatMessageInput& message : ctx.body.messages) {
    auto* text = std::get_if<std::string>(&message.content);
    if (!text) continue;  // parts are refused later, when the provider request is built
    for (const GuardrailCheck check : chat_completions_local::kInputChecks) {
      const auto verdict =
          co_await evaluate_guardrail(events, subject, check, ctx.guard_modes.mode_for(check), *text);
      if (verdict == GuardrailVerdict::Block) co_return std::unexpected(ChatError::blocked(check));
    }
  }
  co_return std::expected<void, ChatError>{};
}

Awaitable<ChatCompletionsResult> chat_completions(const ChatCompletionsDeps& deps,
                                                  ChatCompletionsInput input) {
  ChatRequestContext ctx{.request_id = std::move(input.request_id),
                         .caller = std::move(input.caller),
                         .idempotency_key_header = std::move(input.idempotency_key_header),
                         .end_user_id_header = std::move(input.end_user_id_header),
                         .body = std::move(input.body)};

  // 1. Scope.
  std::vector<std::string> required{std::string(chat_completions_local::kChatScope)};
  const bool allowed = co_await deps.scope_gate->require_scopes(
      ctx.caller, ctx.request_id, std::string(chat_completions_local::kChatRoute),
      std::move(required));
  if (!allowed) co_return std::unexpected(ChatError::of(ChatError::Kind::ScopeDenied));

  // 2. Admission.
  auto admission = admit_chat_request(ctx);
  if (!admission) co_return std::unexpected(admission.error());
  ctx.admission = std::move(*admission);

  // 3. Guard modes, with the routing and money rows of stages 6 and 7 read in the same trip.
  ctx.reads = co_await read_chat_rows(deps, ctx.caller.organization_id);
  SecurityPolicyRepo& policies = ctx.reads ? ctx.reads->policies() : *deps.security_policies;
  ctx.guard_modes = co_await resolve_guard_modes(policies, ctx.caller.organization_id);

  // 4. Input screening.
  auto screened = co_await screen_chat_input(*deps.security_events, ctx);
  if (!screened) co_return std::unexpected(screened.error());

  // 5. Idempotency claim.
  ctx.store_key = chat_idempotency_store_key(ctx.caller.key_id, ctx.admission.idempotency_key);
  if (deps.back.admission && chat_back_half_is_wired(deps.back)) {
    auto result = co_await admit_and_run_chat(deps, ctx);
    co_return result;
  }
  auto begun = co_await begin_chat_idempotency(*deps.idempotency, ctx.store_key,
                                               ctx.admission.request_hash,
                                               deps.claim_timing.claim_ttl_secs);
  if (!begun) co_return std::unexpected(begun.error());
  if (begun->kind == ChatBegin::Kind::Replay) {
    ChatCompletionsOutcome replay;
    replay.kind = ChatCompletionsOutcome::Kind::Replay;
    replay.original_request_id = std::move(begun->original_request_id);
    replay.original_http_status = begun->original_http_status;
    co_return replay;
  }
  ChatClaim claim(deps.idempotency, ctx.store_key, ctx.admission.request_hash, deps.claim_timing);
  const auto executor = co_await asio::this_coro::executor;
  claim.start_renewal(executor);
  if (deps.after_claim) co_await deps.after_claim();

  // 6 to 17.
  auto result = co_await run_chat_back_half(deps, ctx, std::move(claim));
  co_return result;
}

}  // namespace kestro::app
