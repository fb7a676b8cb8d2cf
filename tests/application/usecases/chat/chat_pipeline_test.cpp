// The chat pipeline with every port a fake: the claim and its answers, refusals before the claim
// (counted nowhere, leaving no entry) and after it (releasing it), the provider call, output
// screening, bookkeeping, and the streamed answer's events and settlement.

#include "application/usecases/chat/chat_completions.hpp"
#include "application/usecases/chat/chat_streaming.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/conversation_message_repo.hpp"
#include "application/ports/conversation_repo.hpp"
#include "application/ports/store_keys.hpp"
#include "support/chat_pipeline_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_pipeline_test {
namespace {

namespace ts = testing_support;
using Kind = ChatStageError::Kind;
using Pipeline = ts::ChatPipelineFakes;

// The "ks_" prefix followed by 26 lower-case letters passes validation, so the KnowledgeSpace row
// below reaches the retrieval stage.
const std::string kValidSpace = "ks_" + std::string(26, 'a');

// The events logged with `message`, as "<level> <target> <reason>".
std::vector<std::string> logged(const ts::LogCapture& logs, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.message != message) continue;
    // An event without a reason field shows "-" in that place.
    out.push_back(e.level + " " + e.target + " " +
                  (e.fields.contains("reason") ? e.fields.at("reason") : std::string("-")));
  }
  return out;
}

TEST(ChatPipeline, ServedAnswerIsBookedAndCompleted) {
  Pipeline p;
  p.answer_with("hola", 1000, 20);
  auto r = p.run();
  // On failure, the stage kind is printed as a number to help diagnose the test.
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().stage.kind);
  EXPECT_EQ(r->kind, ChatCompletionsOutcome::Kind::Answered);
  ASSERT_TRUE(r->response.has_value());
  EXPECT_EQ(r->response->choices.at(0).content, "hola");
  // The entry is completed with status 200.
  EXPECT_EQ(p.completed_with(), 200);
  const auto usage = p.accounting->booked_usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].cost_usd.micros(), 3000u + 300u);
  EXPECT_EQ(p.accounting->accounted().size(), 1u);
  ASSERT_EQ(p.breaker->reports().size(), 1u);
  EXPECT_TRUE(p.breaker->reports()[0].success);
  // One store call claimed the entry and counted the key's hit (60 a minute by default).
  EXPECT_EQ(p.admission->calls(), 1);
  const auto hits = p.limiter->hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (ts::FakeRateLimiter::Hit{
                         auth_rate_limit_key("api_key", p.key->id.str(), "chat.completions"), 60,
                         60}));
}

TEST(ChatPipeline, ClaimAnswersEndTheRequestWithoutTouchingTheEntryAgain) {
  ts::LogCapture logs;
  Pipeline p;
  const std::string key = p.store_key();
  const std::string hash = p.request_hash();

  // Completed earlier: replay with the stored id and status.
  ts::run_blocking(p.store->begin(key, hash, 120)).value();
  ts::run_blocking(p.store->complete(key, hash, {"req-0", 403}, 86'400)).value();
  auto replay = p.run();
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->kind, ChatCompletionsOutcome::Kind::Replay);
  EXPECT_EQ(replay->original_request_id, "req-0");
  EXPECT_EQ(replay->original_http_status, 403);

  // Another body under the key.
  ChatCompletionsInput other_input = p.input;
  // Turning include_sources on changes the request hash, so the same key now conflicts.
  other_input.body.include_sources = true;
  auto conflict = ts::run_blocking(chat_completions(p.deps, other_input));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), ChatError::of(ChatError::Kind::IdempotencyConflict));

  // Still running.
  p.store->expire(key);
  ts::run_blocking(p.store->begin(key, hash, 120)).value();
  auto waiting = p.run();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error(), ChatError::in_progress(120));

  // None of them was counted, nor reached the provider.
  EXPECT_TRUE(p.limiter->hits().empty());
  EXPECT_TRUE(p.clients->chat->calls().empty());
  EXPECT_TRUE(p.logs->rows().empty());
  // The running claim keeps the original hash; the conflicting request did not overwrite it.
  EXPECT_EQ(p.store->entry(key)->request_hash, hash);  // the running claim is untouched
  // None of these answers counts as a failed claim, so nothing is logged under the fail-closed
  // message.
  EXPECT_TRUE(logged(logs, "begin de idempotencia falló (fail-closed)").empty());
}

