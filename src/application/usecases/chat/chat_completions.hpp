#pragma once

// The chat-completions pipeline: one request, its stages awaited one at a time, in this order.
//   1 scope "chat:write"; 2 admission (headers, hash, mode, tier, model, cost, knowledge space);
//   3 guard modes from the security policy (default_v1 when it cannot be loaded);
//   4 input screening of every text message; 5 routing; 6 the money check;
//   7 the idempotency claim and the rate-limit hit, in one store call;
//   8 the provider request; 9 the conversation; 10 retrieval and its context;
//   11 the breaker's admission and the provider call (or the opened stream, which settles itself);
//   12 output screening; 13 bookkeeping; 14 the answer.
// Routing and money run before the claim so that the claim and the hit share one round trip:
// their refusal is answered only when the claim would have been this request's, and then nothing
// was claimed or counted. Refusals before the claim never leave an entry; every end after it and
// before the provider answered releases the claim first; every end after that completes it. A
// request that did not get the claim never touches the entry again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/usecases/chat/chat_claim.hpp"
#include "application/usecases/chat/chat_completions_error.hpp"
#include "domain/time.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "application/usecases/rag/retrieval.hpp"

namespace kestro::app {

class BudgetRepo;
class BudgetUsageRepo;
class CapLedger;
class ChatAdmissionStore;
class ChatCompletionStream;
class ChatRagRuntime;
class ChatReadBatch;
class CircuitBreaker;
class Clock;
class ConversationMessageRepo;
class ConversationRepo;
class FinancialAccountingRepo;
class FinancialCapRepo;
class FinancialCapUsageRepo;
class IdempotencyStore;
class ModelPreferencesRepo;
class ModelRepo;
class ProviderClientFactory;
class ProviderCredentialRepo;
class ProviderRepo;
class RequestLogRepo;
class SecretProvider;
class SecurityEventRepo;
class SecurityPolicyRepo;
class StreamSettlements;
class BookingsInFlight;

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
  std::shared_ptr<const Clock> clock;
  // The claim and the rate-limit hit in one call; the held claim is renewed, released and
  // completed through `idempotency`.
  std::shared_ptr<ChatAdmissionStore> admission;
  std::shared_ptr<IdempotencyStore> idempotency;
  ChatClaimTiming claim_timing{};
  // Routing.
  std::shared_ptr<ModelPreferencesRepo> model_preferences;
  std::shared_ptr<ModelRepo> models;
  std::shared_ptr<ProviderRepo> providers;
  std::shared_ptr<ProviderCredentialRepo> credentials;
  std::shared_ptr<CircuitBreaker> breaker;
  std::shared_ptr<const SecretProvider> secrets;
  std::shared_ptr<const ProviderClientFactory> clients;
  // Money.
  std::shared_ptr<FinancialCapRepo> caps;
  std::shared_ptr<FinancialCapUsageRepo> cap_usage;
  std::shared_ptr<BudgetRepo> budgets;
  std::shared_ptr<BudgetUsageRepo> budget_usage;
  std::shared_ptr<CapLedger> cap_ledger;
  // Bookkeeping.
  std::shared_ptr<FinancialAccountingRepo> accounting;
  std::shared_ptr<RequestLogRepo> request_logs;
  // How long an answer's booking is repeated through transient database failures before the
  // request is answered as failed; the pool's acquire wait in production.
  std::chrono::milliseconds booking_deadline{30'000};
  // The code a request log records for a refusal (the API's code of its answer); the codes
  // live with the answers.
  std::function<std::string_view(const ChatStageError&)> log_code;
  // A request naming a conversation is checked against it and its turn stored there; without them
  // no conversation can be found.
  std::shared_ptr<ConversationRepo> conversations;
  std::shared_ptr<ConversationMessageRepo> conversation_messages;
  // When set, the policy, routing and money rows are read together in one round trip.
  std::shared_ptr<ChatReadBatch> reads;
  // Retrieval for requests that name a knowledge space; null: such requests are refused.
  std::shared_ptr<const ChatRagRuntime> rag_runtime{};
  // Awaited once the claim is held and renewing, before the stages after it. Empty in
  // production; tests hold a request there to see its claim from outside.
  std::function<Awaitable<void>()> after_claim{};
  // Counts the settlements of streamed requests, so shutdown can wait for them. Optional.
  std::shared_ptr<StreamSettlements> stream_settlements{};
  // Bookings under way, for shutdown to wait on; none counted when unset.
  std::shared_ptr<BookingsInFlight> bookings_in_flight{};
};

// Whether every port the stages from routing on use is set. A server built without them answers
// NotServed once the request has passed screening, before anything is claimed.
bool chat_pipeline_is_wired(const ChatCompletionsDeps& deps);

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
  // Streamed: the body's producer (chat_streaming.hpp).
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

}  // namespace kestro::app
