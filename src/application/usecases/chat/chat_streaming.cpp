/*
 * Opens a provider's chat stream behind the circuit breaker, relays its events to a sink while
 * screening choice 0's text, and settles the request exactly once. open_chat_stream admits the
 * call, opens the provider stream and fills a shared StreamBooks that the stream, its completion
 * guard and the settlement all hold. ChatCompletionStream::run reads provider events until end,
 * block or failure, then calls finish. finish and the guard's destructor race on `finished`; the
 * winner spawns settle as a detached task. settle books usage, settles or releases the idempotency
 * claim and may store a conversation turn, then posts its result on a one-slot channel that finish
 * awaits before the final events.
 */
#include "application/usecases/chat/chat_streaming.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/ports/circuit_breaker.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/idempotency_store.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_claim.hpp"
#include "application/usecases/chat/chat_provider_call.hpp"
#include "application/usecases/chat/model_pricing.hpp"
#include "application/usecases/chat/stream_output_guard.hpp"
#include "application/usecases/conversations/conversation_turn.hpp"
#include "logging/log.hpp"

namespace kestro::app {

namespace asio = boost::asio;

namespace chat_stream_local {
namespace {

using StageKind = ChatStageError::Kind;

constexpr std::string_view kIdempotencyTarget = "chat.idempotency";
constexpr std::string_view kStreamTarget = "chat.stream";
// Poll interval of wait_for_bookkeeping: once both counters reach zero, the wait returns true at
// most about this much later.
constexpr auto kIdlePoll = std::chrono::milliseconds(20);

// How the stream ended. settle picks the claim status per value: Completed 200 (or 500 or 403),
// Blocked 422, Failed 502 or a released claim, Interrupted 499.
enum class StreamEnd : std::uint8_t { Completed, Blocked, Failed, Interrupted };

// What the settlement tells the stream to send before its terminal marker.
struct SettlementResult {
  // An error the settlement itself produced (booking failed, or cost over the ceiling); finish
  // sends it unless idempotency_failed is set, which takes its place.
  std::optional<StreamFailure> own_error{};
  bool idempotency_failed = false;
};

using ResultChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SettlementResult)>;

// Estimates tokens as one per four characters, rounded up and clamped to uint32. For example, 9
// characters give 9/4 = 2 plus 1 for the remainder, so 3; 8 give exactly 2; 0 gives 0.
std::uint32_t quarter_rounded_up(std::uint64_t characters) {
  const std::uint64_t tokens = characters / 4 + (characters % 4 != 0 ? 1 : 0);
  return tokens > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(tokens);
}

}  // namespace
}  // namespace chat_stream_local

// Everything the settlement needs, shared by the stream, its completion guard and the settlement
// task. The stream writes the outcome fields before it sets `finished`; after that only the
// settlement touches them.
struct StreamBooks {
  // The result channel has room for one value, so the settlement's single try_send is buffered
  // even when finish is not yet receiving. The executor is kept so settle can later be spawned on
  // it.
  StreamBooks(const asio::any_io_executor& ex, ChatClaim claim_in, ChatRequestIdentity who,
              ChatRoute route_in)
      : executor(ex),
        identity(std::move(who)),
        route(std::move(route_in)),
        claim(std::move(claim_in)),
        result(ex, 1) {}

