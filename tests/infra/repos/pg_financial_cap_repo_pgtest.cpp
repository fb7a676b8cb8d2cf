// Financial caps: one active cap per organization, enforced by the index the callers name;
// patches change what they carry and always the updater; values the columns cannot hold are
// refused by name before anything is sent; rows that break a domain rule are refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_financial_cap_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::FinancialCapPatch;
using app::NewFinancialCap;
using app::RepositoryError;
using domain::BudgetPeriod;
using domain::FinancialCapId;
using domain::UsdAmount;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using money_testing::seed_tenant;
using testing_support::run_blocking;

// cap_of builds a cap that passes every check for the tenant's organization: 300,000,000 micros,
// that is 300 dollars, per week. The thresholds {80, 50, 80} and channels {"email", "email"} hold
// repeats and are out of order. The expected row later in one_active_cap shows they are stored
// exactly as given, neither sorted nor deduplicated.
NewFinancialCap cap_of(const money_testing::Tenant& t) {
  return NewFinancialCap{.organization_id = t.org,
                         .usd_limit = UsdAmount::from_micros(300'000'000),
                         .period = BudgetPeriod::Week,
                         .alert_thresholds = {80, 50, 80},
                         .alert_channels = {"email", "email"},
                         .created_by = t.user};
}

// one_active_cap walks one organization's cap through its whole life on a live pool. Each step
// depends on the state the previous step left, so the order of the awaits matters.
asio::awaitable<void> one_active_cap() {
  auto pool = co_await make_pool();
  PgFinancialCapRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  // A freshly seeded tenant has no cap yet, so find_active yields nothing rather than a row.
  auto none = co_await repo.find_active(t.org);
  EXPECT_EQ(found(std::move(none)), std::nullopt);

  auto created = co_await repo.insert(cap_of(t));
  KESTRO_CO_ASSERT(created.has_value()) << error_of(created);
  // The id and both timestamps are copied from the returned row because the database assigns them.
  // is_active true and updated_by equal to created_by are what insert itself sets for a new cap.
  const domain::FinancialCap expected{.id = created->id,
                                      .organization_id = t.org,
                                      .usd_limit = UsdAmount::from_micros(300'000'000),
                                      .period = BudgetPeriod::Week,
                                      .alert_thresholds = {80, 50, 80},
                                      .alert_channels = {"email", "email"},
                                      .is_active = true,
                                      .created_by = t.user,
                                      .updated_by = t.user,
                                      .created_at = created->created_at,
                                      .updated_at = created->updated_at};
  EXPECT_EQ(*created, expected);
  auto active = co_await repo.find_active(t.org);
  EXPECT_EQ(found(std::move(active)), expected);

  // The first cap is still active, so inserting the same cap again is refused under the one-active
  // index name.
  auto second = co_await repo.insert(cap_of(t));
  EXPECT_EQ(error_of(second),
            RepositoryError::unique_violation("instance_financial_caps_one_active_uidx").debug());

  auto other_user = co_await identity_testing::seed_user(pool, t.org);
  // This patch carries nothing but updated_by, yet the update still advances updated_at beyond the
  // inserted value.
  const FinancialCapPatch only_updater{.updated_by = other_user};
  auto touched = co_await repo.update(t.org, created->id, only_updater);
  KESTRO_CO_ASSERT(touched.has_value()) << error_of(touched);
  EXPECT_EQ(touched->updated_by, other_user);
  EXPECT_GT(touched->updated_at, created->updated_at);
  // Restoring updated_by and updated_at on a copy and comparing it with expected proves that every
  // other column kept its inserted value.
  auto same = *touched;
  same.updated_by = t.user;
  same.updated_at = created->updated_at;
  EXPECT_EQ(same, expected);

  // retire replaces every patchable field in one update. That includes an empty channel list,
  // which is written as empty rather than read as "keep the old channels".
  const FinancialCapPatch retire{.usd_limit = UsdAmount::from_micros(1),
                                 .period = BudgetPeriod::Year,
                                 .alert_thresholds = std::vector<std::uint8_t>{100},
                                 .alert_channels = std::vector<std::string>{},
                                 .is_active = false,
                                 .updated_by = t.user};
  auto retired = co_await repo.update(t.org, created->id, retire);
  KESTRO_CO_ASSERT(retired.has_value()) << error_of(retired);
  EXPECT_EQ(retired->usd_limit, UsdAmount::from_micros(1));
  EXPECT_EQ(retired->period, BudgetPeriod::Year);
  EXPECT_EQ(retired->alert_thresholds, std::vector<std::uint8_t>{100});
  EXPECT_TRUE(retired->alert_channels.empty());
  EXPECT_FALSE(retired->is_active);
  // Once is_active is false, find_active no longer sees the cap. find_by_id still returns it,
  // matching what update returned.
  auto no_active = co_await repo.find_active(t.org);
  EXPECT_EQ(found(std::move(no_active)), std::nullopt);
  auto by_id = co_await repo.find_by_id(created->id);
  EXPECT_EQ(found(std::move(by_id)), *retired);

  // With the old cap inactive, the index admits a new active one. Reactivating the old cap
  // afterwards then trips the same index, and update reports it as a unique violation just as
  // insert does.
  auto replacement = co_await repo.insert(cap_of(t));
  KESTRO_CO_ASSERT(replacement.has_value()) << error_of(replacement);
  const FinancialCapPatch reactivate{.is_active = true, .updated_by = t.user};
  auto clash = co_await repo.update(t.org, created->id, reactivate);
  EXPECT_EQ(error_of(clash),
            RepositoryError::unique_violation("instance_financial_caps_one_active_uidx").debug());
  // Updating an id that matches no row is an error (not_found), not an empty success.
  auto absent = co_await repo.update(t.org, FinancialCapId::new_id(), reactivate);
  EXPECT_EQ(error_of(absent), RepositoryError::not_found().debug());
  // Another organization cannot reach the cap by its id.
  auto foreign = co_await repo.update(domain::OrgId::new_id(), replacement->id, reactivate);
  EXPECT_EQ(error_of(foreign), RepositoryError::not_found().debug());
  // find_by_id of an unknown id yields nothing rather than an error.
  auto absent_find = co_await repo.find_by_id(FinancialCapId::new_id());
  EXPECT_EQ(found(std::move(absent_find)), std::nullopt);
}

