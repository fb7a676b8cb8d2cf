#pragma once

// The screening stages of a chat request: the guard modes in force (from the organization's
// security policy), the input messages before anything is claimed, and the plain answer's choices
// after the provider answered. Streamed answers are screened as they arrive
// (stream_output_guard.hpp); retrieved context in chat_rag_stage.hpp.

#include <expected>
#include <optional>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/usecases/chat/chat_completions_error.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/chat/guardrails.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

class SecurityEventRepo;
class SecurityPolicyRepo;

// The policy's modes; default_v1 (and one WARN "chat.security_policy") when the policy cannot be
// loaded. Never fails.
Awaitable<GuardrailModes> resolve_guard_modes(SecurityPolicyRepo& policies,
                                              domain::OrgId organization_id);

// pii, then prompt injection, then content safety on every text message of every role, in order;
// redaction rewrites the message. The first block is the answer. Parts are skipped.
Awaitable<std::expected<void, ChatError>> screen_chat_input(SecurityEventRepo& events,
                                                            ChatRequestContext& ctx);

// pii, then content safety on each choice's text, in order; redaction rewrites the choice. The
// check that blocked first, or nothing when every choice passed.
Awaitable<std::optional<GuardrailCheck>> screen_chat_output(SecurityEventRepo& events,
                                                            const ChatRequestContext& ctx,
                                                            ProviderChatResponse& answer);

}  // namespace kestro::app