  asio::any_io_executor executor;
  // The ports below are filled in by open_chat_stream after construction. bookkeeping_ports
  // dereferences accounting, request_logs, clock and ledger without checks, so they must be set
  // before any settlement.
  std::shared_ptr<IdempotencyStore> idempotency;
  std::shared_ptr<FinancialAccountingRepo> accounting;
  std::shared_ptr<RequestLogRepo> request_logs;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<CapLedger> ledger;
  std::shared_ptr<CircuitBreaker> breaker;
  // May be null: start_settlement and its handler check it before counting.
  std::shared_ptr<StreamSettlements> settlements;
  // Turns a stage error into the code string written to the request log.
  std::function<std::string_view(const ChatStageError&)> log_code;
  ConversationDeps conversation_deps;
  ChatClaimTiming claim_timing;
  // Overwritten by open_chat_stream from the deps; only the booking retry uses it.
  std::chrono::milliseconds booking_deadline{30'000};
  std::shared_ptr<BookingsInFlight> bookings_in_flight;

  ChatRequestIdentity identity;
  ChatRoute route;
  ChatCallTiming timing;
  FinancialClearance clearance;
  // Only a Completed settlement compares it, converted to micros, against the booked cost.
  std::optional<double> max_cost_usd;
  // Used only to estimate prompt tokens when an interrupted stream never reported usage.
  std::uint64_t input_characters = 0;
  std::optional<domain::Conversation> conversation;
  std::optional<std::string> user_turn;
  ChatClaim claim;

  // The outcome so far.
  std::optional<ProviderUsage> last_usage;
  std::uint64_t received_characters = 0;  // of choice 0, as the provider sent them
  std::string answer;                      // as sent, only when continuing a conversation
  // Held until finish reports it to the breaker or the guard drops it. It is reset after either,
  // so the outcome is never reported twice.
  std::optional<CircuitAdmission> admission;
  // Exchanged to true by finish and by the guard's destructor. Only the caller that sees false
  // goes on to start the settlement.
  std::atomic<bool> finished{false};

  // Carries the settlement's outcome back to finish.
  chat_stream_local::ResultChannel result;
};

namespace chat_stream_local {
namespace {

// Binds references into the books, so the ports are valid only while `b` lives. settle ensures
// this by holding the shared_ptr for its whole run.
ChatBookkeepingPorts bookkeeping_ports(StreamBooks& b) {
  return ChatBookkeepingPorts{*b.accounting, *b.request_logs, *b.clock, *b.ledger,
                              BookingRetry{.deadline = b.booking_deadline},
                              b.bookings_in_flight.get()};
}

// Completion failed where a retry is due: once more, as an interrupted request. Its own failure
// is logged by the completion.
Awaitable<void> retry_as_interrupted(StreamBooks& b) {
  // Goes straight to the idempotency store with status 499 and the completed-record TTL rather
  // than through the claim. Its outcome is not checked here.
  co_await complete_idempotency(*b.idempotency, b.claim.key(), b.claim.request_hash(),
                                b.identity.request_id, 499, b.claim_timing.completed_ttl_secs);
}

// Takes the books by shared_ptr so they outlive the stream that spawned it. It works on a copy of
// last_usage because the Interrupted case may replace a missing one with an estimate.
Awaitable<SettlementResult> settle(std::shared_ptr<StreamBooks> shared, StreamEnd end,
                                   std::optional<ProviderError> failure) {
  StreamBooks& b = *shared;
  SettlementResult result;
  const ChatBookkeepingPorts ports = bookkeeping_ports(b);
  std::optional<ProviderUsage> usage = b.last_usage;
  switch (end) {
    case StreamEnd::Completed: {
      // The claim gets 200 unless booking failed (500) or the booked cost exceeds max_cost_usd
      // (403). The client already has the answer, so these reach it only as a trailing error
      // event.
      std::uint16_t status = 200;
      auto booked = co_await book_chat_request(ports, b.identity, b.route, usage, b.timing, 200,
                                               std::nullopt, b.clearance);
      if (!booked) {
        status = 500;
        result.own_error = StreamFailure{StreamFailure::Kind::UsageAccountingFailed};
      } else if (b.max_cost_usd && booked->cost_micros > ceiling_micros(*b.max_cost_usd)) {
        status = 403;
        result.own_error = StreamFailure{StreamFailure::Kind::MaxCostExceeded};
      }
      // If the claim cannot be completed, the conversation turn is skipped and the record is
      // retried as interrupted.
      const bool completed = co_await b.claim.complete(b.identity.request_id, status);
      if (!completed) {
        result.idempotency_failed = true;
        co_await retry_as_interrupted(b);
        co_return result;
      }
      // A turn is stored only for a clean 200. The conversation is moved out of the books, which
      // nothing but settle touches at this point.
      if (status == 200 && b.conversation) {
        ConversationTurn turn{.conversation = std::move(*b.conversation),
                              .user_content = std::move(b.user_turn),
                              .principal = b.identity.api_key_id.str(),
                              .request_id = b.identity.request_id,
                              .model_id = b.route.model.id};
        // An empty answer leaves assistant_content at its default instead of storing an empty
        // string.
        if (!b.answer.empty()) turn.assistant_content = std::move(b.answer);
        if (usage) {
          turn.prompt_tokens = usage->prompt_tokens;
          turn.completion_tokens = usage->completion_tokens;
        }
        co_await persist_conversation_turn(b.conversation_deps, std::move(turn));
      }
      co_return result;
    }
    case StreamEnd::Blocked: {
      // A block is logged with request status 200 and the OutputBlocked code. Usage is booked only
      // if the provider reported it before the block; otherwise only the request log is written.
      const std::string code(b.log_code(ChatStageError::of(StageKind::OutputBlocked)));
      if (usage) {
        auto booked = co_await book_chat_request(ports, b.identity, b.route, usage, b.timing, 200,
                                                 code, b.clearance);
        (void)booked;  // a failed booking logged itself; the answer stays the block
      } else {
        co_await log_chat_request(ports, b.identity, b.route, b.timing, 200, code);
      }
      // The claim gets 422; unlike the other cases, a failure here is only flagged, not retried as
      // interrupted.
      const bool completed = co_await b.claim.complete(b.identity.request_id, 422);
      result.idempotency_failed = !completed;
      co_return result;
    }
    case StreamEnd::Failed: {
      ChatStageError failed = ChatStageError::of(StageKind::ProviderFailed);
      // The provider's error is attached so log_code can derive its code from it.
      failed.provider_error = failure;
      const std::string code(b.log_code(failed));
      if (usage) {
        auto booked = co_await book_chat_request(ports, b.identity, b.route, usage, b.timing, 200,
                                                 code, b.clearance);
        // Once usage is booked the charge stands, so the claim is completed as 502 rather than
        // released. A failed booking, or no usage at all, falls through to releasing the claim.
        if (booked) {
          const bool completed = co_await b.claim.complete(b.identity.request_id, 502);
          if (!completed) {
            result.idempotency_failed = true;
            co_await retry_as_interrupted(b);
          }
          co_return result;
        }
      } else {
        co_await log_chat_request(ports, b.identity, b.route, b.timing, 200, code);
      }
      co_await b.claim.release();
      co_return result;
    }
    case StreamEnd::Interrupted: {
      // The client is gone, so nothing is sent and the result stays in the channel unread. Usage
      // is always booked, estimated when the provider never sent it.
      const std::string code(provider_error_code(ProviderErrorKind::StreamInterrupted));
      if (!usage) {
        // The provider's count never came: an estimate from what was sent and received.
        ProviderUsage estimate;
        // For example, 10 input characters and 7 received give 3 prompt and 2 completion tokens,
        // total 5. `estimated` marks the count as not the provider's.
        estimate.prompt_tokens = quarter_rounded_up(b.input_characters);
        estimate.completion_tokens = quarter_rounded_up(b.received_characters);
        // Summed in 64 bits, then clamped, so two near-maximum counts saturate at the uint32
        // maximum instead of wrapping.
        const std::uint64_t total =
            std::uint64_t{*estimate.prompt_tokens} + *estimate.completion_tokens;
        estimate.total_tokens = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
        estimate.estimated = true;
        usage = estimate;
      }
      auto booked = co_await book_chat_request(ports, b.identity, b.route, usage, b.timing, 200,
                                               code, b.clearance);
      (void)booked;  // logged by the booking; the client is gone
      // Completes the claim as 499 whatever the booking returned.
      co_await b.claim.complete(b.identity.request_id, 499);
      co_return result;
    }
  }
  // Reached only for a StreamEnd value outside the four cases; the result is then empty.
  co_return result;
}

// Starts the settlement as a task of its own: no cancellation reaches it. Never throws.
void start_settlement(const std::shared_ptr<StreamBooks>& books, StreamEnd end,
                      std::optional<ProviderError> failure = std::nullopt) noexcept {
  // The settlement is counted before spawning, so wait_for_bookkeeping never sees zero while it is
  // queued. The completion handler, or the catch if spawning throws, balances the count with
  // ended().
  try {
    if (books->settlements) books->settlements->started();
    asio::co_spawn(books->executor, settle(books, end, std::move(failure)),
                   [books](std::exception_ptr error, SettlementResult result) {
                     if (error) {
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         logging::error(kStreamTarget, "stream settlement failed",
                                        {{"error", std::string_view(e.what())}});
                       } catch (...) {
                         logging::error(kStreamTarget, "stream settlement failed");
                       }
                     }
                     // The one-slot buffer takes this single value even if no receive is pending.
                     books->result.try_send(boost::system::error_code{}, std::move(result));
                     if (books->settlements) books->settlements->ended();
                   });
  } catch (...) {
    if (books->settlements) books->settlements->ended();
    logging::error(kStreamTarget, "stream settlement could not start");
  }
}

// Settles an unfinished stream when it is dropped: the client left before the end.
class StreamCompletionGuard {
 public:
  explicit StreamCompletionGuard(std::shared_ptr<StreamBooks> books) : books_(std::move(books)) {}
  StreamCompletionGuard(const StreamCompletionGuard&) = delete;
  StreamCompletionGuard& operator=(const StreamCompletionGuard&) = delete;
  // Runs when the stream object is destroyed. A stream whose finish already ran finds `finished`
  // set and settles nothing here.
  ~StreamCompletionGuard() {
    if (books_->finished.exchange(true)) return;
    books_->admission.reset();  // abandoned: a probe does not stay in flight
    start_settlement(books_, StreamEnd::Interrupted);
  }