// The claim and the hit are one store call; a failure is logged under the step that failed and
// answered 503 either way, with nothing claimed.
TEST(ChatPipeline, AStoreFailureIsLoggedUnderTheStepThatFailed) {
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> fail;
    ChatError expected;
    std::vector<std::string> idempotency_events;
    std::vector<std::string> rate_limit_events;
  };
  const std::vector<Case> cases = {
      {"the whole call",
       [](Pipeline& p) {
         // The combined admission call fails as a whole; the error is wrapped as a claim error, so
         // it answers and logs the same way as a store failure.
         p.admission->fail_next(ChatAdmissionError::of_claim(
             IdempotencyStoreError::backend("redis: connection refused")));
       },
       ChatError::of(ChatError::Kind::IdempotencyUnavailable),
       {"ERROR chat.idempotency idempotency store: redis: connection refused"},
       {}},
      {"the claim",
       [](Pipeline& p) {
         p.store->fail_next(IdempotencyStoreError::backend("redis: error reply"));
       },
       ChatError::of(ChatError::Kind::IdempotencyUnavailable),
       {"ERROR chat.idempotency idempotency store: redis: error reply"},
       {}},
      {"the rate limit",
       [](Pipeline& p) { p.limiter->fail_next(RateLimiterError{"redis: error reply"}); },
       ChatError::of_stage(ChatStageError::backend(Kind::RateLimitBackend, "redis: error reply")),
       {},
       {"ERROR chat.rate_limit redis: error reply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ts::LogCapture logs;
    Pipeline p;
    c.fail(p);
    auto r = p.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(logged(logs, "begin de idempotencia falló (fail-closed)"), c.idempotency_events);
    EXPECT_EQ(logged(logs, "rate-limit de chat falló (fail-closed)"), c.rate_limit_events);
    // In every row no entry is left under the key and the provider is never called.
    EXPECT_FALSE(p.store->entry(p.store_key()).has_value());
    EXPECT_TRUE(p.clients->chat->calls().empty());
  }
}

// Routing and money run before the claim: their refusal is answered only when the claim would
// have been this request's, and then nothing is claimed or counted; a hit over the limit claims
// nothing either. Each can be retried at once under the same key.
TEST(ChatPipeline, RefusalsBeforeTheClaimLeaveNoEntryAndCountNoHit) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> arrange;
    Kind expected;
    std::size_t hits;
  };
  const std::vector<Case> cases = {
      {"NoRoute",
       [](Pipeline& p) { p.models->fail_all(RepositoryError::backend("db down")); },
       Kind::RoutingBackend, 0},
      {"NoCap",
       [](Pipeline& p) {
         // Replacing both the fixture's handle and the dep with an empty repo leaves the
         // organisation without a cap.
         p.caps = std::make_shared<ts::FakeFinancialCapRepo>();
         p.deps.caps = p.caps;
       },
       Kind::FinancialCapRequired, 0},
      {"RateLimited",
       [](Pipeline& p) {
         // A Limited decision; the refusal's number is asserted to be the 7 given here.
         p.limiter->push_decision({RateLimitDecision::Outcome::Limited, 0, 7, 7});
       },
       Kind::RateLimited, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    c.arrange(p);
    auto r = p.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, c.expected);
    if (c.expected == Kind::RateLimited) {
      EXPECT_EQ(r.error().stage.number, 7u);
    }
    // Admission runs once in every row, because a refusal is answered only after the claim shows
    // the request as its own.
    EXPECT_EQ(p.admission->calls(), 1);
    // A hit is counted only in the rate-limited row.
    EXPECT_EQ(p.limiter->hits().size(), c.hits);
    EXPECT_FALSE(p.store->entry(p.store_key()).has_value());
    EXPECT_TRUE(p.logs->rows().empty());
    EXPECT_TRUE(p.clients->chat->calls().empty());
  }
}

// A refusal that the claim shows is not this request's own is not answered: the claim's answer is.
TEST(ChatPipeline, ARefusalBeforeTheClaimYieldsToTheClaimsAnswer) {
  // There is no cap, and a running claim already exists under the same key and hash. The
  // in-progress answer wins over FinancialCapRequired.
  Pipeline p;
  p.caps = std::make_shared<ts::FakeFinancialCapRepo>();
  p.deps.caps = p.caps;
  ts::run_blocking(p.store->begin(p.store_key(), p.request_hash(), 120)).value();
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChatError::in_progress(120));
}

