// Budgets: what is inserted reads back whole, patches change only what they carry, soft deletion
// is idempotent and hides the budget, values the columns cannot hold are refused by name before
// anything is sent, usage rows are found only at their exact window start, and rows that break
// a domain rule are refused.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_budget_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::BudgetPatch;
using app::NewBudget;
using app::RepositoryError;
using domain::BudgetEnforcement;
using domain::BudgetId;
using domain::BudgetPeriod;
using domain::UsdAmount;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using money_testing::at_unix;
using money_testing::budget_of;
using money_testing::seed_tenant;
using money_testing::Tenant;
using testing_support::run_blocking;

asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgBudgetRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  // A name with non-ASCII characters checks that text survives the round trip unchanged.
  NewBudget scoped = budget_of(t, "Modelo ñandú");
  scoped.scope_tier = domain::ModelTier::Deep;
  scoped.scope_api_key_id = t.key;
  scoped.scope_user_id = t.user;
  scoped.scope_provider_id = t.provider;
  scoped.scope_model_id = t.model;
  scoped.usd_limit = UsdAmount::from_micros(1'234'567);
  scoped.credits_limit = std::numeric_limits<std::uint64_t>::max();  // stored as 2^63 - 1
  scoped.period = BudgetPeriod::Quarter;
  scoped.enforcement = BudgetEnforcement::TrackOnly;
  scoped.alert_thresholds = {90, 50, 90};  // order and repeats kept
  scoped.alert_channels = {"slack", "email \"ops\""};
  auto stored_result = co_await repo.insert(scoped);
  auto stored = found(std::move(stored_result));
  KESTRO_CO_ASSERT(stored.has_value());
  // The id and both timestamps are copied from the stored row because the database assigns them.
  // credits_limit is expected at the largest signed 64-bit value, not the unsigned maximum that
  // was sent.
  const domain::Budget expected{.id = stored->id,
                                .organization_id = t.org,
                                .name = "Modelo ñandú",
                                .scope_tier = domain::ModelTier::Deep,
                                .scope_api_key_id = t.key,
                                .scope_user_id = t.user,
                                .scope_provider_id = t.provider,
                                .scope_model_id = t.model,
                                .usd_limit = UsdAmount::from_micros(1'234'567),
                                .credits_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                                .period = BudgetPeriod::Quarter,
                                .enforcement = BudgetEnforcement::TrackOnly,
                                .alert_thresholds = {90, 50, 90},
                                .alert_channels = {"slack", "email \"ops\""},
                                .is_active = true,
                                .created_by = t.user,
                                .updated_by = t.user,
                                .created_at = stored->created_at,
                                .updated_at = stored->updated_at};
  EXPECT_EQ(*stored, expected);

  auto again = co_await repo.find(t.org, stored->id);
  EXPECT_EQ(found(std::move(again)), expected);
  // The same id looked up under another organization returns nothing rather than an error.
  auto foreign = co_await repo.find(domain::OrgId::new_id(), stored->id);
  EXPECT_EQ(found(std::move(foreign)), std::nullopt);
  auto absent = co_await repo.find(t.org, BudgetId::new_id());
  EXPECT_EQ(found(std::move(absent)), std::nullopt);

  // A scope user that does not exist is refused by the database as a foreign-key violation
  // (23503).
  auto unknown_user = budget_of(t);
  unknown_user.scope_user_id = domain::UserId::new_id();
  auto refused = co_await repo.insert(unknown_user);
  EXPECT_EQ(error_of(refused), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgBudgetRepo, InsertedBudgetReadsBackWholeInItsOrganizationOnly) {
  run_blocking(insert_and_find());
}