 private:
  std::shared_ptr<StreamBooks> books_;
};

}  // namespace
}  // namespace chat_stream_local

// One streamed request: it owns the provider stream and the output guard, and shares the books
// with its completion guard and the settlement. Members are destroyed in reverse order, after the
// destructor body raises the cancel flag. So provider_ goes before completion_guard_, and the
// guard's interrupted settlement starts with the provider already gone.
class ChatCompletionStream {
 public:
  // books_ is initialized first because it is declared first; it copies `books` before
  // completion_guard_ takes it by move.
  ChatCompletionStream(std::shared_ptr<StreamBooks> books,
                       std::unique_ptr<ProviderChatStream> provider, CancelFlag cancel,
                       std::shared_ptr<SecurityEventRepo> events, GuardrailSubject subject,
                       GuardrailModes modes)
      : books_(books),
        completion_guard_(std::move(books)),
        provider_(std::move(provider)),
        cancel_(std::move(cancel)),
        events_(std::move(events)),
        subject_(std::move(subject)),
        modes_(modes),
        output_guard_(modes.pii_output_mode, modes.output_policy_mode) {}

  // Raises the flag that was passed to the provider's stream call at open.
  ~ChatCompletionStream() {
    if (cancel_) cancel_->store(true);
  }

  Awaitable<void> run(ChatStreamSink& sink);