TEST(PgFinancialCapRepo, OneActiveCapPerOrganizationAndPatchesChangeOnlyWhatTheyCarry) {
  run_blocking(one_active_cap());
}

// The tenant is seeded through a live pool, but the repo is built on a closed pool. Anything that
// reaches the database therefore fails with backend "pool closed". A precondition_failed outcome
// shows the value was checked in the repo before any send.
asio::awaitable<void> refusals() {
  auto live_pool = co_await make_pool();
  auto t = co_await seed_tenant(live_pool);
  auto pool = co_await money_testing::closed_pool();
  PgFinancialCapRepo repo(pool);
  // refused builds the expected message: the table-qualified column name followed by a fixed
  // suffix.
  auto refused = [](std::string_view column) {
    return RepositoryError::precondition_failed(std::string(column) + " fuera de rango").debug();
  };
  struct Case {
    std::string name;
    std::optional<UsdAmount> limit;
    std::optional<std::vector<std::uint8_t>> thresholds;
    std::string outcome;
  };
  // These cases bracket the bounds. 99,999,999,999,999 micros, just under 100,000,000 dollars, is
  // sent, while zero and exactly 100,000,000,000,000 micros are refused. Thresholds 1 and 100 are
  // accepted; 0 and 101 are refused, even when other values in the list are valid.
  const std::vector<Case> cases = {
      {"fits: sent", UsdAmount::from_micros(99'999'999'999'999), std::vector<std::uint8_t>{1, 100},
       RepositoryError::backend("pool closed").debug()},
      {"zero limit", UsdAmount(), std::nullopt, refused("instance_financial_caps.usd_limit")},
      {"limit of 100,000,000 dollars", UsdAmount::from_micros(100'000'000'000'000), std::nullopt,
       refused("instance_financial_caps.usd_limit")},
      {"threshold zero", std::nullopt, std::vector<std::uint8_t>{0},
       refused("instance_financial_caps.alert_thresholds")},
      {"threshold 101", std::nullopt, std::vector<std::uint8_t>{50, 101},
       refused("instance_financial_caps.alert_thresholds")},
  };
  // Each case goes through both insert and update. The update targets a new id that matches
  // nothing, but the closed pool means even the accepted case stops at "pool closed" before a
  // missing row could matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = cap_of(t);
    // Only the field the case names replaces cap_of's valid value, so a refusal can come from that
    // field alone.
    if (c.limit) cap.usd_limit = *c.limit;
    if (c.thresholds) cap.alert_thresholds = *c.thresholds;
    auto inserted = co_await repo.insert(cap);
    EXPECT_EQ(error_of(inserted), c.outcome);
    // Fields left as nullopt in the patch are not changed, so the patch carries only the case's
    // value plus the required updater.
    const FinancialCapPatch patch{
        .usd_limit = c.limit, .alert_thresholds = c.thresholds, .updated_by = t.user};
    auto updated = co_await repo.update(t.org, FinancialCapId::new_id(), patch);
    EXPECT_EQ(error_of(updated), c.outcome);
  }
}

