// The chat pipeline's reads in one round trip give exactly what the repositories give one by one,
// for the organization asked and nothing of another, and only the windows asked.

#include "infra/repos/pg_chat_read_batch.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_model_preferences_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_security_policy_repo.hpp"
#include "infra/repos/shared_chat_read_batch.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_chat_read_batch_pgtest {
namespace {

namespace asio = boost::asio;
using domain::Timestamp;
using domain::UsdAmount;
using identity_testing::error_of;
using money_testing::budget_of;
using money_testing::seed_model;
using money_testing::seed_request_log;
using money_testing::seed_tenant;
using money_testing::Tenant;
using testing_support::run_blocking;

// Sorted so the comparison ignores whether the batch and the repository return rows in the same
// order.
template <typename T>
std::vector<std::string> ids_of(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id.str());
  std::ranges::sort(out);
  return out;
}

// Runs a statement with one text parameter; a failure is recorded with EXPECT rather than ending
// the coroutine, so seeding continues.
asio::awaitable<void> exec(pg::Pool& pool, std::string sql, std::string id) {
  const pg::Statement statement{.sql = sql};
  auto done = co_await pool.execute(statement, id);
  EXPECT_TRUE(done.has_value()) << done.error().describe();
}

// Ids the checks need: the tenant's rows, plus the cap and the two budgets, which are known only
// after their inserts.
struct Seeded {
  Tenant t;
  domain::FinancialCapId cap;
  domain::BudgetId active_budget;
  domain::BudgetId inactive_budget;
};

// An organization with every kind of row the batch reads, plus rows it must leave out: an
// inactive and a deleted model, a deleted provider, an inactive budget, last month's usage.
asio::awaitable<Seeded> seed_everything(pg::Pool& pool, Timestamp now) {
  const Tenant tenant = co_await seed_tenant(pool);
  // Random ids until the inserts succeed; if seeding fails they stay random and the later equality
  // checks fail instead of matching by chance.
  Seeded s{tenant, domain::FinancialCapId::new_id(), domain::BudgetId::new_id(),
           domain::BudgetId::new_id()};
  const Tenant& t = s.t;
  PgSecurityPolicyRepo policies(pool);
  auto policy = co_await policies.get_or_create(t.org);
  EXPECT_TRUE(policy.has_value());
  PgModelPreferencesRepo preferences(pool);
  const app::NewModelPreferences prefs{.default_mode = domain::RoutingMode::Cloud,
                                       .default_tier = domain::ModelTier(domain::ModelTier::Deep),
                                       .ranking = {t.model}};
  auto stored = co_await preferences.upsert(t.org, prefs);
  EXPECT_TRUE(stored.has_value());
  // Together with the tenant's own model this gives two active models, the count the read test
  // expects; the next two are made inactive and deleted.
  auto second = co_await seed_model(pool, t.org, t.provider);
  auto inactive = co_await seed_model(pool, t.org, t.provider);
  co_await exec(pool, "UPDATE kestro.models SET status = 'inactive' WHERE id = $1", inactive.str());
  auto deleted = co_await seed_model(pool, t.org, t.provider);
  co_await exec(pool, "UPDATE kestro.models SET deleted_at = now() WHERE id = $1", deleted.str());
  (void)second;
  PgProviderRepo providers(pool);
  const app::NewProvider gone_provider{.organization_id = t.org,
                                       .name = "gone-" + identity_testing::unique_suffix(),
                                       .base_url = "https://gone.example.test/v1"};
  auto gone = co_await providers.insert(gone_provider);
  EXPECT_TRUE(gone.has_value());
  if (gone) {
    auto removed = co_await providers.soft_delete(t.org, gone->id);
    EXPECT_TRUE(removed.has_value());
  }
  PgProviderCredentialRepo credentials(pool);
  // Two credentials, so the list comparison covers more than a single row.
  for (const char* label : {"first", "second"}) {
    const app::NewProviderCredential credential{.organization_id = t.org,
                                                .provider_id = t.provider,
                                                .label = label,
                                                .secret_envelope = {1, 2, 3}};
    auto inserted = co_await credentials.insert(credential);
    EXPECT_TRUE(inserted.has_value());
  }

  PgFinancialCapRepo caps(pool);
  const app::NewFinancialCap new_cap{.organization_id = t.org,
                                     .usd_limit = UsdAmount::from_micros(10'000'000),
                                     .period = domain::BudgetPeriod::Month,
                                     .created_by = t.user};
  auto cap = co_await caps.insert(new_cap);
  PgBudgetRepo budgets(pool);
  const auto new_active = budget_of(t, "active");
  auto active = co_await budgets.insert(new_active);
  const auto new_inactive = budget_of(t, "inactive");
  auto idle = co_await budgets.insert(new_inactive);
  // Records the failure and returns the half-seeded organization rather than dereferencing an
  // empty result below.
  if (!cap || !active || !idle) {
    ADD_FAILURE() << "seeding the cap and budgets failed";
    co_return s;
  }
  s.cap = cap->id;
  s.active_budget = active->id;
  s.inactive_budget = idle->id;

  // This month's and last month's charges on the cap and both budgets.
  PgFinancialAccountingRepo accounting(pool);
  // The month window containing now, and the one containing the day before its start, which is
  // last month.
  const auto month = domain::BudgetPeriod(domain::BudgetPeriod::Month).window(now);
  const auto last_month = domain::BudgetPeriod(domain::BudgetPeriod::Month)
                              .window(month.start - std::chrono::hours(24));
  // One charge of 1.25 USD per window, each with its own request log, against the cap and both
  // budgets, so every one of them has usage in both months.
  for (const auto& w : {month, last_month}) {
    auto log = co_await seed_request_log(pool, t.org);
    const Timestamp start(w.start);
    const Timestamp end(w.end);
    const app::CostCharge charge{.organization_id = t.org,
                                 .request_id = log,
                                 .cap = app::CapCharge{cap->id, start, end},
                                 .budgets = {app::BudgetCharge{active->id, start, end},
                                             app::BudgetCharge{idle->id, start, end}},
                                 .cost_usd = UsdAmount::from_micros(1'250'000)};
    auto charged = co_await accounting.record_cost(charge);
    EXPECT_TRUE(charged.has_value()) << error_of(charged);
  }
  // The budget is deactivated after its charges, so usage rows exist for it that the batch must
  // leave out.
  co_await exec(pool, "UPDATE kestro.budgets SET is_active = FALSE WHERE id = $1",
                idle->id.str());
  co_return s;
}

