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
#include "application/usecases/chat/chat_completions.hpp"
#include "application/usecases/chat/chat_screening.hpp"
#include "support/chat_pipeline_fakes.hpp"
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

// The pipeline's fakes with the organization's rows in the batch, while every live repository
// read fails.
struct Fixture : ts::ChatPipelineFakes {
  std::shared_ptr<FakeChatReadBatch> batch = std::make_shared<FakeChatReadBatch>();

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
    deps.reads = batch;
    answer_with("hola", 10, 2);
  }

  CapWindowKey cap_window() const {
    const auto start = batch->rows.cap->period.window(kNow).start;
    return CapWindowKey{batch->rows.cap->id.str(),
                        std::chrono::duration_cast<std::chrono::seconds>(
                            start.time_since_epoch()).count()};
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
  auto reads = ts::run_blocking(read_chat_rows(f.deps, f.org));
  ASSERT_TRUE(reads);
  const GuardrailModes modes = ts::run_blocking(resolve_guard_modes(reads->policies(), f.org));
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
      {"NoBatchWired", [](Fixture& f) { f.deps.reads = nullptr; }},
      {"BatchFailed", [](Fixture& f) { f.batch->failure = RepositoryError::backend("down"); }},
      {"ListsCut", [](Fixture& f) { f.batch->rows.truncated = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    EXPECT_EQ(ts::run_blocking(read_chat_rows(f.deps, f.org)), nullptr);
    auto r = f.run();
    // The live repositories were asked, and their failure is routing's.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage.kind, Kind::RoutingBackend);
  }
}

TEST(ChatReads, ReadsOutsideTheSnapshotGoToTheRepositories) {
  Fixture f;
  auto reads = ts::run_blocking(read_chat_rows(f.deps, f.org));
  ASSERT_TRUE(reads);
  ChatReadSnapshot& s = *reads;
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
