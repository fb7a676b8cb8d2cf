/*
 * Runs the chat back half against fakes: cap and rate checks, the provider call, cost booking,
 * request logs and the idempotency claim's completion or release. Pipeline builds one organization
 * with a priced model, an active provider, a credential and a cap. Its run method begins the
 * idempotency claim before calling run_chat_back_half, so every test sees the claim either
 * completed with a status or gone. Non-streaming tests check the returned outcome and what the
 * fakes recorded. The stream test drives run_chat_completion_stream through a recording sink and
 * waits for settlement, then checks the store, logs, bookings and circuit breaker reports.
 */
#include "application/usecases/chat/chat_back_half.hpp"
#include "application/usecases/chat/chat_stream.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/conversation_message_repo.hpp"
#include "application/ports/conversation_repo.hpp"
#include "infra/cache/in_process_cap_ledger.hpp"
#include "support/fakes/fake_budget_repo.hpp"
#include "support/fakes/fake_circuit_breaker.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/fakes/fake_financial_accounting_repo.hpp"
#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/fakes/fake_idempotency_store.hpp"
#include "support/fakes/fake_model_preferences_repo.hpp"
#include "support/fakes/fake_model_repo.hpp"
#include "support/fakes/fake_provider_client_factory.hpp"
#include "support/fakes/fake_provider_credential_repo.hpp"
#include "support/fakes/fake_provider_repo.hpp"
#include "support/fakes/fake_rate_limiter.hpp"
#include "support/fakes/fake_request_log_repo.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/fakes/fake_security_event_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_back_half_test {
namespace {

namespace ts = testing_support;
using Kind = ChatStageError::Kind;

// A fixed instant for the fake clock so that any period or timing computation is repeatable.
const domain::Timestamp kNow{std::chrono::sys_days(std::chrono::year{2026} / 5 / 2)};

// One organization with a priced cloud model behind an active provider and credential, an
// active cap, and a request that holds its idempotency claim.
struct Pipeline {
  // Members initialize in declaration order, so org and owner exist before ctx's initializer
  // passes them to make_context.
  domain::OrgId org = domain::OrgId::new_id();
  std::shared_ptr<ts::FakeModelPreferencesRepo> preferences =
      std::make_shared<ts::FakeModelPreferencesRepo>();
  std::shared_ptr<ts::FakeModelRepo> models = std::make_shared<ts::FakeModelRepo>();
  std::shared_ptr<ts::FakeProviderRepo> providers = std::make_shared<ts::FakeProviderRepo>();
  std::shared_ptr<ts::FakeProviderCredentialRepo> credentials =
      std::make_shared<ts::FakeProviderCredentialRepo>();
  std::shared_ptr<ts::FakeCircuitBreaker> breaker = std::make_shared<ts::FakeCircuitBreaker>();
  std::shared_ptr<ts::FakeSecretProvider> secrets = std::make_shared<ts::FakeSecretProvider>();
  std::shared_ptr<ts::FakeProviderClientFactory> clients =
      std::make_shared<ts::FakeProviderClientFactory>();
  std::shared_ptr<ts::FakeFinancialCapRepo> caps = std::make_shared<ts::FakeFinancialCapRepo>();
  std::shared_ptr<ts::FakeFinancialAccountingRepo> accounting =
      std::make_shared<ts::FakeFinancialAccountingRepo>();
  // Usage rows read by the money check, apart from the bookings so a booking can fail alone.
  std::shared_ptr<ts::FakeFinancialAccountingRepo> usage_reads =
      std::make_shared<ts::FakeFinancialAccountingRepo>();
  std::shared_ptr<ts::FakeBudgetRepo> budgets = std::make_shared<ts::FakeBudgetRepo>();
  // The real in-process ledger, not a fake, so cap bookkeeping runs as in production.
  std::shared_ptr<infra::InProcessCapLedger> ledger = std::make_shared<infra::InProcessCapLedger>();
  std::shared_ptr<ts::FakeRateLimiter> limiter = std::make_shared<ts::FakeRateLimiter>();
  std::shared_ptr<ts::FakeRequestLogRepo> logs = std::make_shared<ts::FakeRequestLogRepo>();
  std::shared_ptr<ts::FakeIdempotencyStore> store = std::make_shared<ts::FakeIdempotencyStore>();
  std::shared_ptr<ts::FakeSecurityEventRepo> events = std::make_shared<ts::FakeSecurityEventRepo>();
  std::shared_ptr<ts::FakeClock> clock = std::make_shared<ts::FakeClock>(kNow);
  domain::UserId owner = domain::UserId::new_id();
  // Filled in the constructor body, after every port above exists.
  ChatCompletionsDeps deps;
  ChatRequestContext ctx = make_context(org, owner);