// Once the provider has answered: a booking failure completes with 500 and books nothing. A zero
// ceiling refuses with 403 but is still booked. A blocked output completes with 422 and is still
// booked.
TEST(ChatPipeline, EndsAfterTheProviderAnswered) {
  struct Case {
    std::string name;
    std::optional<RepositoryError> booking_failure;  // every attempt fails with it
    std::optional<double> max_cost_usd;
    std::string content;
    Kind expected;
    std::uint16_t completed;
    std::size_t booked;
  };
  const std::vector<Case> cases = {
      {"BookingFails", RepositoryError::backend("db error sqlstate=23503"), std::nullopt, "hola",
       Kind::UsageAccountingFailed, 500, 0},
      {"BookingKeepsFailingOnConnection",
       RepositoryError::client(RepositoryError::Origin::Io, "io error"), std::nullopt, "hola",
       Kind::UsageAccountingFailed, 500, 0},
      {"CostAboveCeiling", std::nullopt, 0.0, "hola", Kind::MaxCostExceeded, 403, 1},
      {"OutputBlockedIsStillCharged", std::nullopt, std::nullopt, "write to ana@example.com",
       Kind::OutputBlocked, 422, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.answer_with(c.content, 100, 10);
    p.input.body.max_cost_usd = c.max_cost_usd;
    // PII Block applies in every row; only the last row's content holds an email.
    p.policies->add(domain::SecurityPolicy{.organization_id = p.org,
                                           .pii_mode = domain::SecurityPolicyMode::Block});
    // Every booking attempt fails, so even a connection error is never booked.
    if (c.booking_failure) p.accounting->fail_all(*c.booking_failure);
    // The clock stands still: a transient failure is not repeated past a deadline of zero.
    p.deps.booking_deadline = std::chrono::milliseconds(0);
    auto r = p.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, c.expected);
    EXPECT_EQ(p.completed_with(), c.completed);
    EXPECT_EQ(p.accounting->booked_usage().size(), c.booked);
  }
}

// One serialization failure is retried. The usage is booked under a single log id and the entry is
// completed with 200.
TEST(ChatPipeline, TransientBookingFailureIsRepeatedUnderOneLogId) {
  Pipeline p;
  p.answer_with("hola", 100, 10);
  p.accounting->fail_next(RepositoryError::server("40001"));
  auto r = p.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.accounting->booked_logs().size(), 1u);
  EXPECT_EQ(p.completed_with(), 200);
}

// A conversation store that is down: every call fails as a broken database does.
class DownConversations final : public ConversationRepo, public ConversationMessageRepo {
 public:
  // Also used by the test to compare the refusal's reason.
  static RepositoryError down() { return RepositoryError::backend("connection refused"); }
  Awaitable<ConversationRepo::FindResult> find_by_id(domain::ConversationId) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationRepo::FindResult> find(domain::OrgId, domain::ConversationId) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationResult> insert(NewConversation) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationResult> set_status(domain::OrgId, domain::ConversationId,
                                           domain::ConversationStatus) override {
    co_return std::unexpected(down());
  }
  Awaitable<DoneResult> soft_delete(domain::OrgId, domain::ConversationId) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationRepo::ListResult> list(ConversationQuery) override {
    co_return std::unexpected(down());
  }
  Awaitable<SequenceResult> max_sequence(domain::ConversationId) override {
    co_return std::unexpected(down());
  }
  Awaitable<MessageResult> append(NewConversationMessage) override {
    co_return std::unexpected(down());
  }
  Awaitable<GuardedResult> append_if_open(NewConversationMessage) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationMessageRepo::ListResult> list(ConversationMessageQuery) override {
    co_return std::unexpected(down());
  }
  Awaitable<ConversationMessageRepo::FindResult> find_by_id(domain::OrgId,
                                                            domain::ConversationMessageId) override {
    co_return std::unexpected(down());
  }
};

