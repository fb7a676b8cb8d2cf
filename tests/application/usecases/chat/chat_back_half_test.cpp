#include "application/usecases/chat/chat_back_half.hpp"

#include <gtest/gtest.h>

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
namespace {

namespace ts = testing_support;
using Kind = ChatStageError::Kind;

const domain::Timestamp kNow{std::chrono::sys_days(std::chrono::year{2026} / 5 / 2)};

// One organization with a priced cloud model behind an active provider and credential, an
// active cap, and a request that holds its idempotency claim.
struct Pipeline {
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
  std::shared_ptr<infra::InProcessCapLedger> ledger = std::make_shared<infra::InProcessCapLedger>();
  std::shared_ptr<ts::FakeRateLimiter> limiter = std::make_shared<ts::FakeRateLimiter>();
  std::shared_ptr<ts::FakeRequestLogRepo> logs = std::make_shared<ts::FakeRequestLogRepo>();
  std::shared_ptr<ts::FakeIdempotencyStore> store = std::make_shared<ts::FakeIdempotencyStore>();
  std::shared_ptr<ts::FakeSecurityEventRepo> events = std::make_shared<ts::FakeSecurityEventRepo>();
  std::shared_ptr<ts::FakeClock> clock = std::make_shared<ts::FakeClock>(kNow);
  domain::UserId owner = domain::UserId::new_id();
  ChatCompletionsDeps deps;
  ChatRequestContext ctx = make_context(org, owner);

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
    c.secret_envelope = *secrets->seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of("k"));
    credentials->add(std::move(c));
    domain::Model m{.id = domain::ModelId::new_id(), .organization_id = org, .provider_id = p.id};
    m.external_name = "m";
    m.max_output_tokens = 10;
    m.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    models->add(std::move(m));
    caps->add(domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                   .organization_id = org,
                                   .usd_limit = domain::UsdAmount::from_micros(1'000'000),
                                   .period = domain::BudgetPeriod::Month,
                                   .created_by = owner,
                                   .updated_by = owner});

    deps.security_events = events;
    deps.idempotency = store;
    deps.clock = clock;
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

    ctx.body.messages.push_back(ChatMessageInput{domain::MessageRole::User, std::string("hola")});
    ctx.admission.idempotency_key = "k";
    ctx.admission.request_hash = "h";
    ctx.admission.requested_mode = domain::RoutingMode::Cloud;
    ctx.store_key = "store-key";
  }

  void answer_with(std::string content, std::uint32_t prompt, std::uint32_t completion) {
    ProviderChatResponse r;
    r.model = "m";
    r.choices.push_back(
        ProviderChoice{0, domain::MessageRole::Assistant, std::move(content), FinishReason::Stop});
    r.usage = ProviderUsage{prompt, completion, prompt + completion, false};
    clients->chat->push_response(std::move(r));
  }

  ChatCompletionsResult run() {
    EXPECT_TRUE(ts::run_blocking(store->begin(ctx.store_key, "h", 120)).has_value());
    ChatClaim claim(store, ctx.store_key, "h", ChatClaimTiming{});
    return ts::run_blocking(run_chat_back_half(deps, ctx, std::move(claim)));
  }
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
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().stage.kind);
  EXPECT_EQ(r->kind, ChatCompletionsOutcome::Kind::Answered);
  ASSERT_TRUE(r->response.has_value());
  EXPECT_EQ(r->response->choices.at(0).content, "hola");
  EXPECT_EQ(p.completed_with(), 200);
  const auto usage = p.accounting->booked_usage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].cost_usd.micros(), 3000u + 300u);
  EXPECT_EQ(p.accounting->accounted().size(), 1u);
  ASSERT_EQ(p.breaker->reports().size(), 1u);
  EXPECT_TRUE(p.breaker->reports()[0].success);
}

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
    p.ctx.guard_modes.pii_output_mode = domain::SecurityPolicyMode::Block;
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
  p.accounting->fail_next(RepositoryError::backend("db error sqlstate=40001"));
  auto r = p.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.accounting->booked_logs().size(), 1u);
  EXPECT_EQ(p.completed_with(), 200);
}

// A conversation store that is down: every call fails as a broken database does.
class DownConversations final : public ConversationRepo, public ConversationMessageRepo {
 public:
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

TEST(ChatBackHalf, RefusalsBeforeTheCallReleaseTheClaim) {
  struct Case {
    std::string name;
    void (*arrange)(Pipeline&);
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"NoCap",
       [](Pipeline& p) {
         p.caps = std::make_shared<ts::FakeFinancialCapRepo>();
         p.deps.back.caps = p.caps;
       },
       Kind::FinancialCapRequired},
      {"RateLimited",
       [](Pipeline& p) {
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

}  // namespace
}  // namespace kestro::app