asio::awaitable<void> reads_as_the_repositories_do() {
  auto pool = co_await identity_testing::make_pool();
  // Truncated to Timestamp's precision so windows computed here match those computed by the code
  // under test.
  const Timestamp now = std::chrono::time_point_cast<Timestamp::duration>(
      std::chrono::system_clock::now());
  const Seeded s = co_await seed_everything(pool, now);
  // A second organization seeded the same way: anything of it showing up in the first one's rows
  // is a leak.
  const Seeded other = co_await seed_everything(pool, now);
  const Tenant& t = s.t;
  const auto month = domain::BudgetPeriod(domain::BudgetPeriod::Month).window(now);
  const auto day = domain::BudgetPeriod(domain::BudgetPeriod::Day).window(now);

  PgChatReadBatch batch(pool);
  // Asks for usage windows starting at the day and month starts; the charges were recorded with
  // month windows.
  const app::ChatReadQuery query{t.org, {Timestamp(day.start), Timestamp(month.start)}};
  auto read = co_await batch.read(query);
  KESTRO_CO_ASSERT(read.has_value()) << error_of(read);
  const app::ChatReadRows& rows = *read;
  EXPECT_FALSE(rows.truncated);

  PgSecurityPolicyRepo policies(pool);
  auto policy = co_await policies.find(t.org);
  KESTRO_CO_ASSERT(policy.has_value());
  EXPECT_EQ(rows.policy, *policy);
  PgModelPreferencesRepo preferences(pool);
  auto prefs = co_await preferences.find(t.org);
  KESTRO_CO_ASSERT(prefs.has_value());
  EXPECT_EQ(rows.preferences, *prefs);

  PgModelRepo models(pool);
  app::ModelQuery active_models{.organization_id = t.org};
  active_models.status = domain::ModelStatus::Active;
  auto listed = co_await models.list(active_models);
  KESTRO_CO_ASSERT(listed.has_value());
  // The tenant's model and the second one; the inactive and deleted models are not listed.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(ids_of(rows.models), ids_of(*listed));
  for (const auto& m : rows.models) {
    const auto same = std::ranges::find(*listed, m.id, &domain::Model::id);
    KESTRO_CO_ASSERT(same != listed->end());
    EXPECT_EQ(m, *same);
  }
  PgProviderRepo providers(pool);
  auto provider_list = co_await providers.list(t.org, std::nullopt, 200);
  KESTRO_CO_ASSERT(provider_list.has_value());
  EXPECT_EQ(rows.providers, *provider_list);
  PgProviderCredentialRepo credentials(pool);
  auto credential_list = co_await credentials.list(t.org, std::nullopt, 200);
  KESTRO_CO_ASSERT(credential_list.has_value());
  EXPECT_EQ(credential_list->size(), 2u);
  EXPECT_EQ(rows.credentials, *credential_list);

  PgFinancialCapRepo caps(pool);
  auto cap = co_await caps.find_active(t.org);
  KESTRO_CO_ASSERT(cap.has_value());
  EXPECT_EQ(rows.cap, *cap);
  PgFinancialAccountingRepo accounting(pool);
  auto cap_usage = co_await accounting.find(s.cap, Timestamp(month.start));
  KESTRO_CO_ASSERT(cap_usage.has_value() && cap_usage->has_value());
  // Only the current month's usage row: last month's window start was not asked for.
  KESTRO_CO_ASSERT(rows.cap_usage.size() == 1u);  // not last month's
  EXPECT_EQ(rows.cap_usage[0], **cap_usage);

  PgBudgetRepo budgets(pool);
  auto active = co_await budgets.list_active(t.org);
  KESTRO_CO_ASSERT(active.has_value());
  EXPECT_EQ(rows.budgets, *active);
  KESTRO_CO_ASSERT(rows.budgets.size() == 1u);
  EXPECT_EQ(rows.budgets[0].id, s.active_budget);
  auto budget_usage = co_await budgets.find(s.active_budget, Timestamp(month.start));
  KESTRO_CO_ASSERT(budget_usage.has_value() && budget_usage->has_value());
  KESTRO_CO_ASSERT(rows.budget_usage.size() == 1u);  // not the inactive budget's, not last month's
  EXPECT_EQ(rows.budget_usage[0], **budget_usage);

  // Nothing of the other organization.
  for (const auto& m : rows.models) EXPECT_EQ(m.organization_id, t.org);
  for (const auto& p : rows.providers) EXPECT_EQ(p.organization_id, t.org);
  for (const auto& c : rows.credentials) EXPECT_EQ(c.organization_id, t.org);
  EXPECT_NE(rows.cap->id, other.cap);

  // Windows not asked for are not read.
  const app::ChatReadQuery no_windows{t.org, {Timestamp(day.start)}};
  auto without = co_await batch.read(no_windows);
  KESTRO_CO_ASSERT(without.has_value());
  EXPECT_TRUE(without->cap_usage.empty());
  EXPECT_TRUE(without->budget_usage.empty());
}