  // The caller is an API key owned by owner in org, and the null slot leaves that caller field
  // unset. Both headers are absent because the constructor writes the admission results straight
  // into ctx.admission.
  static ChatRequestContext make_context(const domain::OrgId& org, const domain::UserId& owner) {
    auto key = std::make_shared<domain::ApiKey>(domain::ApiKey{
        .id = domain::ApiKeyId::new_id(), .organization_id = org, .owner_user_id = owner});
    return ChatRequestContext{.request_id = "req-corr-1",
                              .caller = ChatCaller{key->id, org, owner, nullptr, key},
                              .idempotency_key_header = std::nullopt,
                              .end_user_id_header = std::nullopt,
                              .body = ChatRequestBody{}};
  }

  Pipeline() {
    domain::Provider p{.id = domain::ProviderId::new_id(), .organization_id = org};
    p.name = "p";
    providers->add(p);
    domain::ProviderCredential c{
        .id = domain::CredentialId::new_id(), .organization_id = org, .provider_id = p.id};
    c.crypto_purpose = "byok_credentials";
    // The credential holds a real envelope sealed by the fake secret provider under the BYOK
    // purpose, matching crypto_purpose, so the back half can open it.
    c.secret_envelope = *secrets->seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of("k"));
    credentials->add(std::move(c));
    domain::Model m{.id = domain::ModelId::new_id(), .organization_id = org, .provider_id = p.id};
    m.external_name = "m";
    m.max_output_tokens = 10;
    // Prices are per million tokens. For example, 1000 prompt and 20 completion tokens cost 1000*3
    // + 20*15 = 3000 + 300 micro-dollars, the figure the served-answer test checks.
    m.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    models->add(std::move(m));
    // A monthly cap of 1,000,000 micros, one US dollar. The refusal test swaps in an empty cap
    // repository to show a request needs one.
    caps->add(domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                   .organization_id = org,
                                   .usd_limit = domain::UsdAmount::from_micros(1'000'000),
                                   .period = domain::BudgetPeriod::Month,
                                   .created_by = owner,
                                   .updated_by = owner});

    deps.security_events = events;
    deps.idempotency = store;
    deps.clock = clock;
    // Ports are positional. usage_reads fills both usage-reading slots, kept apart from accounting
    // so a booking failure leaves the money check's reads working. The lambda maps every stage
    // error to CODE, the error_code the log assertions expect. Null entries leave the remaining
    // ports unset.
    deps.back = ChatBackHalfPorts{preferences,
                                  models,
                                  providers,
                                  credentials,
                                  breaker,
                                  secrets,
                                  clients,
                                  caps,
                                  usage_reads,
                                  budgets,
                                  usage_reads,
                                  ledger,
                                  limiter,
                                  accounting,
                                  logs,
                                  nullptr,
                                  [](const ChatStageError&) { return std::string_view("CODE"); },
                                  nullptr,
                                  nullptr,
                                  nullptr};

    // The admission fields are set directly, as if the request had already been accepted.
    // store_key names the idempotency entry that run claims.
    ctx.body.messages.push_back(ChatMessageInput{domain::MessageRole::User, std::string("hola")});
    ctx.admission.idempotency_key = "k";
    ctx.admission.request_hash = "h";
    ctx.admission.requested_mode = domain::RoutingMode::Cloud;
    ctx.store_key = "store-key";
  }

  // Queues one non-streaming reply with a stop finish and reported, not estimated, usage whose
  // total is prompt plus completion.
  void answer_with(std::string content, std::uint32_t prompt, std::uint32_t completion) {
    ProviderChatResponse r;
    r.model = "m";
    r.choices.push_back(
        ProviderChoice{0, domain::MessageRole::Assistant, std::move(content), FinishReason::Stop});
    r.usage = ProviderUsage{prompt, completion, prompt + completion, false};
    clients->chat->push_response(std::move(r));
  }

  // The claim must already be begun in the store before ChatClaim wraps it. After the back half
  // runs, the entry is either completed with an HTTP status or gone.
  ChatCompletionsResult run() {
    EXPECT_TRUE(ts::run_blocking(store->begin(ctx.store_key, "h", 120)).has_value());
    ChatClaim claim(store, ctx.store_key, "h", ChatClaimTiming{});
    return ts::run_blocking(run_chat_back_half(deps, ctx, std::move(claim)));
  }
  // nullopt covers both a released claim and one still pending.
  std::optional<std::uint16_t> completed_with() const {
    auto e = store->entry(ctx.store_key);
    if (!e || !e->completed) return std::nullopt;
    return e->completion.http_status;
  }
};

