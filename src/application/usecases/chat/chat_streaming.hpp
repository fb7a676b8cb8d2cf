#pragma once

// The streamed answer of a chat request. Once the provider's stream is open the handler answers
// 200 at once and this stream produces the body: it relays the provider's events, screens choice
// 0's text as it arrives (stream_output_guard.hpp), and when the provider's stream ends, fails or
// is blocked, settles the request once: request log, usage and charge, cost ceiling, idempotency
// record, conversation turn.
//
// The settlement is run exactly once, by whichever comes first: the stream reaching its end,
// failure or block, or the stream being dropped with the client gone (its completion guard). The
// winner starts it as a task of its own that the client cannot cancel; the stream waits for it
// only to send its last events while the client is still there.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "application/ports/async.hpp"
#include "application/ports/chat_completion_provider.hpp"
#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_completions.hpp"
#include "application/usecases/chat/chat_money.hpp"
#include "application/usecases/chat/chat_routing.hpp"
#include "application/usecases/chat/guardrails.hpp"
#include "domain/conversation.hpp"

namespace kestro::app {

// An "error" event of the stream.
struct StreamFailure {
  enum class Kind : std::uint8_t {
    Provider,                // the provider's failure, with its own message
    UsageAccountingFailed,   // log, usage or charge could not be booked
    MaxCostExceeded,         // the real cost passed max_cost_usd
    IdempotencyUnavailable,  // the idempotency record could not be settled
    OutputBlocked,           // an output check blocked
  };
  Kind kind = Kind::Provider;
  ProviderError provider{};                          // Provider
  GuardrailCheck check = GuardrailCheck::PiiOutput;  // OutputBlocked

  friend bool operator==(const StreamFailure&, const StreamFailure&) = default;
};

// The terminal marker.
struct StreamDone {
  friend bool operator==(const StreamDone&, const StreamDone&) = default;
};

// One event for the client, in order.
using ChatStreamOutput =
    std::variant<StreamDelta, StreamFinish, ProviderUsage, StreamFailure, StreamDone>;

// Where the stream's events go: the response body.
class ChatStreamSink {
 public:
  virtual ~ChatStreamSink() = default;
  // Takes one event; it may wait for the next flush to go out. False once the client is gone.
  virtual Awaitable<bool> send(ChatStreamOutput item) = 0;
  // Sends what was taken and still waits, in one write. False once the client is gone.
  virtual Awaitable<bool> flush() { co_return true; }
};

// Settlements still running, so a shutdown can wait for them. Shared; any thread.
class StreamSettlements {
 public:
  void started() { running_.fetch_add(1); }
  void ended() { running_.fetch_sub(1); }
  std::size_t running() const { return running_.load(); }

 private:
  std::atomic<std::size_t> running_{0};
};

// Shutdown's wait for what still writes through the pool once the last request has ended: the
// streams' settlements and every booking under way. While anything runs it waits at least
// `floor`, and as long as a running booking may still run (its end plus `margin`). True when
// nothing runs any more.
Awaitable<bool> wait_for_bookkeeping(const StreamSettlements& settlements,
                                     const BookingsInFlight& bookings,
                                     std::chrono::milliseconds floor,
                                     std::chrono::milliseconds margin);

class ChatCompletionStream;

// What the stages before the provider call hand over to a streamed request.
struct ChatStreamHandOver {
  ChatRoute route;
  FinancialClearance clearance;
  ProviderChatRequest request;
  std::optional<domain::Conversation> conversation;
  std::optional<std::string> user_turn;  // the turn's user message, when continuing one
  std::uint64_t input_characters = 0;    // of the request's messages, for an estimate
};

// The breaker's admission and the opening of the provider's stream. A refusal or a failure to
// open is answered like the plain call's (claim released, request log written); otherwise the
// Streamed outcome, whose stream owns the claim and settles it.
Awaitable<ChatCompletionsResult> open_chat_stream(const ChatCompletionsDeps& deps,
                                                  const ChatRequestContext& ctx, ChatClaim claim,
                                                  ChatStreamHandOver hand_over);

// Produces the stream's events through `sink` until the terminal marker, or until the client
// leaves (a failed send, or the caller cancelling the wait at whatever point it is).
Awaitable<void> run_chat_completion_stream(std::shared_ptr<ChatCompletionStream> stream,
                                           ChatStreamSink& sink);

}  // namespace kestro::app