// A freshly generated conversation id makes the pipeline look it up. Because the lookup fails, the
// claim is released, and neither the provider nor the request log is reached.
TEST(ChatPipeline, AConversationLookupFailureIs503AndReleasesTheClaim) {
  Pipeline p;
  auto down = std::make_shared<DownConversations>();
  p.deps.conversations = down;
  p.deps.conversation_messages = down;
  p.input.body.conversation_id = domain::ConversationId::new_id().str();
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage.kind, Kind::ConversationLookupFailed);
  // The refusal's reason is the display text of the repository error.
  EXPECT_EQ(r.error().stage.reason, DownConversations::down().display());
  EXPECT_FALSE(p.store->entry(p.store_key()).has_value());  // released
  EXPECT_TRUE(p.clients->chat->calls().empty());
  EXPECT_TRUE(p.logs->rows().empty());
}

// A retryable timeout from the provider releases the claim. It writes one log row with 502,
// reports a retryable failure to the breaker, and books no usage.
TEST(ChatPipeline, ProviderFailureReleasesAndLogs502) {
  Pipeline p;
  p.clients->chat->fail_next(ProviderError{"timeout", true, ProviderErrorKind::Timeout});
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage.kind, Kind::ProviderFailed);
  EXPECT_FALSE(p.store->entry(p.store_key()).has_value());
  const auto rows = p.logs->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].http_status, 502);
  EXPECT_EQ(rows[0].error_code, "CODE");
  ASSERT_EQ(p.breaker->reports().size(), 1u);
  EXPECT_FALSE(p.breaker->reports()[0].success);
  EXPECT_TRUE(p.breaker->reports()[0].retryable);
  EXPECT_TRUE(p.accounting->booked_usage().empty());
}

// Refused after the claim and before the provider answered: the claim is released, so the same
// request may be sent again at once and is treated as new.
TEST(ChatPipeline, RefusalsAfterTheClaimReleaseIt) {
  struct Case {
    std::string name;
    std::function<void(Pipeline&)> arrange;
    Kind expected;
  };
  // Each row is refused by a different stage between the claim and the provider: metadata, an
  // unknown conversation, and retrieval.
  const std::vector<Case> cases = {
      {"Metadata", [](Pipeline& p) { p.input.body.metadata = "{}"; }, Kind::MetadataUnsupported},
      {"Conversation", [](Pipeline& p) { p.input.body.conversation_id = "conv_x"; },
       Kind::ConversationNotFound},
      {"KnowledgeSpace", [](Pipeline& p) { p.input.body.knowledge_space_id = kValidSpace; },
       Kind::RetrievalUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    c.arrange(p);
    // Because each refusal released the claim, the second run is refused the same way instead of
    // waiting, and admission runs twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = p.run();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().stage.kind, c.expected);
      EXPECT_FALSE(p.store->entry(p.store_key()).has_value());
    }
    EXPECT_EQ(p.admission->calls(), 2);
    EXPECT_TRUE(p.logs->rows().empty());
    EXPECT_TRUE(p.clients->chat->calls().empty());
  }
}

// The fake store, with a release that fails as a store that is down does.
class FailingRelease final : public IdempotencyStore {
 public:
  // Wraps the fixture's shared fake, so the test can still read entries through p.store.
  explicit FailingRelease(std::shared_ptr<ts::FakeIdempotencyStore> inner)
      : inner_(std::move(inner)) {}
  Awaitable<BeginResult> begin(std::string key, std::string hash, std::uint32_t ttl) override {
    return inner_->begin(std::move(key), std::move(hash), ttl);
  }
  Awaitable<Result> complete(std::string key, std::string hash, IdempotencyCompletion c,
                             std::uint32_t ttl) override {
    return inner_->complete(std::move(key), std::move(hash), std::move(c), ttl);
  }
  // Release always fails and ignores its arguments; every other call goes to the shared fake.
  Awaitable<Result> release(std::string, std::string) override {
    co_return std::unexpected(IdempotencyStoreError::backend("redis: down"));
  }
  Awaitable<RenewResult> renew(std::string key, std::string hash, std::uint32_t ttl) override {
    return inner_->renew(std::move(key), std::move(hash), ttl);
  }

 private:
  std::shared_ptr<ts::FakeIdempotencyStore> inner_;
};