TEST(PgFinancialCapRepo, ValuesTheColumnsCannotHoldAreRefusedByNameBeforeAnythingIsSent) {
  run_blocking(refusals());
}

// malformed_rows checks the decoder against single rows written as SQL literals.
// alert_thresholds_text and alert_channels_text hold the JSON arrays as text.
asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  auto t = co_await seed_tenant(pool);
  const identity_testing::LiteralRow valid = {
      {"id", "'" + FinancialCapId::new_id().str() + "'"},
      {"organization_id", "'" + t.org.str() + "'"},
      {"usd_limit", "'10.000000'"},
      {"period", "'day'"},
      {"alert_thresholds_text", "'[]'"},
      {"alert_channels_text", "'[]'"},
      {"is_active", "true"},
      {"created_by", "'" + t.user.str() + "'"},
      {"updated_by", "'" + t.user.str() + "'"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // Each case swaps one column of valid for its literal. "ok" expects the untouched row to decode.
  const std::vector<DecodeCase> cases = {
      {"valid", "", "", "ok"},
      {"short id", "id", "'fcp_1'", inconsistent("FinancialCapId con formato inválido")},
      {"limit text", "usd_limit", "'ten'", inconsistent("instance_financial_caps.usd_limit inválido")},
      {"period in upper case", "period", "'Month'",
       inconsistent("instance_financial_caps.period fuera del CHECK")},
      {"threshold 0", "alert_thresholds_text", "'[0]'", inconsistent("threshold fuera de 1..=100")},
      {"channel number", "alert_channels_text", "'[1]'",
       inconsistent("ítem de array JSONB no es string")},
      {"short updater", "updated_by", "'usr_'", inconsistent("UserId con formato inválido")},
  };
  // decode_financial_cap is passed in directly, so these cases test decoding alone, apart from the
  // repo's queries.
  co_await money_testing::expect_decoding(pool, valid, cases, decode_financial_cap);

  // kRaw goes around the repo and writes a threshold of 101 straight into the table, which accepts
  // it. is_active is left to the column's default, and find_active does reach the row. So the repo
  // must read it and report it as inconsistent instead of returning a cap.
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, "
             "alert_thresholds, created_by, updated_by) "
             "VALUES ($1, $2, 5, 'month', '[101]', $3, $3)"};
  auto raw = co_await pool.execute(kRaw, FinancialCapId::new_id(), t.org, t.user);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  PgFinancialCapRepo repo(pool);
  auto active = co_await repo.find_active(t.org);
  EXPECT_EQ(error_of(active), inconsistent("threshold fuera de 1..=100"));
}

TEST(PgFinancialCapRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_financial_cap_repo_pgtest
}  // namespace kestro::infra
