// The reading stage: with the rows read together, a plain completion reads nothing else before
// the provider call; without them (no batch, a failed or cut read) the stages read one by one;
// and a charge committed while the rows travel still counts against the cap.

#include "application/usecases/chat/chat_reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/chat_read_batch.hpp"
#include "application/usecases/chat/chat_back_half.hpp"
#include "application/usecases/chat/chat_completions.hpp"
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
#include "support/fakes/fake_security_policy_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace chat_reads_test {
namespace {

namespace ts = testing_support;
using Kind = ChatStageError::Kind;

const domain::Timestamp kNow{std::chrono::sys_days(std::chrono::year{2026} / 5 / 2)};
constexpr std::uint64_t kCapLimit = 1'000'000;

// Serves fixed rows, counting reads; `during` runs while the read is "on the wire".
class FakeChatReadBatch final : public ChatReadBatch {
 public:
  ChatReadRows rows;
  std::optional<RepositoryError> failure;
  std::function<void()> during;
  int reads = 0;

  Awaitable<ReadResult> read(ChatReadQuery query) override {
    ++reads;
    last_query = std::move(query);
    if (during) during();
    if (failure) co_return std::unexpected(*failure);
    co_return rows;
  }
  std::optional<ChatReadQuery> last_query;
};

// One organization with a priced cloud model behind an active provider and credential and an
// active cap; the rows live in the batch, while every live repository read fails.
struct Fixture {
  domain::OrgId org = domain::OrgId::new_id();
  domain::UserId owner = domain::UserId::new_id();
  std::shared_ptr<FakeChatReadBatch> batch = std::make_shared<FakeChatReadBatch>();
  std::shared_ptr<ts::FakeSecurityPolicyRepo> policies =
      std::make_shared<ts::FakeSecurityPolicyRepo>();
  std::shared_ptr<ts::FakeModelPreferencesRepo> preferences =
      std::make_shared<ts::FakeModelPreferencesRepo>();
  std::shared_ptr<ts::FakeModelRepo> models = std::make_shared<ts::FakeModelRepo>();
  std::shared_ptr<ts::FakeProviderRepo> providers = std::make_shared<ts::FakeProviderRepo>();
  std::shared_ptr<ts::FakeProviderCredentialRepo> credentials =
      std::make_shared<ts::FakeProviderCredentialRepo>();
  std::shared_ptr<ts::FakeFinancialCapRepo> caps = std::make_shared<ts::FakeFinancialCapRepo>();
  std::shared_ptr<ts::FakeFinancialAccountingRepo> usage_reads =
      std::make_shared<ts::FakeFinancialAccountingRepo>();
  std::shared_ptr<ts::FakeBudgetRepo> budgets = std::make_shared<ts::FakeBudgetRepo>();
  std::shared_ptr<ts::FakeFinancialAccountingRepo> accounting =
      std::make_shared<ts::FakeFinancialAccountingRepo>();
  std::shared_ptr<ts::FakeSecretProvider> secrets = std::make_shared<ts::FakeSecretProvider>();
  std::shared_ptr<ts::FakeProviderClientFactory> clients =
      std::make_shared<ts::FakeProviderClientFactory>();
  std::shared_ptr<infra::InProcessCapLedger> ledger = std::make_shared<infra::InProcessCapLedger>();
  std::shared_ptr<ts::FakeIdempotencyStore> store = std::make_shared<ts::FakeIdempotencyStore>();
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

  Fixture() {
    ChatReadRows& rows = batch->rows;
    domain::SecurityPolicy policy{.organization_id = org};
    policy.pii_mode = domain::SecurityPolicyMode::Block;  // not the default: proves where it came from
    rows.policy = policy;
    domain::Provider p{.id = domain::ProviderId::new_id(), .organization_id = org};
    p.name = "p";
    rows.providers.push_back(p);
    domain::ProviderCredential c{
        .id = domain::CredentialId::new_id(), .organization_id = org, .provider_id = p.id};
    c.crypto_purpose = "byok_credentials";
    c.secret_envelope = *secrets->seal(SecretPurpose::ByokCredentials, SecretBytes::copy_of("k"));
    rows.credentials.push_back(std::move(c));
    domain::Model m{.id = domain::ModelId::new_id(), .organization_id = org, .provider_id = p.id};
    m.external_name = "m";
    m.max_output_tokens = 10;
    m.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    rows.models.push_back(std::move(m));
    rows.cap = domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                                    .organization_id = org,
                                    .usd_limit = domain::UsdAmount::from_micros(kCapLimit),
                                    .period = domain::BudgetPeriod::Month,
                                    .created_by = owner,
                                    .updated_by = owner};

    const RepositoryError live = RepositoryError::backend("live read");
    policies->fail_all(live);
    preferences->fail_all(live);
    models->fail_all(live);
    providers->fail_all(live);
    credentials->fail_all(live);
    caps->fail_all(live);
    usage_reads->fail_all(live);
    budgets->fail_all(live);

    deps.security_policies = policies;
    deps.security_events = std::make_shared<ts::FakeSecurityEventRepo>();
    deps.idempotency = store;
    deps.clock = std::make_shared<ts::FakeClock>(kNow);
    deps.back = ChatBackHalfPorts{preferences,
                                  models,
                                  providers,
                                  credentials,
                                  std::make_shared<ts::FakeCircuitBreaker>(),
                                  secrets,
                                  clients,
                                  caps,
                                  usage_reads,
                                  budgets,
                                  usage_reads,
                                  ledger,
                                  std::make_shared<ts::FakeRateLimiter>(),
                                  accounting,
                                  std::make_shared<ts::FakeRequestLogRepo>(),
                                  nullptr,
                                  [](const ChatStageError&) { return std::string_view("CODE"); },
                                  nullptr,
                                  nullptr,
                                  batch};