// After the claim, the refusal is still answered when release fails. The failure is logged once,
// and the entry stays claimed, so a retry is told to wait.
TEST(ChatPipeline, AFailedReleaseKeepsTheAnswerAndIsLogged) {
  ts::LogCapture logs;
  Pipeline p;
  p.deps.idempotency = std::make_shared<FailingRelease>(p.store);
  p.input.body.conversation_id = "conv_x";
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage.kind, Kind::ConversationNotFound);
  EXPECT_EQ(logged(logs, "release de idempotencia falló tras rechazo pre-provider"),
            std::vector<std::string>{"ERROR chat.idempotency idempotency store: redis: down"});
  // The entry stays claimed until it lapses: a retry now is told to wait.
  auto retry = p.run();
  ASSERT_FALSE(retry.has_value());
  EXPECT_EQ(retry.error().kind, ChatError::Kind::IdempotencyInProgress);
}

// A streamed request: the events its stream sends and how it settles, whatever ends it.
class RecordingSink final : public ChatStreamSink {
 public:
  // Takes `accept` events, then acts as a client that left; `on_send` sees each one taken.
  explicit RecordingSink(std::size_t accept, std::function<void(const ChatStreamOutput&)> on_send)
      : accept_(accept), on_send_(std::move(on_send)) {}

  // Once accept_ events have been taken, every send returns false. on_send_ runs before the event
  // is stored, so a row can make the store fail right when the usage event goes out.
  Awaitable<bool> send(ChatStreamOutput item) override {
    if (sent.size() >= accept_) co_return false;
    if (on_send_) on_send_(item);
    sent.push_back(std::move(item));
    co_return true;
  }
  // Each flush records the events since the previous flush as one write; a flush with nothing new
  // records nothing.
  Awaitable<bool> flush() override {
    if (flushed_ < sent.size()) writes.emplace_back(sent.begin() + flushed_, sent.end());
    flushed_ = sent.size();
    co_return true;
  }

  std::vector<ChatStreamOutput> sent;
  std::vector<std::vector<ChatStreamOutput>> writes;  // what each flush sent

 private:
  std::size_t accept_;
  std::function<void(const ChatStreamOutput&)> on_send_;
  std::size_t flushed_ = 0;
};

using Item = ProviderChatStream::NextResult;

struct StreamCase {
  std::string name;
  std::vector<Item> items;
  bool poll = true;  // false: the stream is dropped before it ever runs
  // A default of 100 is more than any case sends.
  std::size_t accept = 100;
  bool fail_completion = false;  // the store fails once the usage event went out
  std::vector<ChatStreamOutput> sent;
  std::optional<std::uint16_t> settled;  // the record's final status; nullopt: released
  std::string log;  // "<status> <http status> <code> <tokens in> <tokens out> <estimated>"
  std::vector<bool> breaker;  // outcomes reported (true: success); none: abandoned
};