 private:
  Awaitable<void> record(const StreamGuardFinding& finding);
  Awaitable<bool> send_text(ChatStreamSink& sink, std::optional<domain::MessageRole> role,
                            std::string text);
  // Ends the stream: `end` settles while `first` (if any) is sent, then the settlement's events
  // and the terminal marker.
  Awaitable<void> finish(ChatStreamSink& sink, chat_stream_local::StreamEnd end,
                         std::optional<StreamFailure> first, std::optional<ProviderError> failure);

  std::shared_ptr<StreamBooks> books_;
  chat_stream_local::StreamCompletionGuard completion_guard_;
  std::unique_ptr<ProviderChatStream> provider_;
  CancelFlag cancel_;
  std::shared_ptr<SecurityEventRepo> events_;
  GuardrailSubject subject_;
  GuardrailModes modes_;
  StreamOutputGuard output_guard_;
};

// Reports one output-guard finding as a security event with a single match of its kind, under the
// check's configured mode. It does nothing when there is no event repository.
Awaitable<void> ChatCompletionStream::record(const StreamGuardFinding& finding) {
  if (!events_) co_return;
  const domain::SecurityPolicyMode mode = modes_.mode_for(finding.check);
  const std::vector<GuardrailMatch> matches{GuardrailMatch{finding.kind, 1}};
  co_await record_guardrail_event(*events_, subject_, finding.check, mode, matches);
}

