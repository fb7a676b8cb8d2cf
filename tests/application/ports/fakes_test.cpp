// The in-memory fakes that use-case and middleware tests stand on keep their ports' promises:
// not-found, soft deletion, unique violations and the failure switch.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakes/fake_api_key_repo.hpp"
#include "support/fakes/fake_capability_resolver.hpp"
#include "support/fakes/fake_org_member_repo.hpp"
#include "support/fakes/fake_org_repo.hpp"
#include "support/fakes/fake_rate_limiter.hpp"
#include "support/fakes/fake_session_repo.hpp"
#include "support/fakes/fake_user_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {
namespace fakes_test {
namespace {

using app::RepositoryError;
using domain::Role;

// Drives each in-memory repository fake through run_blocking and compares its std::expected
// results with the exact values a use-case test would branch on. Lookups are checked through the
// found and none helpers below. Failures are checked through std::unexpected wrapping a
// RepositoryError, such as kNotFound or a unique violation that names its index. Each TEST builds
// its own fake, so no state crosses tests, but order matters inside a test, because later
// expectations read rows that earlier calls wrote, renamed, soft-deleted or revoked. The last
// tests cover the failure switches, the rate limiter's scripted decisions and the capability
// resolver's overrides.
const RepositoryError kNotFound = RepositoryError::not_found();

// A find's result, spelled out: comparing an expected<optional<T>> with an optional<T> is
// ambiguous.
template <typename T>
std::expected<std::optional<T>, RepositoryError> found(T v) {
  // Converting to optional first lets the return become the expected's success value, so found(x)
  // equals only a lookup that succeeded and holds x.
  return std::optional<T>(std::move(v));
}
template <typename T>
std::expected<std::optional<T>, RepositoryError> none() {
  // An empty optional as success means a lookup that ran and found nothing, which is distinct from
  // an error.
  return std::optional<T>();
}

TEST(FakeOrgRepo, SlugsAreUniqueAndUpdatesNeedAnOrganization) {
  FakeOrgRepo repo;
  // The stored organization starts with settings_json "{}" even though only slug and name are
  // given.
  auto org = run_blocking(repo.insert({"acme", "Acme"}));
  ASSERT_TRUE(org);
  EXPECT_EQ(org->settings_json, "{}");
  EXPECT_EQ(run_blocking(repo.find_by_slug("acme")), found(*org));
  // The same slug with a different name is refused, and the error names organizations_slug_uidx so
  // callers can tell which uniqueness rule fired.
  EXPECT_EQ(run_blocking(repo.insert({"acme", "Other"})),
            std::unexpected(RepositoryError::unique_violation("organizations_slug_uidx")));

  // The patch sets only name, and the checks below confirm that settings_json is left as it was.
  auto renamed = run_blocking(repo.update(org->id, {.name = "Acme Inc"}));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Acme Inc");
  EXPECT_EQ(renamed->settings_json, "{}");
  // A fresh id that was never inserted makes update report not_found instead of creating a row.
  EXPECT_EQ(run_blocking(repo.update(domain::OrgId::new_id(), {})), std::unexpected(kNotFound));
}

TEST(FakeOrgMemberRepo, OwnershipTransferIsAllOrNothing) {
  FakeOrgMemberRepo repo;
  const auto org = domain::OrgId::new_id();
  const auto owner = domain::UserId::new_id();
  const auto admin = domain::UserId::new_id();
  const auto stranger = domain::UserId::new_id();
  // The second upsert for admin replaces Viewer with Admin, and the transfers below rely on admin
  // holding Admin.
  ASSERT_TRUE(run_blocking(repo.upsert({org, owner, Role::Owner})));
  ASSERT_TRUE(run_blocking(repo.upsert({org, admin, Role::Viewer})));
  ASSERT_TRUE(run_blocking(repo.upsert({org, admin, Role::Admin})));  // upsert changes the role

  // The new owner is not a member: nothing changes.
  EXPECT_EQ(run_blocking(repo.transfer_ownership(org, owner, stranger, Role::Admin)),
            std::unexpected(kNotFound));
  // After the refused transfer the owner still holds Owner, which shows the fake changed nothing.
  EXPECT_EQ(run_blocking(repo.role_of(org, owner)), found(Role(Role::Owner)));
  // The current "owner" is not one.
  EXPECT_EQ(run_blocking(repo.transfer_ownership(org, admin, owner, Role::Admin)),
            std::unexpected(kNotFound));

  // Both earlier attempts failed without side effects. This valid one demotes owner to the passed
  // Admin role and promotes admin to Owner, which leaves count_owners at 1.
  ASSERT_TRUE(run_blocking(repo.transfer_ownership(org, owner, admin, Role::Admin)));
  EXPECT_EQ(run_blocking(repo.role_of(org, owner)), found(Role(Role::Admin)));
  EXPECT_EQ(run_blocking(repo.role_of(org, admin)), found(Role(Role::Owner)));
  EXPECT_EQ(run_blocking(repo.count_owners(org)), 1u);

  // set_role changes only existing memberships, so a non-member gets not_found and still has no
  // role afterwards.
  EXPECT_EQ(run_blocking(repo.set_role(org, stranger, Role::Viewer)), std::unexpected(kNotFound));
  EXPECT_EQ(run_blocking(repo.role_of(org, stranger)), none<Role>());
  // The input holds stranger once and admin twice, yet the result is a single pair for admin.
  // Repeated ids collapse and non-members are left out.
  auto roles = run_blocking(repo.roles_for_users(org, {stranger, admin, admin}));
  ASSERT_TRUE(roles);
  EXPECT_EQ(*roles, (std::vector<std::pair<domain::UserId, Role>>{{admin, Role::Owner}}));
}

TEST(FakeUserRepo, SoftDeletionHidesTheUserAndFreesTheEmail) {
  FakeUserRepo repo;
  const auto org = domain::OrgId::new_id();
  // The address is mixed case, and the duplicate check below compares addresses within one
  // organization ignoring case.
  auto ana = run_blocking(repo.insert({org, "Ana@Example.com", "Ana", "$argon2id$x"}));
  ASSERT_TRUE(ana);
  EXPECT_EQ(ana->status, domain::UserStatus::Active);
  // This address differs from the stored one only in case, so it hits users_org_email_uidx.
  EXPECT_EQ(run_blocking(repo.insert({org, "ana@example.COM", "Ana 2", "$argon2id$y"})),
            std::unexpected(RepositoryError::unique_violation("users_org_email_uidx")));
  // The same address in another organization is accepted, because uniqueness is per organization.
  auto elsewhere =
      run_blocking(repo.insert({domain::OrgId::new_id(), "ana@example.com", "Ana", "h"}));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(run_blocking(repo.find_by_email(org, "ANA@example.com")), found(*ana));
  // Two organizations have the address: no single answer.
  EXPECT_EQ(run_blocking(repo.find_by_email_any_org("ana@example.com")), none<domain::User>());

  // soft_delete keeps the row but hides it. find_by_id stops seeing it, and the other
  // organization's user becomes the single match for the address.
  ASSERT_TRUE(run_blocking(repo.soft_delete(ana->id)));
  EXPECT_EQ(run_blocking(repo.find_by_id(ana->id)), none<domain::User>());
  EXPECT_EQ(run_blocking(repo.find_by_email_any_org("ana@example.com")), found(*elsewhere));
  // Writes to a soft-deleted user, both update and touch_last_login, behave as if it were absent.
  EXPECT_EQ(run_blocking(repo.update(ana->id, {.display_name = "x"})), std::unexpected(kNotFound));
  EXPECT_EQ(run_blocking(repo.touch_last_login(ana->id, {})), std::unexpected(kNotFound));
  // A repeated soft_delete succeeds here, while the never-inserted id on the next line gets
  // not_found.
  EXPECT_TRUE(run_blocking(repo.soft_delete(ana->id)));  // deleted rows still exist
  EXPECT_EQ(run_blocking(repo.soft_delete(domain::UserId::new_id())), std::unexpected(kNotFound));
  // After the soft delete, the freed address can be registered again in the same organization.
  EXPECT_TRUE(run_blocking(repo.insert({org, "ana@example.com", "Ana again", "h"})));
}

TEST(FakeUserRepo, PutUserIsFoundUnderItsId) {
  FakeUserRepo repo;
  const domain::User user{.id = domain::UserId::new_id(),
                          .organization_id = domain::OrgId::new_id(),
                          .email = "put@example.com"};
  // put stores a fully built User without going through insert, so a test can seed a row with
  // chosen fields, here only id, organization and email.
  repo.put(user);
  EXPECT_EQ(run_blocking(repo.find_by_id(user.id)), found(user));
}

TEST(FakeUserRepo, ListsLiveUsersByDescendingIdBelowTheCursor) {
  FakeUserRepo repo;
  const auto org = domain::OrgId::new_id();
  std::vector<domain::UserId> ids;
  // Four users are created in one organization, and the third one inserted is soft-deleted just
  // below.
  for (const char* email : {"a@x.io", "b@x.io", "c@x.io", "d@x.io"}) {
    ids.push_back(run_blocking(repo.insert({org, email, "n", "h"}))->id);
  }
  ASSERT_TRUE(run_blocking(repo.soft_delete(ids[2])));
  // Sorting ascending and then walking backwards gives the descending order that list_by_org is
  // expected to return.
  std::sort(ids.begin(), ids.end());
  auto page = [&](std::optional<domain::UserId> cursor, std::uint32_t limit) {
    std::vector<domain::UserId> out;
    auto users = run_blocking(repo.list_by_org(org, cursor, limit));
    for (const auto& u : *users) out.push_back(u.id);
    return out;
  };
  std::vector<domain::UserId> live;
  // live is the expected full listing: every id in descending order except those find_by_id no
  // longer returns. Here that drops the deleted user and leaves three.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (run_blocking(repo.find_by_id(*it))->has_value()) live.push_back(*it);
  }
  EXPECT_EQ(page(std::nullopt, 10), live);
  // A limit of 2 cuts the page after the two highest live ids.
  EXPECT_EQ(page(std::nullopt, 2), (std::vector{live[0], live[1]}));
  // The cursor is exclusive, so starting at live[0] returns only the ids below it.
  EXPECT_EQ(page(live[0], 10), (std::vector{live[1], live[2]}));
}

// Each key gets a fresh id and a fresh owner in the given organization. Only the prefix is chosen
// by the caller, and the uniqueness checks depend on it.
domain::ApiKey key_in(const domain::OrgId& org, std::string prefix) {
  return {.id = domain::ApiKeyId::new_id(),
          .organization_id = org,
          .owner_user_id = domain::UserId::new_id(),
          .prefix = std::move(prefix)};
}

TEST(FakeApiKeyRepo, RevokedKeysAreGoneAndPrefixesUniqueAmongLiveOnes) {
  FakeApiKeyRepo repo;
  const auto org = domain::OrgId::new_id();
  const domain::ApiKey key = key_in(org, "kestro_ab12");
  ASSERT_TRUE(run_blocking(repo.insert(key)));
  // A second key with a different id but the same prefix breaks api_keys_prefix_uidx.
  EXPECT_EQ(run_blocking(repo.insert(key_in(org, "kestro_ab12"))),
            std::unexpected(RepositoryError::unique_violation("api_keys_prefix_uidx")));
  // find_by_prefix takes no organization, unlike find and update below.
  EXPECT_EQ(run_blocking(repo.find_by_prefix("kestro_ab12"))->value().id, key.id);
  // Asked under a different organization, the key is hidden: find and update both return an empty
  // optional rather than an error.
  EXPECT_EQ(run_blocking(repo.find(domain::OrgId::new_id(), key.id)), none<domain::ApiKey>());
  EXPECT_EQ(run_blocking(repo.update(domain::OrgId::new_id(), key.id, {.label = "x"})),
            none<domain::ApiKey>());

  const domain::ApiKey other = key_in(org, "kestro_cd34");
  ASSERT_TRUE(run_blocking(repo.insert(other)));
  // rotate to a prefix held by another live key is refused the same way as insert.
  EXPECT_EQ(run_blocking(repo.rotate(org, other.id, "kestro_ab12", "h", {})),
            std::unexpected(RepositoryError::unique_violation("api_keys_prefix_uidx")));

  // After revoke the key drops out of find_by_id, find_by_prefix and list_by_org, leaving only
  // other in the listing.
  ASSERT_TRUE(run_blocking(repo.revoke(org, key.id)));
  EXPECT_EQ(run_blocking(repo.find_by_id(key.id)), none<domain::ApiKey>());
  EXPECT_EQ(run_blocking(repo.find_by_prefix("kestro_ab12")), none<domain::ApiKey>());
  EXPECT_EQ(run_blocking(repo.list_by_org(org, std::nullopt, 10))->size(), 1u);
  // A second revoke and touch_last_used both treat the revoked key as missing.
  EXPECT_EQ(run_blocking(repo.revoke(org, key.id)), std::unexpected(kNotFound));
  EXPECT_EQ(run_blocking(repo.touch_last_used(key.id, {})), std::unexpected(kNotFound));
  // all() exposes the raw rows including the revoked one, so both keys still count.
  EXPECT_EQ(repo.all().size(), 2u);
  EXPECT_TRUE(run_blocking(repo.insert(key_in(org, "kestro_ab12"))));  // the prefix is free
}

TEST(FakeSessionRepo, RevocationIsFinal) {
  FakeSessionRepo repo;
  const auto user = domain::UserId::new_id();
  // Two sessions for the same user mean revoke_all_for_user still finds one live session after s1
  // is revoked.
  auto s1 = run_blocking(
      repo.insert({.user_id = user, .access_token_hash = "a1", .refresh_token_hash = "r1"}));
  auto s2 = run_blocking(
      repo.insert({.user_id = user, .access_token_hash = "a2", .refresh_token_hash = "r2"}));
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(run_blocking(repo.find_by_refresh_hash("r1")), found(*s1));
  // rotate_access replaces the access hash, and the session is then found under the new hash.
  ASSERT_TRUE(run_blocking(repo.rotate_access(s1->id, "a1b", {}, {})));
  EXPECT_EQ(run_blocking(repo.find_by_access_hash("a1b"))->value().id, s1->id);

  ASSERT_TRUE(run_blocking(repo.revoke(s1->id)));
  // A revoked session is not found even under its current access hash.
  EXPECT_EQ(run_blocking(repo.find_by_access_hash("a1b")), none<domain::UserSession>());
  // A further revoke, touch or rotate_access on the revoked session each gets not_found.
  EXPECT_EQ(run_blocking(repo.revoke(s1->id)), std::unexpected(kNotFound));
  EXPECT_EQ(run_blocking(repo.touch(s1->id, {})), std::unexpected(kNotFound));
  EXPECT_EQ(run_blocking(repo.rotate_access(s1->id, "a1c", {}, {})), std::unexpected(kNotFound));
  // Only sessions still live are counted: s2 the first time and none the second time.
  EXPECT_EQ(run_blocking(repo.revoke_all_for_user(user)), 1u);
  EXPECT_EQ(run_blocking(repo.revoke_all_for_user(user)), 0u);
}

TEST(FakeFailures, FailNextFailsOnceAndFailAllUntilCleared) {
  FakeOrgRepo repo;
  const auto down = RepositoryError::backend("down");
  // fail_next arms a single failure. The first find_by_slug returns it and the following one
  // succeeds.
  repo.fail_next(down);
  EXPECT_EQ(run_blocking(repo.find_by_slug("x")), std::unexpected(down));
  EXPECT_TRUE(run_blocking(repo.find_by_slug("x")));
  // fail_all makes both find_by_slug and insert fail until clear_failures is called.
  repo.fail_all(down);
  EXPECT_EQ(run_blocking(repo.find_by_slug("x")), std::unexpected(down));
  EXPECT_EQ(run_blocking(repo.insert({"y", "Y"})), std::unexpected(down));
  repo.clear_failures();
  // insert works again after clearing, which shows no failure was left armed.
  EXPECT_TRUE(run_blocking(repo.insert({"y", "Y"})));
}

TEST(FakeRateLimiter, CountsLikeTheRealOneUnlessToldOtherwise) {
  using Outcome = app::RateLimitDecision::Outcome;
  FakeRateLimiter limiter;
  // The decision fields start with outcome and then remaining. With limit 2 the first hit leaves 1
  // remaining and the second leaves 0.
  EXPECT_EQ(run_blocking(limiter.hit("k", 2, 60)),
            (app::RateLimitDecision{Outcome::Allowed, 1, 0, 60}));
  EXPECT_EQ(run_blocking(limiter.hit("k", 2, 60)),
            (app::RateLimitDecision{Outcome::Allowed, 0, 0, 60}));
  // The third hit goes over the limit, so it comes back Limited with its third and fourth fields
  // both at the 60-second window.
  EXPECT_EQ(run_blocking(limiter.hit("k", 2, 60)),
            (app::RateLimitDecision{Outcome::Limited, 0, 60, 60}));

  const app::RateLimitDecision scripted{Outcome::Limited, 0, 7, 7};
  // A pushed decision is returned as is by the next hit, even for another key and limit.
  limiter.push_decision(scripted);
  EXPECT_EQ(run_blocking(limiter.hit("other", 5, 60)), scripted);
  limiter.fail_next({"redis: timed out"});
  EXPECT_EQ(run_blocking(limiter.hit("other", 5, 60)),
            std::unexpected(app::RateLimiterError{"redis: timed out"}));
  // Neither the scripted hit nor the failed hit added to the count for other.
  EXPECT_EQ(limiter.count("other"), 0u);  // neither counted
  // reset clears the count for k, so the next hit with limit 2 starts over with 1 remaining.
  limiter.reset("k");
  EXPECT_EQ(run_blocking(limiter.hit("k", 2, 60))->remaining, 1u);
  // hits() records every call made, scripted and failed ones included: three for k, two for other
  // and one after the reset.
  EXPECT_EQ(limiter.hits().size(), 6u);
}

TEST(FakeCapabilityResolver, AnswersTheGivenSetElseTheRoleDefaults) {
  FakeCapabilityResolver resolver;
  const auto org = domain::OrgId::new_id();
  const auto user = domain::UserId::new_id();
  // Without an override, resolve answers the role's default_capabilities.
  EXPECT_EQ(run_blocking(resolver.resolve(org, user, Role::Viewer)),
            Role(Role::Viewer).default_capabilities());
  domain::CapabilitySet only_audit;
  only_audit.insert(domain::Capability::ViewAuditLogs);
  // set overrides capabilities per user, and the override wins even when the Owner role is passed.
  resolver.set(user, only_audit);
  EXPECT_EQ(run_blocking(resolver.resolve(org, user, Role::Owner)), only_audit);
  // invalidate is recorded as an organization and user pair that the test reads back through
  // invalidations().
  run_blocking(resolver.invalidate(org, user));
  EXPECT_EQ(resolver.invalidations(),
            (std::vector<std::pair<domain::OrgId, domain::UserId>>{{org, user}}));
}

}  // namespace
}  // namespace fakes_test
}  // namespace kestro::testing_support