// Renders each event variant as a string the tests can compare. A delta's role shows only as a
// marker, and a missing finish reason shows as -1. Any other variant is printed as "done".
std::string describe(const ChatStreamOutput& item) {
  auto count = [](const std::optional<std::uint32_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  if (const auto* d = std::get_if<StreamDelta>(&item)) {
    return "delta " + std::to_string(d->index) + " " + (d->role ? "role " : "") + "\"" +
           d->content.value_or("<none>") + "\"";
  }
  if (const auto* f = std::get_if<StreamFinish>(&item)) {
    return "finish " + std::to_string(f->index) + " " +
           std::to_string(f->finish_reason ? static_cast<int>(*f->finish_reason) : -1);
  }
  if (const auto* u = std::get_if<ProviderUsage>(&item)) {
    return "usage " + count(u->prompt_tokens) + " " + count(u->completion_tokens) + " " +
           count(u->total_tokens) + (u->estimated ? " estimated" : "");
  }
  if (const auto* e = std::get_if<StreamFailure>(&item)) {
    return "error " + std::to_string(static_cast<int>(e->kind)) + " " + e->provider.message;
  }
  return "done";
}

std::vector<std::string> describe(const std::vector<ChatStreamOutput>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

// Shows "unbooked" when no usage row matched the log, and otherwise whether the tokens were
// estimated or reported.
std::string describe_log(const NewRequestLog& log, std::optional<bool> estimated) {
  auto count = [](const std::optional<std::uint32_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  return std::string(log.status == domain::RequestLogStatus::Success ? "success" : "error") +
         " " + std::to_string(log.http_status) + " " + log.error_code.value_or("-") + " " +
         count(log.tokens_input) + " " + count(log.tokens_output) + " " +
         (estimated ? (*estimated ? "estimated" : "reported") : "unbooked");
}

// Events decoded from one provider read leave in one write; nothing waits on a later read.
TEST(ChatStream, EventsOfOneProviderReadGoOutInOneWrite) {
  const ProviderUsage usage{1000, 20, 1020, false};
  const auto delta = [](std::optional<domain::MessageRole> role, std::string text) -> Item {
    return ChatStreamEvent{StreamDelta{0, role, std::move(text)}};
  };
  Pipeline p;
  p.input.body.stream = true;
  p.deps.stream_settlements = std::make_shared<StreamSettlements>();
  // The first delta has a role but empty text; the expected writes show that it sends nothing.
  p.clients->chat->push_stream({delta(domain::MessageRole::Assistant, ""), delta(std::nullopt, "hola "),
                                delta(std::nullopt, "mundo"),
                                ChatStreamEvent{StreamFinish{0, FinishReason::Stop}},
                                ChatStreamEvent{usage}},
                               {2, 3});
  RecordingSink sink(100, nullptr);
  // Runs the request, drives the stream into the sink, and drops the test's reference. It then
  // waits up to five seconds for settlement, and yields false if the request did not stream or
  // bookkeeping did not go idle.
  const bool streamed = ts::run_blocking([&]() -> Awaitable<bool> {
    auto r = co_await chat_completions(p.deps, p.input);
    if (!r || r->kind != ChatCompletionsOutcome::Kind::Streamed) co_return false;
    std::shared_ptr<ChatCompletionStream> stream = std::move(r->stream);
    co_await run_chat_completion_stream(stream, sink);
    stream.reset();
    const BookingsInFlight none;
    const bool idle = co_await wait_for_bookkeeping(*p.deps.stream_settlements, none,
                                                    std::chrono::seconds(5), {});
    co_return idle;
  }());
  ASSERT_TRUE(streamed);
  std::vector<std::vector<std::string>> writes;
  for (const auto& w : sink.writes) writes.push_back(describe(w));
  // "done" always goes out in a write of its own, after the last provider read.
  const std::vector<std::vector<std::string>> expected = {
      {"delta 0 \"hola \""},
      {"delta 0 \"mundo\"", "finish 0 0", "usage 1000 20 1020"},
      {"done"}};
  EXPECT_EQ(writes, expected);
}

TEST(ChatStream, EveryEndSendsItsEventsAndSettlesOnce) {
  const ProviderError cut{"corte del proveedor", true, ProviderErrorKind::StreamInterrupted};
  const ProviderUsage usage{1000, 20, 1020, false};
  const auto delta = [](std::optional<domain::MessageRole> role, std::string text) -> Item {
    return ChatStreamEvent{StreamDelta{0, role, std::move(text)}};
  };
  const auto out_delta = [](std::string text) -> ChatStreamOutput {
    return StreamDelta{0, std::nullopt, std::move(text)};
  };
  const Item finish = ChatStreamEvent{StreamFinish{0, FinishReason::Stop}};
  const Item reported = ChatStreamEvent{usage};
  // Row by row: after a failure that follows usage, the entry settles 502 with the reported
  // tokens. A failure before usage releases the claim and leaves the held "held" text unsent. A
  // split email is held back until it can be redacted whole. A stream never polled settles 499
  // with estimated tokens.
  const std::vector<StreamCase> cases = {
      {"normal end",
       {delta(domain::MessageRole::Assistant, ""), delta(std::nullopt, "hola "),
        delta(std::nullopt, "mundo"), finish, reported},
       true, 100, false,
       {out_delta("hola "), out_delta("mundo"), StreamFinish{0, FinishReason::Stop}, usage,
        StreamDone{}},
       200, "success 200 - 1000 20 reported", {true}},
      {"failure after usage",
       {delta(std::nullopt, "hola "), reported, std::unexpected(cut)},
       true, 100, false,
       {out_delta("hola "), usage, StreamFailure{StreamFailure::Kind::Provider, cut},
        StreamDone{}},
       502, "error 200 CODE 1000 20 reported", {false}},
      {"failure before usage",
       {delta(std::nullopt, "hola "), delta(std::nullopt, "held"), std::unexpected(cut)},
       true, 100, false,
       {out_delta("hola "), StreamFailure{StreamFailure::Kind::Provider, cut}, StreamDone{}},
       std::nullopt, "error 200 CODE - - unbooked", {false}},
      {"redaction across deltas",
       {delta(std::nullopt, "escribe a ana@"), delta(std::nullopt, "correo.es"), reported},
       true, 100, false,
       {out_delta("escribe a "), out_delta("[REDACTED:email]"), usage, StreamDone{}},
       200, "success 200 - 1000 20 reported", {true}},
      {"dropped before its first run", {delta(std::nullopt, "hola ")}, false, 100, false, {},
       499, "error 200 STREAM_INTERRUPTED 1 0 estimated", {}},
      // "hola " and "abcdef" arrived (11 characters): 3 completion tokens, estimated.
      {"client gone before usage",
       {delta(std::nullopt, "hola "), delta(std::nullopt, "abcdef"), reported},
       true, 1, false, {out_delta("hola ")},
       499, "error 200 STREAM_INTERRUPTED 1 3 estimated", {}},
      {"completion failing at the end",
       {delta(std::nullopt, "hola "), reported},
       true, 100, true,
       {out_delta("hola "), usage,
        StreamFailure{StreamFailure::Kind::IdempotencyUnavailable}, StreamDone{}},
       499, "success 200 - 1000 20 reported", {true}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.input.body.stream = true;
    p.deps.stream_settlements = std::make_shared<StreamSettlements>();
    p.clients->chat->push_stream(c.items);
    auto store = p.store;
    // The store failure is armed only in fail_completion rows, and only once the usage event is
    // taken.
    RecordingSink sink(c.accept, [&](const ChatStreamOutput& item) {
      if (c.fail_completion && std::holds_alternative<ProviderUsage>(item)) {
        store->fail_next(IdempotencyStoreError::backend("down"));
      }
    });
    const bool streamed = ts::run_blocking([&]() -> Awaitable<bool> {
      auto r = co_await chat_completions(p.deps, p.input);
      if (!r || r->kind != ChatCompletionsOutcome::Kind::Streamed) co_return false;
      std::shared_ptr<ChatCompletionStream> stream = std::move(r->stream);
      // When poll is false, the stream is dropped before it ever runs.
      if (c.poll) co_await run_chat_completion_stream(stream, sink);
      stream.reset();
      const BookingsInFlight none;
      const bool idle = co_await wait_for_bookkeeping(*p.deps.stream_settlements, none,
                                                      std::chrono::seconds(5), {});
      co_return idle;
    }());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(describe(sink.sent), describe(c.sent));
    if (c.settled) {
      EXPECT_EQ(p.completed_with(), c.settled);
    } else {
      EXPECT_FALSE(p.store->entry(p.store_key()).has_value());  // released
    }
    std::vector<std::string> logs;
    // Booked logs are paired with their usage row's estimated flag. Rows written only to the
    // request log are shown as unbooked, and exactly one log is expected across both sources.
    for (const auto& [id, log] : p.accounting->booked_logs()) {
      std::optional<bool> estimated;
      for (const auto& u : p.accounting->booked_usage()) {
        if (u.request_id == id) estimated = u.cost_estimated;
      }
      logs.push_back(describe_log(log, estimated));
    }
    for (const auto& row : p.logs->rows()) {
      NewRequestLog log{.request_id = row.request_id, .organization_id = row.organization_id};
      log.status = row.status;
      log.http_status = row.http_status;
      log.error_code = row.error_code;
      log.tokens_input = row.tokens_input;
      log.tokens_output = row.tokens_output;
      logs.push_back(describe_log(log, std::nullopt));
    }
    EXPECT_EQ(logs, std::vector<std::string>{c.log});
    std::vector<bool> outcomes;
    for (const auto& r : p.breaker->reports()) outcomes.push_back(r.success);
    EXPECT_EQ(outcomes, c.breaker);
    // An abandoned report is expected exactly when no outcome was reported.
    EXPECT_EQ(p.breaker->abandoned().size(), c.breaker.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace chat_pipeline_test
}  // namespace kestro::app
