#pragma once

// The chat-completions pipeline: one request, its stages awaited one at a time, in order.
//   1 scope "chat:write"; 2 admission (headers, hash, mode, tier, model, cost, knowledge space);
//   3 guard modes from the security policy (default_v1 when it cannot be loaded);
//   4 input screening of every text message; 5 the idempotency claim;
//   6 to 17 the back half (chat_back_half.hpp): routing, money, provider call, bookkeeping.
// Refusals in stages 1 to 4 never touch the idempotency store; every end of stages 6 to 14
// releases the claim first; a request that did not get Started never touches the entry again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/usecases/chat/chat_back_half_ports.hpp"
#include "application/usecases/chat/chat_completions_error.hpp"
#include "application/usecases/chat/chat_idempotency.hpp"
#include "domain/time.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/rag/retrieval.hpp"

namespace kestro::app {

class ChatRagRuntime;
class Clock;
class IdempotencyStore;
class SecurityEventRepo;
class SecurityPolicyRepo;
class ChatCompletionStream;
class StreamSettlements;

// Stage 1, left to the API layer, which owns the scope check and its audit and security-event
// bookkeeping.
class ChatScopeGate {
 public:
  virtual ~ChatScopeGate() = default;
  // True when the caller holds every scope in `required`; a refusal is recorded before false.
  virtual Awaitable<bool> require_scopes(const ChatCaller& caller, std::string request_id,
                                         std::string route_template,
                                         std::vector<std::string> required) = 0;
};

// Everything outside the pipeline. Built once; every handle is safe to share between requests.
struct ChatCompletionsDeps {
  std::shared_ptr<ChatScopeGate> scope_gate;
  std::shared_ptr<SecurityPolicyRepo> security_policies;
  std::shared_ptr<SecurityEventRepo> security_events;
  std::shared_ptr<IdempotencyStore> idempotency;
  std::shared_ptr<const Clock> clock;
  ChatClaimTiming claim_timing{};
  // Stages 6 to 17.
  ChatBackHalfPorts back{};
  // Retrieval for requests that name a knowledge space; null: such requests are refused.
  std::shared_ptr<const ChatRagRuntime> rag_runtime{};
  // Awaited once the claim is held and renewing, before the stages after it. Empty in
  // production; tests hold a request there to see its claim from outside.
  std::function<Awaitable<void>()> after_claim{};
  // Counts the settlements of streamed requests, so shutdown can wait for them. Optional.
  std::shared_ptr<StreamSettlements> stream_settlements{};
};

// How a request ended, other than by a refusal.
struct ChatCompletionsOutcome {
  enum class Kind : std::uint8_t {
    Replay,    // an earlier request under the key completed: the 202 replay
    Answered,  // the provider's answer, screened and booked: the 200 answer
    Streamed,  // the provider's stream is open: the 200 event stream, which settles itself
  };
  Kind kind = Kind::Replay;
  // Replay: the stored request id (absent when none was stored) and status.
  std::optional<std::string> original_request_id;
  std::uint16_t original_http_status = 0;
  // Answered: the answer as screened, and when it was assembled.
  std::optional<ProviderChatResponse> response{};
  domain::Timestamp created{};
  // Streamed: the body's producer (chat_stream.hpp).
  std::shared_ptr<ChatCompletionStream> stream{};
  // The retrieval's sources, when the request asked for them and retrieval ran.
  std::optional<std::vector<RagSource>> sources{};
};

using ChatCompletionsResult = std::expected<ChatCompletionsOutcome, ChatError>;

// The inputs the route gathered: request id, the authenticated key, the two gateway headers and
// the body.
struct ChatCompletionsInput {
  std::string request_id{};
  ChatCaller caller;
  std::optional<std::string> idempotency_key_header{};
  std::optional<std::string> end_user_id_header{};
  ChatRequestBody body{};
};

// `deps` is borrowed for the whole call.
Awaitable<ChatCompletionsResult> chat_completions(const ChatCompletionsDeps& deps,
                                                  ChatCompletionsInput input);

// Stage 3: the policy's modes; default_v1 (and one WARN "chat.security_policy") when the policy
// cannot be loaded. Never fails.
Awaitable<GuardrailModes> resolve_guard_modes(SecurityPolicyRepo& policies,
                                              domain::OrgId organization_id);

// Stage 4: pii, then prompt injection, then content safety on every text message of every role,
// in order; redaction rewrites the message. The first block is the answer. Parts are skipped.
Awaitable<std::expected<void, ChatError>> screen_chat_input(SecurityEventRepo& events,
                                                            ChatRequestContext& ctx);

}  // namespace kestro::app
