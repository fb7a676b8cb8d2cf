/*
 * Resolves the guard modes for a request and runs guardrail checks over its input messages and
 * over a plain provider answer. resolve_guard_modes turns the organization's policy into modes and
 * falls back to default_v1 when the policy cannot be loaded. screen_chat_input and
 * screen_chat_output pass each text to evaluate_guardrail, once per check in the fixed order of
 * kInputChecks or kOutputChecks, each with the mode that ctx.guard_modes gives that check, and
 * stop at the first Block.
 */
#include "application/usecases/chat/chat_screening.hpp"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "application/ports/security_event_repo.hpp"
#include "application/ports/security_policy_repo.hpp"
#include "application/usecases/admin/security_policy_loader.hpp"
#include "logging/log.hpp"

namespace kestro::app {

namespace chat_screening_local {
namespace {

// Evaluation order: a Block from an earlier check stops the loop, so later checks never run on
// that message or on any message after it.
constexpr std::array<GuardrailCheck, 3> kInputChecks{GuardrailCheck::PiiInput,
                                                     GuardrailCheck::PromptInjectionInput,
                                                     GuardrailCheck::ContentSafetyInput};
constexpr std::array<GuardrailCheck, 2> kOutputChecks{GuardrailCheck::PiiOutput,
                                                      GuardrailCheck::ContentSafetyOutput};

}  // namespace
}  // namespace chat_screening_local

Awaitable<GuardrailModes> resolve_guard_modes(SecurityPolicyRepo& policies,
                                              domain::OrgId organization_id) {
  // Copied before the id is moved into the loader, so the warning can still name the organization.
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
  // Messages are screened in request order; the request is refused on the first message that
  // blocks.
  for (ChatMessageInput& message : ctx.body.messages) {
    auto* text = std::get_if<std::string>(&message.content);
    if (!text) continue;  // parts are refused later, when the provider request is built
    for (const GuardrailCheck check : chat_screening_local::kInputChecks) {
      const auto verdict =
          co_await evaluate_guardrail(events, subject, check, ctx.guard_modes.mode_for(check), *text);
      if (verdict == GuardrailVerdict::Block) co_return std::unexpected(ChatError::blocked(check));
    }
  }
  co_return std::expected<void, ChatError>{};
}

Awaitable<std::optional<GuardrailCheck>> screen_chat_output(SecurityEventRepo& events,
                                                            const ChatRequestContext& ctx,
                                                            ProviderChatResponse& answer) {
  const GuardrailSubject subject = ctx.guardrail_subject();
  for (ProviderChoice& choice : answer.choices) {
    // Choices without text content are skipped.
    if (!choice.content) continue;
    for (const GuardrailCheck check : chat_screening_local::kOutputChecks) {
      const auto verdict = co_await evaluate_guardrail(events, subject, check,
                                                       ctx.guard_modes.mode_for(check),
                                                       *choice.content);
      // The first blocking check is returned at once; later choices are not screened.
      if (verdict == GuardrailVerdict::Block) co_return check;
    }
  }
  co_return std::nullopt;
}

}  // namespace kestro::app