Awaitable<bool> ChatCompletionStream::send_text(ChatStreamSink& sink,
                                                std::optional<domain::MessageRole> role,
                                                std::string text) {
  // The stored answer is built from the text handed to the sink, including released held text, and
  // it is appended even if the send then fails.
  if (books_->conversation) books_->answer += text;
  // Named first: g++ 12 destroys a braced temporary inside co_await twice.
  ChatStreamOutput item = StreamDelta{0, role, std::move(text)};
  const bool sent = co_await sink.send(std::move(item));
  co_return sent;
}

// Returns without settling when a flush or send fails, meaning the client is gone. The completion
// guard then settles as Interrupted when the stream is destroyed.
Awaitable<void> ChatCompletionStream::run(ChatStreamSink& sink) {
  StreamBooks& b = *books_;
  {
    // The stream may outlast what is left of the claim's lifetime: renew it now, then on cadence.
    auto renewed = co_await b.idempotency->renew(b.claim.key(), b.claim.request_hash(),
                                                 b.claim_timing.claim_ttl_secs);
    // A failed renewal is only logged; streaming continues on the claim as it stood.
    if (!renewed) {
      logging::error(chat_stream_local::kIdempotencyTarget, "renovación de idempotencia falló",
                     {{"reason", renewed.error().display()}});
    }
  }
  while (true) {
    // The events of one provider read go out in one write: flush only before waiting on it.
    if (!provider_->has_buffered()) {
      const bool flushed = co_await sink.flush();
      if (!flushed) co_return;
    }
    auto next = co_await provider_->next();
    // A read error ends the stream as Failed. The provider error is both sent to the client and
    // used for the breaker's retryable flag.
    if (!next) {
      std::optional<StreamFailure> failed = StreamFailure{StreamFailure::Kind::Provider, next.error()};
      std::optional<ProviderError> failure = next.error();
      co_await finish(sink, chat_stream_local::StreamEnd::Failed, std::move(failed),
                      std::move(failure));
      co_return;
    }
    // An empty optional is the provider's normal end of stream.
    if (!*next) {
      co_await finish(sink, chat_stream_local::StreamEnd::Completed, std::nullopt, std::nullopt);
      co_return;
    }
    ChatStreamEvent& event = **next;
    auto* delta = std::get_if<StreamDelta>(&event);
    // Only choice 0's text is counted and screened. Other choices and non-text deltas take the
    // pass-through path below.
    if (delta && delta->index == 0 && delta->content) {
      b.received_characters += count_characters(*delta->content);
      // The step carries findings to record, possibly a blocking check, and any text the guard
      // lets out now.
      StreamGuardStep step = output_guard_.push(*delta->content);
      for (const StreamGuardFinding& finding : step.findings) co_await record(finding);
      if (step.blocked) {
        // Text released in this same step still goes out before finish sends the OutputBlocked
        // error naming the check.
        if (!step.released.empty()) {
          if (!co_await send_text(sink, delta->role, std::move(step.released))) co_return;
        }
        std::optional<StreamFailure> blocked = StreamFailure{StreamFailure::Kind::OutputBlocked};
        blocked->check = *step.blocked;
        co_await finish(sink, chat_stream_local::StreamEnd::Blocked, std::move(blocked),
                        std::nullopt);
        co_return;
      }
      // While the guard holds text back, only what it releases is sent, so one delta may send
      // nothing at all.
      if (output_guard_.holds_back()) {
        if (step.released.empty()) continue;
        if (!co_await send_text(sink, delta->role, std::move(step.released))) co_return;
        continue;
      }
      // With nothing held back, the delta's own content goes out unchanged.
      if (!co_await send_text(sink, delta->role, std::move(*delta->content))) co_return;
      continue;
    }
    // Anything else first lets out what is held, then goes as it came.
    std::string held = output_guard_.flush();
    // Held text keeps its place in order: it is sent before the usage, finish or other event that
    // triggered the flush.
    if (!held.empty()) {
      if (!co_await send_text(sink, std::nullopt, std::move(held))) co_return;
    }
    // Kept for settle; a later usage event replaces an earlier one.
    if (const auto* usage = std::get_if<ProviderUsage>(&event)) b.last_usage = *usage;
    // Each provider event alternative is moved into the same-typed ChatStreamOutput alternative.
    ChatStreamOutput out = std::visit([](auto& e) -> ChatStreamOutput { return std::move(e); },
                                      event);
    if (!co_await sink.send(std::move(out))) co_return;
  }
}