asio::awaitable<void> listing() {
  auto pool = co_await make_pool();
  PgBudgetRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  std::vector<BudgetId> ids;
  for (int i = 0; i < 5; ++i) {
    auto b = co_await repo.insert(budget_of(t, "b" + std::to_string(i)));
    KESTRO_CO_ASSERT(b.has_value()) << error_of(b);
    ids.push_back(b->id);
  }
  // Listings run by descending id, so sorting the ids the same way gives the expected order.
  // ids[1] is then deactivated and ids[3] soft-deleted.
  std::sort(ids.rbegin(), ids.rend());  // descending id
  const BudgetPatch deactivate{.is_active = false};
  auto inactive = co_await repo.update(t.org, ids[1], deactivate);
  KESTRO_CO_ASSERT(inactive.has_value()) << error_of(inactive);
  auto deleted = co_await repo.soft_delete(t.org, ids[3]);
  KESTRO_CO_ASSERT(deleted.has_value()) << error_of(deleted);

  auto id_list = [](const std::vector<domain::Budget>& v) {
    std::vector<BudgetId> out;
    for (const auto& b : v) out.push_back(b.id);
    return out;
  };
  auto active = co_await repo.list_active(t.org);
  KESTRO_CO_ASSERT(active.has_value()) << error_of(active);
  // list_active drops both the inactive budget and the deleted one.
  EXPECT_EQ(id_list(*active), (std::vector<BudgetId>{ids[0], ids[2], ids[4]}));

  struct Case {
    std::string name;
    std::optional<BudgetId> after;
    std::uint32_t limit;
    std::vector<BudgetId> expected;
  };
  // list() keeps inactive budgets but never deleted ones. after is exclusive, so the page after
  // ids[1] starts at ids[2]. A limit of 0 becomes 1, and 1000 is clamped to 200, which still holds
  // all four.
  const std::vector<Case> cases = {
      {"first page, inactive included", std::nullopt, 2, {ids[0], ids[1]}},
      {"next page skips the deleted", ids[1], 2, {ids[2], ids[4]}},
      {"zero asks for one", std::nullopt, 0, {ids[0]}},
      {"above 200 is clamped, not refused", std::nullopt, 1000, {ids[0], ids[1], ids[2], ids[4]}},
      {"after the last", ids[4], 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = co_await repo.list(t.org, c.after, c.limit);
    KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
    EXPECT_EQ(id_list(*page), c.expected);
  }
  auto other = co_await repo.list_active(domain::OrgId::new_id());
  KESTRO_CO_ASSERT(other.has_value());
  EXPECT_TRUE(other->empty());
}

TEST(PgBudgetRepo, ListsRunByDescendingIdAndListActiveSkipsInactiveAndDeleted) {
  run_blocking(listing());
}

asio::awaitable<void> updates_and_deletion() {
  auto pool = co_await make_pool();
  PgBudgetRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto other_user = co_await identity_testing::seed_user(pool, t.org);
  auto created = co_await repo.insert(budget_of(t));
  KESTRO_CO_ASSERT(created.has_value()) << error_of(created);

  const BudgetPatch nothing;
  auto untouched = co_await repo.update(t.org, created->id, nothing);
  KESTRO_CO_ASSERT(untouched.has_value()) << error_of(untouched);
  // The comparison after it restores the old updated_at, so any other difference would show up as
  // a change made by the empty patch.
  EXPECT_GT(untouched->updated_at, created->updated_at);  // the trigger always moves it
  auto same = *untouched;
  same.updated_at = created->updated_at;
  EXPECT_EQ(same, *created);

  // Thresholds set to an empty vector clear them, which is different from leaving the field out.
  // updated_by changes while created_by keeps the original user.
  const BudgetPatch patch{.name = "Nuevo",
                          .usd_limit = UsdAmount::from_micros(5),
                          .credits_limit = 7,
                          .period = BudgetPeriod::Day,
                          .enforcement = BudgetEnforcement::Degrade,
                          .alert_thresholds = std::vector<std::uint8_t>{},
                          .alert_channels = std::vector<std::string>{"pager"},
                          .updated_by = other_user};
  auto changed = co_await repo.update(t.org, created->id, patch);
  KESTRO_CO_ASSERT(changed.has_value()) << error_of(changed);
  EXPECT_EQ(changed->name, "Nuevo");
  EXPECT_EQ(changed->usd_limit, UsdAmount::from_micros(5));
  EXPECT_EQ(changed->credits_limit, std::optional<std::uint64_t>(7));
  EXPECT_EQ(changed->period, BudgetPeriod::Day);
  EXPECT_EQ(changed->enforcement, BudgetEnforcement::Degrade);
  EXPECT_TRUE(changed->alert_thresholds.empty());
  EXPECT_EQ(changed->alert_channels, std::vector<std::string>{"pager"});
  EXPECT_TRUE(changed->is_active);
  EXPECT_EQ(changed->created_by, t.user);
  EXPECT_EQ(changed->updated_by, other_user);

  const std::string not_found = RepositoryError::not_found().debug();
  // Updating or deleting under another organization, or deleting an unknown id, all report
  // not_found alike.
  auto foreign_update = co_await repo.update(domain::OrgId::new_id(), created->id, nothing);
  EXPECT_EQ(error_of(foreign_update), not_found);
  auto foreign_delete = co_await repo.soft_delete(domain::OrgId::new_id(), created->id);
  EXPECT_EQ(error_of(foreign_delete), not_found);
  auto absent_delete = co_await repo.soft_delete(t.org, BudgetId::new_id());
  EXPECT_EQ(error_of(absent_delete), not_found);

  // Deleting twice succeeds both times, yet the budget can no longer be found or updated
  // afterwards.
  auto first = co_await repo.soft_delete(t.org, created->id);
  EXPECT_EQ(error_of(first), "ok");
  auto second = co_await repo.soft_delete(t.org, created->id);
  EXPECT_EQ(error_of(second), "ok");
  auto gone = co_await repo.find(t.org, created->id);
  EXPECT_EQ(found(std::move(gone)), std::nullopt);
  auto deleted_update = co_await repo.update(t.org, created->id, nothing);
  EXPECT_EQ(error_of(deleted_update), not_found);
}

TEST(PgBudgetRepo, UpdatesApplyPresentFieldsAndDeletionIsIdempotentButHidesTheBudget) {
  run_blocking(updates_and_deletion());
}

asio::awaitable<void> refusals() {
  auto live_pool = co_await make_pool();
  auto t = co_await seed_tenant(live_pool);
  // The closed pool fails every statement it receives with "pool closed". A precondition error
  // therefore shows the value was refused before anything was sent.
  auto pool = co_await money_testing::closed_pool();
  PgBudgetRepo repo(pool);
  const auto fits = budget_of(t);
  struct Case {
    std::string name;
    NewBudget budget;
    std::string outcome;
  };
  // Copies the budget that fits and applies a single change, so each case breaks exactly one rule.
  auto with = [&](auto change) {
    auto b = fits;
    change(b);
    return b;
  };
  auto refused = [](std::string_view column) {
    return RepositoryError::precondition_failed(std::string(column) + " fuera de rango").debug();
  };
  const std::vector<Case> cases = {
      // Reaches the closed pool: the control row.
      {"a budget that fits is sent", fits, RepositoryError::backend("pool closed").debug()},
      {"empty name", with([](NewBudget& b) { b.name = ""; }), refused("budgets.name")},
      {"201 characters", with([](NewBudget& b) { b.name = std::string(200, 'a') + "ñ"; }),
       refused("budgets.name")},
      {"zero limit", with([](NewBudget& b) { b.usd_limit = UsdAmount(); }),
       refused("budgets.usd_limit")},
      {"limit beyond the column",
       with([](NewBudget& b) { b.usd_limit = UsdAmount::from_micros(100'000'000'000'000); }),
       refused("budgets.usd_limit")},
      {"zero credits", with([](NewBudget& b) { b.credits_limit = 0; }),
       refused("budgets.credits_limit")},
      {"threshold zero", with([](NewBudget& b) { b.alert_thresholds = {50, 0}; }),
       refused("budgets.alert_thresholds")},
      {"threshold 101", with([](NewBudget& b) { b.alert_thresholds = {101}; }),
       refused("budgets.alert_thresholds")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inserted = co_await repo.insert(c.budget);
    EXPECT_EQ(error_of(inserted), c.outcome);
  }
  // The budget id is fresh, but the refusal comes before any lookup, so the outcome is the named
  // precondition and not not_found.
  const std::vector<std::pair<BudgetPatch, std::string>> patches = {
      {BudgetPatch{.name = std::string(201, 'x')}, refused("budgets.name")},
      {BudgetPatch{.usd_limit = UsdAmount()}, refused("budgets.usd_limit")},
      {BudgetPatch{.credits_limit = 0}, refused("budgets.credits_limit")},
      {BudgetPatch{.alert_thresholds = std::vector<std::uint8_t>{255}},
       refused("budgets.alert_thresholds")},
  };
  for (const auto& [patch, outcome] : patches) {
    auto updated = co_await repo.update(t.org, BudgetId::new_id(), patch);
    EXPECT_EQ(error_of(updated), outcome);
  }

  // The edges themselves are stored.
  PgBudgetRepo live(live_pool);
  auto edges = with([](NewBudget& b) {
    // 199 'a' characters plus 'ñ' is 200 characters but 201 bytes, and it is stored, so the name
    // limit counts characters and not bytes.
    b.name = std::string(199, 'a') + "ñ";
    b.usd_limit = UsdAmount::from_micros(99'999'999'999'999);
    b.credits_limit = 1;
    b.alert_thresholds = {1, 100};
  });
  auto stored = co_await live.insert(edges);
  KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
  // 99,999,999,999,999 micros reads back as 99999999.999999, the largest amount the column takes.
  EXPECT_EQ(stored->usd_limit.to_string(), "99999999.999999");
}

TEST(PgBudgetRepo, ValuesTheColumnsCannotHoldAreRefusedByNameBeforeAnythingIsSent) {
  run_blocking(refusals());
}

asio::awaitable<void> usage_reads() {
  auto pool = co_await make_pool();
  PgBudgetRepo repo(pool);
  auto t = co_await seed_tenant(pool);
  auto a = co_await repo.insert(budget_of(t, "a"));
  auto b = co_await repo.insert(budget_of(t, "b"));
  KESTRO_CO_ASSERT(a.has_value() && b.has_value());
  const auto start = at_unix(1'764'547'200);  // 2025-12-01
  const auto end = at_unix(1'767'225'600);    // 2026-01-01
  // Seeds a usage row directly. '12.5' becomes 12,500,000 micros, and '[50]' is the list of fired
  // thresholds.
  constexpr pg::Statement kUsage{
      .sql = "INSERT INTO kestro.budget_usage (budget_id, period_start, period_end, used_usd, "
             "thresholds_fired) VALUES ($1, $2, $3, $4::numeric, $5::jsonb)"};
  auto seeded = co_await pool.execute(kUsage, a->id, start, end, "12.5", "[50]");
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();

  auto hit = co_await repo.find(a->id, start);
  auto usage = found(std::move(hit));
  KESTRO_CO_ASSERT(usage.has_value());
  EXPECT_EQ(usage->budget_id, a->id);
  EXPECT_EQ(usage->period_start, start);
  EXPECT_EQ(usage->period_end, end);
  EXPECT_EQ(usage->used_usd, UsdAmount::from_micros(12'500'000));
  EXPECT_EQ(usage->thresholds_fired, std::vector<std::uint8_t>{50});

  // Lookup matches period_start exactly, so a start one microsecond later finds nothing.
  auto off_by_a_microsecond = co_await repo.find(a->id, start + std::chrono::microseconds(1));
  EXPECT_EQ(found(std::move(off_by_a_microsecond)), std::nullopt);
  // b has no usage row and the third id belongs to no budget, so only a's row comes back. An empty
  // list of ids returns an empty result.
  const std::vector<BudgetId> asked = {a->id, b->id, BudgetId::new_id()};
  auto many = co_await repo.find_many(asked, start);
  KESTRO_CO_ASSERT(many.has_value()) << error_of(many);
  KESTRO_CO_ASSERT(many->size() == 1u);
  EXPECT_EQ(many->front(), *usage);
  const std::vector<BudgetId> nothing;
  auto none = co_await repo.find_many(nothing, start);
  KESTRO_CO_ASSERT(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(PgBudgetRepo, UsageRowsAreFoundOnlyAtTheirExactWindowStart) { run_blocking(usage_reads()); }

asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  auto t = co_await seed_tenant(pool);
  // Each column is given as SQL text. Each case below pairs one column with a replacement literal
  // and the expected outcome; the valid case changes nothing.
  const identity_testing::LiteralRow valid = {
      {"id", "'" + BudgetId::new_id().str() + "'"},
      {"organization_id", "'" + t.org.str() + "'"},
      {"name", "'n'"},
      {"scope_tier", "NULL::text"},
      {"scope_api_key_id", "NULL::text"},
      {"scope_user_id", "NULL::text"},
      {"scope_provider_id", "NULL::text"},
      {"scope_model_id", "NULL::text"},
      {"scope_kn_space_id", "NULL::text"},
      {"usd_limit", "'10.000000'"},
      {"credits_limit", "NULL::int8"},
      {"period", "'month'"},
      {"enforcement", "'block'"},
      {"alert_thresholds_text", "'[50, 80]'"},
      {"alert_channels_text", "'[\"email\"]'"},
      {"is_active", "true"},
      {"created_by", "'" + t.user.str() + "'"},
      {"updated_by", "'" + t.user.str() + "'"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // Threshold messages show the order of checks: non-integers such as -5 and 50.5 fail first, 300
  // fails the 0 to 255 range, and 0 fails the 1 to 100 range. A NULL name fails while the column
  // is read, not as an inconsistency.
  const std::vector<DecodeCase> cases = {
      {"valid", "", "", "ok"},
      {"short id", "id", "'bgt_1'", inconsistent("BudgetId con formato inválido")},
      {"short organization", "organization_id", "'org_1'",
       inconsistent("OrgId con formato inválido")},
      {"tier in upper case", "scope_tier", "'DEEP'",
       inconsistent("budgets.scope_tier fuera del CHECK")},
      {"short key scope", "scope_api_key_id", "'key_1'", inconsistent("ApiKeyId inválido")},
      {"short user scope", "scope_user_id", "'usr_1'", inconsistent("UserId inválido")},
      {"short provider scope", "scope_provider_id", "'prov_1'",
       inconsistent("ProviderId inválido")},
      {"short model scope", "scope_model_id", "'mdl_1'", inconsistent("ModelId inválido")},
      {"short space scope", "scope_kn_space_id", "'ks_1'",
       inconsistent("KnowledgeSpaceId inválido")},
      {"negative limit", "usd_limit", "'-1.000000'", inconsistent("budgets.usd_limit inválido")},
      {"negative credits", "credits_limit", "(-1)::int8", inconsistent("credits_limit negativo")},
      {"unknown period", "period", "'fortnight'", inconsistent("budgets.period fuera del CHECK")},
      {"unknown enforcement", "enforcement", "'warn'",
       inconsistent("budgets.enforcement fuera del CHECK")},
      {"threshold zero", "alert_thresholds_text", "'[0]'",
       inconsistent("threshold fuera de 1..=100")},
      {"threshold 300", "alert_thresholds_text", "'[300]'",
       inconsistent("threshold fuera de 0..=255")},
      {"negative threshold", "alert_thresholds_text", "'[-5]'",
       inconsistent("threshold no es entero")},
      {"fractional threshold", "alert_thresholds_text", "'[50.5]'",
       inconsistent("threshold no es entero")},
      {"thresholds object", "alert_thresholds_text", "'{}'",
       inconsistent("columna JSONB de thresholds no es array")},
      {"thresholds not JSON", "alert_thresholds_text", "'[50'",
       inconsistent("columna JSONB de thresholds no es JSON válido")},
      {"channel not a string", "alert_channels_text", "'[\"email\", 3]'",
       inconsistent("ítem de array JSONB no es string")},
      {"channels object", "alert_channels_text", "'{\"a\": 1}'",
       inconsistent("columna JSONB de strings no es array")},
      {"short creator", "created_by", "'usr_1'", inconsistent("UserId con formato inválido")},
      {"null name", "name", "NULL::text", RepositoryError::backend("column error").debug()},
  };
  co_await money_testing::expect_decoding(pool, valid, cases, decode_budget);

  // A stored row the schema admits but the decoder refuses fails the whole list.
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.budgets (id, organization_id, name, usd_limit, period, "
             "alert_thresholds, created_by, updated_by) "
             "VALUES ($1, $2, 'raw', 1, 'month', '[0]', $3, $3)"};
  auto raw = co_await pool.execute(kRaw, BudgetId::new_id(), t.org, t.user);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  PgBudgetRepo repo(pool);
  auto active = co_await repo.list_active(t.org);
  EXPECT_EQ(error_of(active), inconsistent("threshold fuera de 1..=100"));

  // A usage row built the same way, with the fired thresholds given as JSON text.
  const identity_testing::LiteralRow usage = {
      {"budget_id", "'" + BudgetId::new_id().str() + "'"},
      {"period_start", "now()"},
      {"period_end", "now()"},
      {"used_usd", "'1.000000'"},
      {"thresholds_fired_text", "'[]'"},
      {"updated_at", "now()"},
  };
  const std::vector<DecodeCase> usage_cases = {
      {"valid", "", "", "ok"},
      {"short budget id", "budget_id", "'bgt_x'", inconsistent("BudgetId con formato inválido")},
      {"amount not a number", "used_usd", "'x'", inconsistent("budget_usage.used_usd inválido")},
      {"fired 101", "thresholds_fired_text", "'[101]'",
       inconsistent("threshold fuera de 1..=100")},
  };
  co_await money_testing::expect_decoding(pool, usage, usage_cases, decode_budget_usage);
}

TEST(PgBudgetRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_budget_repo_pgtest
}  // namespace kestro::infra
