// Capability overrides: the active ones of a member in key order, one override per capability
// even after it expires, deletion that never reports a miss, and keys the running catalogue
// does not know failing the read instead of being skipped.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_capability_override_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_capability_override_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewCapabilityOverride;
using app::RepositoryError;
using domain::Capability;
using domain::CapabilityEffect;
using domain::CapabilityOverride;
using identity_testing::at_unix;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_user;
using testing_support::run_blocking;
using namespace std::chrono_literals;

using List = std::optional<std::vector<CapabilityOverride>>;
// A fixed instant rather than the clock, so every expiry below is set relative to it and the
// active/expired split comes out the same on each run.
const domain::Timestamp kNow = at_unix(1'800'000'000);

// Three rows of one organization: the override holder, and a second user who appears as granted_by
// and, having no overrides of its own, also serves as a user whose active list must be empty.
struct Member {
  domain::OrgId org;
  domain::UserId user;
  domain::UserId admin;  // grants the overrides
};

// The organization is seeded first because both users belong to it; each call makes a new
// organization, so two members in one test never share rows.
asio::awaitable<Member> seed_member(pg::Pool& pool) {
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  auto admin = co_await seed_user(pool, org);
  co_return Member{org, user, admin};
}

// A Grant with a fixed non-empty reason and, by default, no expiry; tests copy the result and
// change single fields (effect, reason, ids) to build each variant.
NewCapabilityOverride grant(const Member& m, Capability capability,
                            std::optional<domain::Timestamp> expires_at = std::nullopt) {
  return {.organization_id = m.org,
          .user_id = m.user,
          .capability = capability,
          .effect = CapabilityEffect::Grant,
          .reason = "Cobertura durante las vacaciones del equipo",
          .granted_by = m.admin,
          .expires_at = expires_at};
}

// Keeps the order the repository returned, so comparing against a literal vector also checks the
// ordering; an empty optional yields an empty vector.
std::vector<std::string> keys_of(const List& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& o : *list) out.emplace_back(o.capability_key.key());
  }
  return out;
}

asio::awaitable<void> insert_and_list() {
  auto pool = co_await make_pool();
  PgCapabilityOverrideRepo repo(pool);
  auto member = co_await seed_member(pool);

  auto deny = grant(member, Capability::ManageWebhooks);
  deny.effect = CapabilityEffect::Deny;
  // The insert returns the stored row, so the checks below cover what was written and what the
  // database filled in: on a fresh row both timestamps are equal.
  auto inserted = co_await repo.insert(deny);
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  EXPECT_EQ(inserted->organization_id, member.org);
  EXPECT_EQ(inserted->user_id, member.user);
  EXPECT_EQ(inserted->capability_key, Capability::ManageWebhooks);
  EXPECT_EQ(inserted->effect, CapabilityEffect::Deny);
  EXPECT_EQ(inserted->reason, deny.reason);
  EXPECT_EQ(inserted->granted_by, member.admin);
  EXPECT_EQ(inserted->expires_at, std::nullopt);
  EXPECT_EQ(inserted->updated_at, inserted->created_at);

  // Boundary cases around kNow: an override expiring exactly at the instant asked counts as
  // expired, while one a second later is still active.
  const std::vector<NewCapabilityOverride> others = {
      grant(member, Capability::ViewAuditLogs, kNow - 1h),       // expired
      grant(member, Capability::ManageBudgets, kNow + 24h),      // expires tomorrow
      grant(member, Capability::ManageI18n, kNow),               // expires at the instant asked
      grant(member, Capability::ManageCatalog, kNow + 1s),       // still active
  };
  for (const auto& o : others) {
    auto r = co_await repo.insert(o);
    KESTRO_CO_ASSERT(r.has_value()) << error_of(r);
  }
  // Another member's overrides stay out.
  auto bystander = co_await seed_member(pool);
  auto theirs = co_await repo.insert(grant(bystander, Capability::ManageBudgets));
  KESTRO_CO_ASSERT(theirs.has_value()) << error_of(theirs);

  // The keys come back in key order, not insertion order: manage_webhooks was inserted first yet
  // sorts last. view_audit_logs (kNow-1h) and manage_i18n (expires at kNow) are left out, and the
  // bystander's manage_budgets does not appear.
  auto active = co_await repo.list_active(member.org, member.user, kNow);
  const List list = found(std::move(active));
  EXPECT_EQ(keys_of(list),
            (std::vector<std::string>{"manage_budgets", "manage_catalog", "manage_webhooks"}));
  // Guards the size before back() and front() are dereferenced below.
  KESTRO_CO_ASSERT(list.has_value() && list->size() == 3);
  // The last element is the Deny inserted first, so the listed row must equal what insert
  // returned; the first is manage_budgets with its kNow+24h expiry.
  EXPECT_EQ(list->back(), *inserted);
  EXPECT_EQ(list->front().expires_at, kNow + 24h);

  // An hour and a half earlier the expired one was active, and the others too.
  auto earlier = co_await repo.list_active(member.org, member.user, kNow - 90min);
  EXPECT_EQ(keys_of(found(std::move(earlier))),
            (std::vector<std::string>{"manage_budgets", "manage_catalog", "manage_i18n",
                                      "manage_webhooks", "view_audit_logs"}));
  // A user with no overrides is found with an empty list, not reported as a miss.
  auto none = co_await repo.list_active(member.org, member.admin, kNow);
  EXPECT_EQ(found(std::move(none)), List(std::vector<CapabilityOverride>{}));
}