TEST(ChatBackHalf, ServedAnswerIsBookedAndCompleted) {
  Pipeline p;
  p.answer_with("hola", 1000, 20);
  auto r = p.run();
  // On failure the stage kind is printed as a number to help diagnosis.
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().stage.kind);
  EXPECT_EQ(r->kind, ChatCompletionsOutcome::Kind::Answered);
  ASSERT_TRUE(r->response.has_value());
  EXPECT_EQ(r->response->choices.at(0).content, "hola");
  EXPECT_EQ(p.completed_with(), 200);
  const auto usage = p.accounting->booked_usage();
  ASSERT_EQ(usage.size(), 1u);
  // 3000 micros for 1000 prompt tokens at 3 per million, and 300 for 20 completion tokens at 15
  // per million.
  EXPECT_EQ(usage[0].cost_usd.micros(), 3000u + 300u);
  EXPECT_EQ(p.accounting->accounted().size(), 1u);
  // A served answer reports exactly one success to the circuit breaker.
  ASSERT_EQ(p.breaker->reports().size(), 1u);
  EXPECT_TRUE(p.breaker->reports()[0].success);
}

// Once the provider has answered, each failure here completes the claim with a status rather than
// releasing it.
TEST(ChatBackHalf, EndsAfterTheProviderAnswered) {
  struct Case {
    std::string name;
    std::optional<RepositoryError> booking_failure;  // every attempt fails with it
    std::optional<double> max_cost_usd;
    std::string content;
    Kind expected;
    std::uint16_t completed;
    std::size_t booked;
  };
  // With 100 prompt and 10 completion tokens the cost is 300 + 150 = 450 micros, above a 0.0
  // ceiling, so that case gets 403 after its usage is booked. A blocked output is charged too. A
  // failed booking leaves nothing booked and completes with 500.
  const std::vector<Case> cases = {
      {"BookingFails", RepositoryError::backend("db error sqlstate=23503"), std::nullopt, "hola",
       Kind::UsageAccountingFailed, 500, 0},
      {"BookingKeepsFailingOnConnection", RepositoryError::backend("io error"), std::nullopt,
       "hola", Kind::UsageAccountingFailed, 500, 0},
      {"CostAboveCeiling", std::nullopt, 0.0, "hola", Kind::MaxCostExceeded, 403, 1},
      {"OutputBlockedIsStillCharged", std::nullopt, std::nullopt, "write to ana@example.com",
       Kind::OutputBlocked, 422, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    p.answer_with(c.content, 100, 10);
    p.ctx.admission.max_cost_usd = c.max_cost_usd;
    // PII output blocking is on for every case; only the answer that contains an email address
    // trips it.
    p.ctx.guard_modes.pii_output_mode = domain::SecurityPolicyMode::Block;
    // fail_all makes every booking attempt fail, so no retry can rescue it.
    if (c.booking_failure) p.accounting->fail_all(*c.booking_failure);
    auto r = p.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, c.expected);
    EXPECT_EQ(p.completed_with(), c.completed);
    EXPECT_EQ(p.accounting->booked_usage().size(), c.booked);
  }
}

TEST(ChatBackHalf, TransientBookingFailureIsRepeatedUnderOneLogId) {
  Pipeline p;
  p.answer_with("hola", 100, 10);
  // Only the first booking attempt fails. The retry succeeds, and a single booked log shows it
  // reused the same log id rather than adding a row.
  p.accounting->fail_next(RepositoryError::backend("db error sqlstate=40001"));
  auto r = p.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.accounting->booked_logs().size(), 1u);
  EXPECT_EQ(p.completed_with(), 200);
}