    ctx.body.messages.push_back(ChatMessageInput{domain::MessageRole::User, std::string("hola")});
    ctx.admission.idempotency_key = "k";
    ctx.admission.request_hash = "h";
    ctx.admission.requested_mode = domain::RoutingMode::Cloud;
    ctx.store_key = "store-key";

    ProviderChatResponse r;
    r.model = "m";
    r.choices.push_back(
        ProviderChoice{0, domain::MessageRole::Assistant, "hola", FinishReason::Stop});
    r.usage = ProviderUsage{10, 2, 12, false};
    clients->chat->push_response(std::move(r));
  }

  CapWindowKey cap_window() const {
    const auto start = batch->rows.cap->period.window(kNow).start;
    return CapWindowKey{batch->rows.cap->id.str(),
                        std::chrono::duration_cast<std::chrono::seconds>(
                            start.time_since_epoch()).count()};
  }

  // Stage 3's read, then stages 6 to 17 as the pipeline runs them.
  ChatCompletionsResult run() {
    ctx.reads = ts::run_blocking(read_chat_rows(deps, org));
    EXPECT_TRUE(ts::run_blocking(store->begin(ctx.store_key, "h", 120)).has_value());
    ChatClaim claim(store, ctx.store_key, "h", ChatClaimTiming{});
    return ts::run_blocking(run_chat_back_half(deps, ctx, std::move(claim)));
  }
};

TEST(ChatReads, PlainCompletionReadsEverythingInOneTrip) {
  Fixture f;
  auto r = f.run();
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().stage.kind);
  EXPECT_EQ(r->kind, ChatCompletionsOutcome::Kind::Answered);
  EXPECT_EQ(f.batch->reads, 1);
  EXPECT_EQ(f.accounting->booked_usage().size(), 1u);
  // The policy too comes from the batch.
  ASSERT_TRUE(f.ctx.reads);
  const GuardrailModes modes = ts::run_blocking(resolve_guard_modes(f.ctx.reads->policies(), f.org));
  EXPECT_EQ(modes.pii_input_mode, domain::SecurityPolicyMode::Block);
  // Usage rows are asked for every kind of window at the time of the read, the month included.
  ASSERT_TRUE(f.batch->last_query);
  const domain::Timestamp month(domain::BudgetPeriod(domain::BudgetPeriod::Month).window(kNow).start);
  EXPECT_NE(std::ranges::find(f.batch->last_query->window_starts, month),
            f.batch->last_query->window_starts.end());
}

TEST(ChatReads, WithoutUsableRowsTheStagesReadOneByOne) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
  };
  const std::vector<Case> cases = {
      {"NoBatchWired", [](Fixture& f) { f.deps.back.reads = nullptr; }},
      {"BatchFailed", [](Fixture& f) { f.batch->failure = RepositoryError::backend("down"); }},
      {"ListsCut", [](Fixture& f) { f.batch->rows.truncated = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    auto r = f.run();
    EXPECT_EQ(f.ctx.reads, nullptr);
    // The live repositories were asked, and their failure is routing's.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, Kind::RoutingBackend);
  }
}

TEST(ChatReads, ReadsOutsideTheSnapshotGoToTheRepositories) {
  Fixture f;
  f.ctx.reads = ts::run_blocking(read_chat_rows(f.deps, f.org));
  ASSERT_TRUE(f.ctx.reads);
  ChatReadSnapshot& s = *f.ctx.reads;
  const domain::OrgId other = domain::OrgId::new_id();
  EXPECT_FALSE(ts::run_blocking(s.models().list(ModelQuery{.organization_id = other})));
  EXPECT_FALSE(ts::run_blocking(s.caps().find_active(other)));
  // A window the read did not cover (the clock moved past a boundary).
  const domain::Timestamp later(kNow + std::chrono::days(400));
  EXPECT_FALSE(ts::run_blocking(s.cap_usage().find(f.batch->rows.cap->id, later)));
  // One the read covered, with no row: no usage yet.
  const domain::Timestamp month(domain::BudgetPeriod(domain::BudgetPeriod::Month).window(kNow).start);
  auto none = ts::run_blocking(s.cap_usage().find(f.batch->rows.cap->id, month));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Another request of the same cap window commits its charge while this request's rows are on
// their way: the stale usage read must not let this one past the cap.
TEST(ChatReads, ChargeCommittedDuringTheReadCountsAgainstTheCap) {
  for (const bool commit_during_read : {false, true}) {
    SCOPED_TRACE(commit_during_read ? "committed during the read" : "nothing committed");
    Fixture f;
    CapTicket other = f.ledger->open(f.cap_window());
    ASSERT_TRUE(f.ledger->hold(other, kCapLimit, 0, 1));
    if (commit_during_read) {
      f.batch->during = [&] { f.ledger->commit(other, kCapLimit); };
    }
    auto r = f.run();
    if (commit_during_read) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().stage.kind, Kind::InstanceCapExceeded);
      EXPECT_TRUE(f.accounting->booked_usage().empty());
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

}  // namespace
}  // namespace chat_reads_test
}  // namespace kestro::app