Awaitable<void> ChatCompletionStream::finish(ChatStreamSink& sink, chat_stream_local::StreamEnd end,
                                             std::optional<StreamFailure> first,
                                             std::optional<ProviderError> failure) {
  StreamBooks& b = *books_;
  // A no-op once the completion guard or an earlier finish has claimed the end.
  if (b.finished.exchange(true)) co_return;
  // What is still held goes out at a normal end; after a block or a failure it is dropped.
  std::string held;
  if (end == chat_stream_local::StreamEnd::Completed) {
    held = output_guard_.flush();
    if (b.conversation) b.answer += held;
  }
  // The breaker hears the outcome before settlement. Only Failed counts as a failure, with
  // retryable taken from the provider error when there is one; Completed and Blocked count as
  // success.
  if (b.admission) {
    if (end == chat_stream_local::StreamEnd::Failed) {
      b.breaker->record_failure(std::move(*b.admission), failure && failure->retryable);
    } else {
      b.breaker->record_success(std::move(*b.admission));
    }
    b.admission.reset();
  }
  provider_.reset();  // the provider's connection goes now
  // Started before any send, so the settlement runs even if the client leaves during the sends
  // below.
  chat_stream_local::start_settlement(books_, end, std::move(failure));

  if (!held.empty()) {
    ChatStreamOutput flushed = StreamDelta{0, std::nullopt, std::move(held)};
    if (!co_await sink.send(std::move(flushed))) co_return;
  }
  if (first) {
    ChatStreamOutput error = std::move(*first);
    if (!co_await sink.send(std::move(error))) co_return;
  }
  // The client has all of the answer while the settlement is written.
  if (!co_await sink.flush()) co_return;
  // A receive error ends the stream with no done marker.
  auto [ec, result] = co_await b.result.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::optional<ChatStreamOutput> last_error;
  // An idempotency failure is reported instead of any own error, so at most one trailing error
  // comes before StreamDone.
  if (result.idempotency_failed) {
    last_error = StreamFailure{StreamFailure::Kind::IdempotencyUnavailable};
  } else if (result.own_error) {
    last_error = *result.own_error;
  }
  if (last_error) {
    if (!co_await sink.send(std::move(*last_error))) co_return;
  }
  ChatStreamOutput done = StreamDone{};
  if (!co_await sink.send(std::move(done))) co_return;
  co_await sink.flush();
}

// Holding the shared_ptr keeps the stream, and with it the completion guard, alive until run
// returns or the caller's wait is cancelled.
Awaitable<void> run_chat_completion_stream(std::shared_ptr<ChatCompletionStream> stream,
                                           ChatStreamSink& sink) {
  co_await stream->run(sink);
}

// Polls every kIdlePoll and re-reads the deadline each round: now plus floor, pushed out to the
// latest booking end plus margin. For example, with a 2 s floor, a booking ending in 5 s and a 1 s
// margin, it gives up after about 6 s unless both counters reach zero first.
Awaitable<bool> wait_for_bookkeeping(const StreamSettlements& settlements,
                                     const BookingsInFlight& bookings,
                                     std::chrono::milliseconds floor,
                                     std::chrono::milliseconds margin) {
  const auto floor_end = std::chrono::steady_clock::now() + floor;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (settlements.running() == 0 && bookings.running() == 0) co_return true;
    // A settlement that starts its booking now moves the end further out.
    auto give_up = floor_end;
    if (const auto latest = bookings.latest_end()) give_up = std::max(give_up, *latest + margin);
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    timer.expires_after(chat_stream_local::kIdlePoll);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled or failed timer wait counts as not drained.
    if (ec) co_return false;
  }
}