TEST(PgChatReadBatch, ReadsWhatTheRepositoriesReadForOneOrganization) {
  run_blocking(reads_as_the_repositories_do());
}

// An organization with no rows at all reads successfully: the optional rows are empty and every
// list is empty.
asio::awaitable<void> empty_organization() {
  auto pool = co_await identity_testing::make_pool();
  auto org = co_await identity_testing::seed_org(pool);
  PgChatReadBatch batch(pool);
  const app::ChatReadQuery query{org, {}};
  auto read = co_await batch.read(query);
  KESTRO_CO_ASSERT(read.has_value()) << error_of(read);
  EXPECT_FALSE(read->policy.has_value());
  EXPECT_FALSE(read->preferences.has_value());
  EXPECT_FALSE(read->cap.has_value());
  EXPECT_TRUE(read->models.empty() && read->providers.empty() && read->credentials.empty() &&
              read->budgets.empty());
}

TEST(PgChatReadBatch, OrganizationWithNothingReadsAsEmpty) { run_blocking(empty_organization()); }

// With no usable connection the batch returns an error rather than empty rows.
asio::awaitable<void> unreachable_database() {
  auto pool = co_await money_testing::closed_pool();
  PgChatReadBatch batch(pool);
  const app::ChatReadQuery query{domain::OrgId::new_id(), {}};
  auto read = co_await batch.read(query);
  EXPECT_FALSE(read.has_value());
}

TEST(PgChatReadBatch, ClosedPoolIsAnError) { run_blocking(unreachable_database()); }