// A conversation store that is down: every call fails as a broken database does.
class DownConversations final : public ConversationRepo, public ConversationMessageRepo {
 public:
  // Every method returns this same error, so a test can compare the stage reason with its display
  // text.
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

TEST(ChatBackHalf, AConversationLookupFailureIs503AndReleasesTheClaim) {
  Pipeline p;
  auto down = std::make_shared<DownConversations>();
  p.deps.back.conversations = down;
  p.deps.back.conversation_messages = down;
  // A well-formed fresh id forces a real lookup, which fails before the provider call, any log row
  // or any booking.
  p.ctx.body.conversation_id = domain::ConversationId::new_id().str();
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage.kind, Kind::ConversationLookupFailed);
  EXPECT_EQ(r.error().stage.reason, DownConversations::down().display());
  EXPECT_FALSE(p.store->entry(p.ctx.store_key).has_value());  // released
  EXPECT_TRUE(p.clients->chat->calls().empty());
  EXPECT_TRUE(p.logs->rows().empty());
}

TEST(ChatBackHalf, ProviderFailureReleasesAndLogs502) {
  Pipeline p;
  // A retryable timeout: the claim is released, one 502 request log row is written, and the
  // breaker gets a failed, retryable report. Nothing is booked.
  p.clients->chat->fail_next(ProviderError{"timeout", true, ProviderErrorKind::Timeout});
  auto r = p.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage.kind, Kind::ProviderFailed);
  EXPECT_FALSE(p.store->entry(p.ctx.store_key).has_value());
  const auto rows = p.logs->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].http_status, 502);
  EXPECT_EQ(rows[0].error_code, "CODE");
  ASSERT_EQ(p.breaker->reports().size(), 1u);
  EXPECT_FALSE(p.breaker->reports()[0].success);
  EXPECT_TRUE(p.breaker->reports()[0].retryable);
  EXPECT_TRUE(p.accounting->booked_usage().empty());
}

// Each arrangement fails a check before the provider is called, so the claim is released and there
// is neither a log row nor a provider call.
TEST(ChatBackHalf, RefusalsBeforeTheCallReleaseTheClaim) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas capture anything.
    void (*arrange)(Pipeline&);
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"NoCap",
       [](Pipeline& p) {
         // Both the Pipeline field and the port are replaced, since deps.back holds its own
         // shared_ptr copy.
         p.caps = std::make_shared<ts::FakeFinancialCapRepo>();
         p.deps.back.caps = p.caps;
       },
       Kind::FinancialCapRequired},
      {"RateLimited",
       [](Pipeline& p) {
         // Queues a Limited decision for the next rate check.
         p.limiter->push_decision({RateLimitDecision::Outcome::Limited, 0, 7, 7});
       },
       Kind::RateLimited},
      {"RateLimiterDown", [](Pipeline& p) { p.limiter->fail_next(RateLimiterError{"redis: io"}); },
       Kind::RateLimitBackend},
      {"Conversation", [](Pipeline& p) { p.ctx.body.conversation_id = "conv_x"; },
       Kind::ConversationNotFound},
      {"KnowledgeSpace", [](Pipeline& p) { p.ctx.admission.knowledge_space_id = "ks_x"; },
       Kind::RetrievalUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    c.arrange(p);
    auto r = p.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, c.expected);
    EXPECT_FALSE(p.store->entry(p.ctx.store_key).has_value());
    EXPECT_TRUE(p.logs->rows().empty());
    EXPECT_TRUE(p.clients->chat->calls().empty());
  }
}


// A streamed request: the events its stream sends and how it settles, whatever ends it.
class RecordingSink final : public ChatStreamSink {
 public:
  // Takes `accept` events, then acts as a client that left; `on_send` sees each one taken.
  explicit RecordingSink(std::size_t accept, std::function<void(const ChatStreamOutput&)> on_send)
      : accept_(accept), on_send_(std::move(on_send)) {}

  // Returns false once accept_ events are held, which the stream treats as a client that left. The
  // hook runs before the event is stored, so it can act at the moment an item goes out.
  Awaitable<bool> send(ChatStreamOutput item) override {
    if (sent.size() >= accept_) co_return false;
    if (on_send_) on_send_(item);
    sent.push_back(std::move(item));
    co_return true;
  }

  // Accepted events, in the order they were sent.
  std::vector<ChatStreamOutput> sent;

 private:
  std::size_t accept_;
  std::function<void(const ChatStreamOutput&)> on_send_;
};

using Item = ProviderChatStream::NextResult;