Awaitable<ChatCompletionsResult> open_chat_stream(const ChatCompletionsDeps& deps,
                                                  const ChatRequestContext& ctx, ChatClaim claim,
                                                  ChatStreamHandOver hand_over) {
  const ChatCompletionsDeps& back = deps;
  auto admitted = admit_provider_call(*back.breaker, hand_over.route);
  // A breaker refusal releases the claim and returns the stage error without calling the provider.
  if (!admitted) {
    log_stage_error(admitted.error());
    co_await claim.release();
    co_return std::unexpected(ChatError::of_stage(std::move(admitted.error())));
  }
  // Both the clock port's time and a steady start point are taken before the provider opens the
  // stream.
  const ChatCallTiming timing{deps.clock->now(), std::chrono::steady_clock::now()};
  ChatRequestIdentity identity{ctx.request_id, ctx.caller.organization_id, ctx.caller.key_id,
                               ctx.admission.requested_mode, ctx.admission.end_user_id};
  CancelFlag cancel = new_cancel_flag();
  auto opened = co_await hand_over.route.client->stream(std::move(hand_over.request), cancel);
  // On a failed open, the breaker records the failure, the claim is released and a
  // provider-failure log is written. These ports are built without the booking deadline and
  // in-flight tracker that the books pass.
  if (!opened) {
    back.breaker->record_failure(std::move(*admitted), opened.error().retryable);
    ChatStageError failed = ChatStageError::of(ChatStageError::Kind::ProviderFailed);
    failed.provider_error = opened.error();
    co_await claim.release();
    ChatBookkeepingPorts books{*back.accounting, *back.request_logs, *deps.clock,
                               *back.cap_ledger};
    const std::string code(back.log_code(failed));
    co_await log_provider_failure(books, identity, hand_over.route, timing, code);
    co_return std::unexpected(ChatError::of_stage(std::move(failed)));
  }

  // From here the books own the claim, identity and route. The admission moves in as well, so
  // finish or the guard reports it.
  const auto executor = co_await asio::this_coro::executor;
  auto books = std::make_shared<StreamBooks>(executor, std::move(claim), std::move(identity),
                                             std::move(hand_over.route));
  books->idempotency = deps.idempotency;
  books->accounting = back.accounting;
  books->request_logs = back.request_logs;
  books->clock = deps.clock;
  books->ledger = back.cap_ledger;
  books->breaker = back.breaker;
  books->settlements = deps.stream_settlements;
  books->log_code = back.log_code;
  books->conversation_deps = ConversationDeps{back.conversations, back.conversation_messages,
                                              back.secrets};
  books->claim_timing = deps.claim_timing;
  books->booking_deadline = deps.booking_deadline;
  books->bookings_in_flight = deps.bookings_in_flight;
  books->timing = timing;
  books->clearance = std::move(hand_over.clearance);
  books->max_cost_usd = ctx.admission.max_cost_usd;
  books->input_characters = hand_over.input_characters;
  books->conversation = std::move(hand_over.conversation);
  books->user_turn = std::move(hand_over.user_turn);
  books->admission.emplace(std::move(*admitted));

  ChatCompletionsOutcome outcome;
  outcome.kind = ChatCompletionsOutcome::Kind::Streamed;
  // The stream is returned unstarted: nothing is read until run_chat_completion_stream runs it.
  // Dropping it unrun still settles it as Interrupted through its guard.
  outcome.stream = std::make_shared<ChatCompletionStream>(
      std::move(books), std::move(*opened), std::move(cancel), deps.security_events,
      ctx.guardrail_subject(), ctx.guard_modes);
  outcome.created = deps.clock->now();
  co_return outcome;
}

}  // namespace kestro::app