// The real reads, the first one held after it has read its rows until the gate opens.
class HeldChatReads final : public app::ChatReadBatch {
 public:
  // Wraps the real batch; the counters and gate are public so the test can observe and release it.
  explicit HeldChatReads(pg::Pool pool) : inner_(std::move(pool)) {}
  // Counts every read and fetches the rows first, so they reflect the database at that moment;
  // only the first read then waits on the gate before returning them.
  app::Awaitable<ReadResult> read(app::ChatReadQuery query) override {
    ++reads;
    auto rows = co_await inner_.read(std::move(query));
    if (reads == 1) {
      held = true;
      boost::system::error_code ec;
      // redirect_error keeps the cancellation that opens the gate from being thrown out of the
      // coroutine.
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return rows;
  }
  int reads = 0;
  bool held = false;
  std::optional<asio::steady_timer> gate;

 private:
  PgChatReadBatch inner_;
};

// Spawned detached, so the result is written back through out, which the test polls.
asio::awaitable<void> read_into(app::ChatReadBatch& batch, app::ChatReadQuery query,
                                std::optional<app::ChatReadBatch::ReadResult>& out) {
  out = co_await batch.read(std::move(query));
}

// Yields to the other tasks of this single-threaded executor until `done` holds.
asio::awaitable<void> until(const std::function<bool()>& done) {
  // Each post lets the other tasks on the executor run once before done is checked again.
  auto executor = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(executor, asio::use_awaitable);
}

// A request arriving while the organization's read is in flight waits for the next read: a
// policy change made after the first read saw the rows, and before the request arrived, is seen.
asio::awaitable<void> shared_reads_are_never_older_than_the_request() {
  auto pool = co_await identity_testing::make_pool();
  auto t = co_await seed_tenant(pool);
  PgSecurityPolicyRepo policies(pool);
  auto created = co_await policies.get_or_create(t.org);
  KESTRO_CO_ASSERT(created.has_value()) << error_of(created);
  auto executor = co_await asio::this_coro::executor;
  auto held = std::make_shared<HeldChatReads>(pool);
  // The timer expires at the latest representable time, so only cancel() releases the held read.
  held->gate.emplace(executor, asio::steady_timer::time_point::max());
  SharedChatReadBatch shared(held);
  const app::ChatReadQuery query{t.org, {}};

  std::optional<app::ChatReadBatch::ReadResult> first;
  std::optional<app::ChatReadBatch::ReadResult> second;
  std::optional<app::ChatReadBatch::ReadResult> third;
  // The first request starts a read; the test waits until that read has fetched its rows and is
  // parked at the gate.
  asio::co_spawn(executor, read_into(shared, query, first), asio::detached);
  co_await until([&] { return held->held; });
  // Changes the policy after the first read saw it, so that read still carries Redact.
  co_await exec(pool, "UPDATE kestro.security_policies SET pii_mode = 'block' "
                      "WHERE organization_id = $1", t.org.str());
  // Both requests arrive while the first read is in flight.
  asio::co_spawn(executor, read_into(shared, query, second), asio::detached);
  asio::co_spawn(executor, read_into(shared, query, third), asio::detached);
  // Gives the spawned tasks ten turns; one read shows they neither started their own nor joined
  // the held one.
  for (int i = 0; i < 10; ++i) co_await asio::post(executor, asio::use_awaitable);
  EXPECT_EQ(held->reads, 1);  // the later two wait; they do not read on their own
  // Opening the gate lets the first read finish; the two waiting requests are then served by one
  // further read.
  held->gate->cancel();
  co_await until([&] { return first && second && third; });

  for (const auto* r : {&first, &second, &third}) {
    KESTRO_CO_ASSERT(r->has_value() && (*r)->has_value() && (**r)->policy.has_value());
  }
  EXPECT_EQ((*first)->policy->pii_mode, domain::SecurityPolicyMode::Redact);
  EXPECT_EQ((*second)->policy->pii_mode, domain::SecurityPolicyMode::Block);
  EXPECT_EQ((*third)->policy->pii_mode, domain::SecurityPolicyMode::Block);
  // The second read saw the Block update made before the later requests arrived.
  EXPECT_EQ(held->reads, 2);  // one for the first request, one shared by the two later ones
}

TEST(SharedChatReadBatch, ARequestArrivingDuringAReadIsServedByTheNextRead) {
  run_blocking(shared_reads_are_never_older_than_the_request());
}

}  // namespace
}  // namespace pg_chat_read_batch_pgtest
}  // namespace kestro::infra