// The provider items are fed to the fake stream in order, and sent is compared with what the sink
// received after both are rendered by describe.
struct StreamCase {
  std::string name;
  std::vector<Item> items;
  bool poll = true;  // false: the stream is dropped before it ever runs
  std::size_t accept = 100;
  bool fail_completion = false;  // the store fails once the usage event went out
  std::vector<ChatStreamOutput> sent;
  std::optional<std::uint16_t> settled;  // the record's final status; nullopt: released
  std::string log;  // "<status> <http status> <code> <tokens in> <tokens out> <estimated>"
  std::vector<bool> breaker;  // outcomes reported (true: success); none: abandoned
};

// Renders each stream output variant as a short string so expected and actual sequences can be
// compared and printed. A missing count shows as -, an unset finish reason as -1, and anything
// unmatched is StreamDone.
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

// Produces the format of StreamCase::log. estimated comes from the usage booking with the same
// request id, and nullopt marks a log that had no booking.
std::string describe_log(const NewRequestLog& log, std::optional<bool> estimated) {
  auto count = [](const std::optional<std::uint32_t>& n) {
    return n ? std::to_string(*n) : std::string("-");
  };
  return std::string(log.status == domain::RequestLogStatus::Success ? "success" : "error") +
         " " + std::to_string(log.http_status) + " " + log.error_code.value_or("-") + " " +
         count(log.tokens_input) + " " + count(log.tokens_output) + " " +
         (estimated ? (*estimated ? "estimated" : "reported") : "unbooked");
}

TEST(ChatStream, EveryEndSendsItsEventsAndSettlesOnce) {
  // One retryable interruption, used by every failing case.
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
  // The leading role-only delta with empty text is never forwarded. After usage went out, a
  // provider failure still books and settles 502, while the log keeps the 200 already sent. Before
  // usage, the second delta never reaches the client and the claim is released with an unbooked
  // log. An email split over two deltas is redacted as a whole. An unpolled stream, or a client
  // leaving early, settles 499 with estimated tokens and an abandoned breaker slot.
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
    p.ctx.admission.stream = true;
    // Settlements are tracked so the test can wait until each stream has fully settled.
    p.deps.stream_settlements = std::make_shared<StreamSettlements>();
    p.clients->chat->push_stream(c.items);
    // The claim is begun by hand because run() is not used for streams.
    ASSERT_TRUE(ts::run_blocking(p.store->begin(p.ctx.store_key, "h", 120)).has_value());
    // A pointer copy for the sink hook, which fails the store's next call right after the usage
    // event goes out.
    auto store = p.store;
    RecordingSink sink(c.accept, [&](const ChatStreamOutput& item) {
      if (c.fail_completion && std::holds_alternative<ProviderUsage>(item)) {
        store->fail_next(IdempotencyStoreError::backend("down"));
      }
    });
    // The back half, the stream and the settlement wait run inside one coroutine under a single
    // blocking run.
    const bool streamed = ts::run_blocking([&]() -> Awaitable<bool> {
      ChatClaim claim(p.store, p.ctx.store_key, "h", ChatClaimTiming{});
      auto r = co_await run_chat_back_half(p.deps, p.ctx, std::move(claim));
      if (!r || r->kind != ChatCompletionsOutcome::Kind::Streamed) co_return false;
      // Holding the only reference in a local lets reset() drop the stream. For an unpolled case,
      // that drop is what ends it and leads to the 499 settlement.
      std::shared_ptr<ChatCompletionStream> stream = std::move(r->stream);
      if (c.poll) co_await run_chat_completion_stream(stream, sink);
      stream.reset();
      // wait_idle gives false if settling does not finish within five seconds, and the ASSERT
      // below then fails.
      const bool idle = co_await p.deps.stream_settlements->wait_idle(std::chrono::seconds(5));
      co_return idle;
    }());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(describe(sink.sent), describe(c.sent));
    if (c.settled) {
      EXPECT_EQ(p.completed_with(), c.settled);
    } else {
      EXPECT_FALSE(p.store->entry(p.ctx.store_key).has_value());  // released
    }
    std::vector<std::string> logs;
    // Booked logs and unbooked request log rows are gathered together. Each case expects exactly
    // one log in total, whichever path wrote it.
    for (const auto& [id, log] : p.accounting->booked_logs()) {
      std::optional<bool> estimated;
      // A booked log counts as estimated or reported according to the usage row that shares its
      // request id.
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
    // When no outcome was reported, the breaker slot must have been abandoned exactly once; when
    // an outcome was reported, it must not be abandoned.
    EXPECT_EQ(p.breaker->abandoned().size(), c.breaker.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace chat_back_half_test
}  // namespace kestro::app