TEST(PgCapabilityOverrideRepo, ListActiveGivesUnexpiredOverridesInKeyOrder) {
  run_blocking(insert_and_list());
}

asio::awaitable<void> insert_refusals() {
  auto pool = co_await make_pool();
  PgCapabilityOverrideRepo repo(pool);
  auto member = co_await seed_member(pool);
  // This override is already expired at kNow, yet it keeps its capability taken, as the first
  // refusal below shows.
  auto expired = co_await repo.insert(grant(member, Capability::ManageOracle, kNow - 24h));
  KESTRO_CO_ASSERT(expired.has_value()) << error_of(expired);

  auto deny_existing = grant(member, Capability::ManageOracle);
  deny_existing.effect = CapabilityEffect::Deny;
  auto long_reason = grant(member, Capability::ManageMembers);
  long_reason.reason = std::string(501, 'r');
  auto empty_reason = grant(member, Capability::ManageMembers);
  empty_reason.reason.clear();
  auto unknown_user = grant(member, Capability::ManageMembers);
  unknown_user.user_id = domain::UserId::new_id();
  auto unknown_granter = grant(member, Capability::ManageMembers);
  unknown_granter.granted_by = domain::UserId::new_id();
  auto unknown_org = grant(member, Capability::ManageMembers);
  unknown_org.organization_id = domain::OrgId::new_id();
  // PostgreSQL sqlstates: 23514 is a CHECK violation (reason length), 23503 a foreign-key
  // violation (user, granter or organization that does not exist).
  const std::string kCheck = RepositoryError::backend("db error sqlstate=23514").debug();
  const std::string kForeignKey = RepositoryError::backend("db error sqlstate=23503").debug();
  struct Case {
    std::string name;
    NewCapabilityOverride override_;
    std::string outcome;
  };
  // The unique index is over organization, user and capability only: neither expiry nor effect
  // lets a second override for manage_oracle in.
  const std::vector<Case> cases = {
      {"capability with an expired override",
       grant(member, Capability::ManageOracle, kNow + 24h),
       RepositoryError::unique_violation("user_capability_overrides_org_user_cap_uidx").debug()},
      {"deny where an override exists", deny_existing,
       RepositoryError::unique_violation("user_capability_overrides_org_user_cap_uidx").debug()},
      {"reason of 501 characters", long_reason, kCheck},
      {"empty reason", empty_reason, kCheck},
      {"unknown user", unknown_user, kForeignKey},
      {"unknown granter", unknown_granter, kForeignKey},
      {"unknown organization", unknown_org, kForeignKey},
  };
  // Each refused insert runs on its own; SCOPED_TRACE names the case in a failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.override_);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  // Nothing of the refused ones was stored.
  auto all = co_await repo.list_active(member.org, member.user, kNow - 48h);
  EXPECT_EQ(keys_of(found(std::move(all))), std::vector<std::string>{"manage_oracle"});

  // A reason of exactly 500 characters is fine.
  auto longest = grant(member, Capability::ManageMembers);
  // 500 characters is the upper limit; the 501-character reason above hit the CHECK.
  longest.reason = std::string(500, 'r');
  auto fits = co_await repo.insert(longest);
  EXPECT_EQ(error_of(fits), "ok");

  // Deleting the expired override frees its capability.
  auto removed = co_await repo.remove(member.org, member.user, Capability::ManageOracle);
  EXPECT_EQ(error_of(removed), "ok");
  auto again = co_await repo.insert(grant(member, Capability::ManageOracle, kNow + 24h));
  EXPECT_EQ(error_of(again), "ok");
}

TEST(PgCapabilityOverrideRepo, OneOverridePerCapabilityExpiredOrNot) {
  run_blocking(insert_refusals());
}

asio::awaitable<void> removal() {
  auto pool = co_await make_pool();
  PgCapabilityOverrideRepo repo(pool);
  auto member = co_await seed_member(pool);
  for (auto capability : {Capability::ManageBudgets, Capability::ManageWebhooks}) {
    auto r = co_await repo.insert(grant(member, capability));
    KESTRO_CO_ASSERT(r.has_value()) << error_of(r);
  }
  // Removing a capability the member never had still reports success.
  auto none = co_await repo.remove(member.org, member.user, Capability::ManageI18n);
  EXPECT_EQ(error_of(none), "ok");
  // The same capability of another user of the organization is not touched.
  auto other = co_await repo.remove(member.org, member.admin, Capability::ManageBudgets);
  EXPECT_EQ(error_of(other), "ok");
  auto unchanged = co_await repo.list_active(member.org, member.user, kNow);
  EXPECT_EQ(keys_of(found(std::move(unchanged))),
            (std::vector<std::string>{"manage_budgets", "manage_webhooks"}));

  auto removed = co_await repo.remove(member.org, member.user, Capability::ManageBudgets);
  EXPECT_EQ(error_of(removed), "ok");
  auto left = co_await repo.list_active(member.org, member.user, kNow);
  EXPECT_EQ(keys_of(found(std::move(left))), std::vector<std::string>{"manage_webhooks"});
  // A second removal of the same, now absent, override is also reported as success.
  auto twice = co_await repo.remove(member.org, member.user, Capability::ManageBudgets);
  EXPECT_EQ(error_of(twice), "ok");
}

TEST(PgCapabilityOverrideRepo, RemoveDeletesOneCapabilityAndNeverReportsAMiss) {
  run_blocking(removal());
}

asio::awaitable<void> unknown_key_in_store() {
  auto pool = co_await make_pool();
  PgCapabilityOverrideRepo repo(pool);
  auto member = co_await seed_member(pool);
  auto known = co_await repo.insert(grant(member, Capability::ManageBudgets));
  KESTRO_CO_ASSERT(known.has_value()) << error_of(known);
  // Satisfies the key-format CHECK, but no build of ours knows it.
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.user_capability_overrides (id, organization_id, user_id, "
             "capability_key, effect, reason, granted_by) "
             "VALUES ($1, $2, $3, 'manage_time_travel', 'grant', 'r', $4)"};
  auto raw = co_await pool.execute(kRaw, domain::CapabilityOverrideId::new_id(), member.org,
                                   member.user, member.admin);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  // The one unknown key makes the whole read fail: the valid manage_budgets row is not returned on
  // its own.
  auto list = co_await repo.list_active(member.org, member.user, kNow);
  EXPECT_EQ(error_of(list), inconsistent("capability_key fuera del catálogo del runtime"));
}

TEST(PgCapabilityOverrideRepo, StoredKeyOutsideTheCatalogueFailsTheWholeList) {
  run_blocking(unknown_key_in_store());
}

class PgCapabilityOverrideRepoDecode : public testing::TestWithParam<DecodeCase> {};

// Decodes a row built by a SELECT of literal values, not read from the table, so values no foreign
// key or CHECK would allow can reach decode_capability_override_row directly.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"id", "'" + domain::CapabilityOverrideId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"user_id", "'" + domain::UserId::new_id().str() + "'"},
      {"capability_key", "'configure_velmora'"},
      {"effect", "'deny'"},
      {"reason", "'r'"},
      {"granted_by", "'" + domain::UserId::new_id().str() + "'"},
      {"expires_at", "now()"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // Each case replaces one column of the valid row; the Valid case names no column, so that row as
  // written must decode to ok.
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_capability_override_row(*row)), c.outcome);
}

TEST_P(PgCapabilityOverrideRepoDecode, RefusesValuesOutsideTheRecord) {
  run_blocking(decode(GetParam()));
}

// NULLs and wrong SQL types fail column extraction as a backend error, unlike a badly formatted
// value, which is reported as inconsistent.
const std::string kColumnError = RepositoryError::backend("column error").debug();
const std::string kOutsideCatalogue = inconsistent("capability_key fuera del catálogo del runtime");

// Ids are checked for their kind, so an OrgId in user_id or granted_by is refused; capability keys
// and effects are matched case-sensitively; only expires_at may be NULL.
INSTANTIATE_TEST_SUITE_P(
    All, PgCapabilityOverrideRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"NoExpiry", "expires_at", "NULL::timestamptz", "ok"},
        {"ShortId", "id", "'cap_abc'", inconsistent("CapabilityOverrideId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"UserIdOfAnotherKind", "user_id", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("UserId con formato inválido")},
        {"UnknownCapability", "capability_key", "'manage_time_travel'", kOutsideCatalogue},
        {"CapabilityIsCaseSensitive", "capability_key", "'Manage_budgets'", kOutsideCatalogue},
        {"UnknownEffect", "effect", "'allow'", inconsistent("effect fuera del CHECK")},
        {"EffectIsCaseSensitive", "effect", "'GRANT'", inconsistent("effect fuera del CHECK")},
        {"ShortGranter", "granted_by", "'usr_1'", inconsistent("granted_by con formato inválido")},
        {"GranterOfAnotherKind", "granted_by", "'" + domain::OrgId::new_id().str() + "'",
         inconsistent("granted_by con formato inválido")},
        {"NullReason", "reason", "NULL::text", kColumnError},
        {"NullGranter", "granted_by", "NULL::text", kColumnError},
        {"NullCreatedAt", "created_at", "NULL::timestamptz", kColumnError},
        {"UpdatedAtAsText", "updated_at", "'now'::text", kColumnError},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_capability_override_repo_pgtest
}  // namespace kestro::infra
