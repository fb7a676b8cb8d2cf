// Users: e-mails unique per organization ignoring case among live users, the cross-organization
// login look-up that answers only an unambiguous match, soft deletion, and key-paged lists.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/page_walk.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_user_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::NewUser;
using app::RepositoryError;
using domain::User;
using domain::UserStatus;
using identity_testing::at_unix;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::ids_of;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::unique_suffix;
using testing_support::run_blocking;

// The unique suffix keeps addresses apart between tests and runs, and the mixed case gives the
// case-insensitive checks letters to change.
std::string fresh_email() { return "Ana." + unique_suffix() + "@Example.test"; }

// Every user gets the same display name and password hash, which later checks compare back
// verbatim.
NewUser new_user(domain::OrgId org, std::string email) {
  return {.organization_id = std::move(org),
          .email = std::move(email),
          .display_name = "Ana",
          .password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
}

// Debug text of not_found, compared against error_of results throughout.
const std::string kNotFound = RepositoryError::not_found().debug();

// Inserts a user and reads it back by id and by e-mail, then covers explicit starting statuses and
// an unknown organization.
asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  const auto email = fresh_email();
  auto user = co_await repo.insert(new_user(org, email));
  KESTRO_CO_ASSERT(user.has_value()) << error_of(user);
  EXPECT_EQ(user->organization_id, org);
  EXPECT_EQ(user->email, email);  // stored as given
  EXPECT_EQ(user->display_name, "Ana");
  EXPECT_EQ(user->password_hash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");
  // A plain insert starts Active with no last login, and both stamps are equal because the same
  // insert sets them.
  EXPECT_EQ(user->status, UserStatus::Active);
  EXPECT_EQ(user->last_login_at, std::nullopt);
  EXPECT_EQ(user->created_at, user->updated_at);

  auto by_id = co_await repo.find_by_id(user->id);
  EXPECT_EQ(found(by_id), std::optional<User>(*user));
  // Lower-casing the stored address and still finding the user shows that find_by_email compares
  // without case.
  std::string lower = email;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto by_email = co_await repo.find_by_email(org, lower);
  EXPECT_EQ(found(by_email), std::optional<User>(*user));
  // The same address looked up in another organization finds nothing: the look-up is confined to
  // its organization and answers an empty optional rather than an error.
  auto other_org = co_await seed_org(pool);
  auto not_there = co_await repo.find_by_email(other_org, email);
  EXPECT_EQ(found(not_there), std::optional<User>());

  // insert_with_status sets the starting status directly, here Invited and then Disabled.
  auto invited = co_await repo.insert_with_status(new_user(org, fresh_email()),
                                                  UserStatus::Invited);
  KESTRO_CO_ASSERT(invited.has_value()) << error_of(invited);
  EXPECT_EQ(invited->status, UserStatus::Invited);
  auto disabled = co_await repo.insert_with_status(new_user(org, fresh_email()),
                                                   UserStatus::Disabled);
  KESTRO_CO_ASSERT(disabled.has_value()) << error_of(disabled);
  EXPECT_EQ(disabled->status, UserStatus::Disabled);

  // An organization id that names no row is refused by the foreign key, surfacing as a backend
  // error with SQLSTATE 23503.
  auto no_org = co_await repo.insert(new_user(domain::OrgId::new_id(), fresh_email()));
  EXPECT_EQ(error_of(no_org), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgUserRepo, InsertReturnsTheStoredUserAndFindsIgnoreEmailCase) {
  run_blocking(insert_and_find());
}

// Covers case-insensitive uniqueness within an organization, freedom across organizations, and
// reuse of an address after soft deletion.
asio::awaitable<void> email_uniqueness() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  const auto email = fresh_email();
  auto first = co_await repo.insert(new_user(org, email));
  KESTRO_CO_ASSERT(first.has_value()) << error_of(first);

  std::string upper = email;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The upper-cased copy of an address already used in the organization hits users_org_email_uidx,
  // so uniqueness ignores case.
  auto clash = co_await repo.insert(new_user(org, upper));
  EXPECT_EQ(error_of(clash), RepositoryError::unique_violation("users_org_email_uidx").debug());
  auto other_org = co_await seed_org(pool);
  // The same address in another organization is accepted, because uniqueness holds per
  // organization.
  auto elsewhere = co_await repo.insert(new_user(other_org, email));
  EXPECT_EQ(error_of(elsewhere), "ok");

  // After the soft delete the user is gone from both look-ups, and the upper-cased address can be
  // inserted again, so the unique index covers live users only.
  auto deleted = co_await repo.soft_delete(first->id);
  KESTRO_CO_ASSERT(deleted.has_value()) << error_of(deleted);
  auto gone = co_await repo.find_by_email(org, email);
  EXPECT_EQ(found(gone), std::optional<User>());
  auto gone_by_id = co_await repo.find_by_id(first->id);
  EXPECT_EQ(found(gone_by_id), std::optional<User>());
  auto reused = co_await repo.insert(new_user(org, upper));
  KESTRO_CO_ASSERT(reused.has_value()) << error_of(reused);
  // Looking up the original spelling now finds the new user, while the deleted one stays hidden.
  auto got = co_await repo.find_by_email(org, email);
  EXPECT_EQ(found(got), std::optional<User>(*reused));
}

TEST(PgUserRepo, EmailIsUniqueAmongLiveUsersOfAnOrganizationIgnoringCase) {
  run_blocking(email_uniqueness());
}

// The any-organization look-up answers a user only when exactly one live user matches.
asio::awaitable<void> any_org_lookup() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org_a = co_await seed_org(pool);
  auto org_b = co_await seed_org(pool);
  const auto email = fresh_email();

  // No match gives an empty optional, not an error.
  auto none = co_await repo.find_by_email_any_org(email);
  EXPECT_EQ(found(none), std::optional<User>());
  auto a = co_await repo.insert(new_user(org_a, email));
  KESTRO_CO_ASSERT(a.has_value()) << error_of(a);
  auto unique = co_await repo.find_by_email_any_org(email);
  EXPECT_EQ(found(unique), std::optional<User>(*a));

  std::string upper = email;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto b = co_await repo.insert(new_user(org_b, upper));
  KESTRO_CO_ASSERT(b.has_value()) << error_of(b);
  // A second live match in another organization, differing only in case, makes the answer empty
  // rather than picking one of the two.
  auto ambiguous = co_await repo.find_by_email_any_org(email);
  EXPECT_EQ(found(ambiguous), std::optional<User>());

  // Soft-deleting one of the two leaves b as the single live match, so deleted users are not
  // counted.
  auto deleted = co_await repo.soft_delete(a->id);
  KESTRO_CO_ASSERT(deleted.has_value());
  auto remaining = co_await repo.find_by_email_any_org(email);
  EXPECT_EQ(found(remaining), std::optional<User>(*b));
}

TEST(PgUserRepo, FindByEmailAnyOrgAnswersOnlyAnUnambiguousLiveUser) {
  run_blocking(any_org_lookup());
}

// Patches, password and login updates on a live user, then the same calls on a deleted and on an
// unknown user.
asio::awaitable<void> updates() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await repo.insert(new_user(org, fresh_email()));
  KESTRO_CO_ASSERT(user.has_value()) << error_of(user);

  const app::UserPatch same_arg{};
  // An empty patch changes nothing but updated_at, which must move strictly forward. The new stamp
  // is copied into expected so that every other field is still checked.
  auto same = co_await repo.update(user->id, same_arg);
  KESTRO_CO_ASSERT(same.has_value()) << error_of(same);
  User expected = *user;
  expected.updated_at = same->updated_at;
  EXPECT_EQ(*same, expected);
  EXPECT_GT(same->updated_at, user->updated_at);

  // Patches keep absent members: setting status leaves the name, and the rename that follows
  // leaves Disabled in place.
  const app::UserPatch patched_arg{.status = UserStatus::Disabled};
  auto patched = co_await repo.update(user->id, patched_arg);
  KESTRO_CO_ASSERT(patched.has_value()) << error_of(patched);
  EXPECT_EQ(patched->status, UserStatus::Disabled);
  EXPECT_EQ(patched->display_name, "Ana");
  const app::UserPatch renamed_arg{.display_name = "Ana María"};
  auto renamed = co_await repo.update(user->id, renamed_arg);
  KESTRO_CO_ASSERT(renamed.has_value()) << error_of(renamed);
  EXPECT_EQ(renamed->status, UserStatus::Disabled);
  EXPECT_EQ(renamed->display_name, "Ana María");

  // Both calls report success, and a fresh read shows the new hash and the login stamp.
  auto rehashed = co_await repo.update_password_hash(user->id, "new-hash");
  EXPECT_EQ(error_of(rehashed), "ok");
  auto touched = co_await repo.touch_last_login(user->id, at_unix(1'780'000'000));
  EXPECT_EQ(error_of(touched), "ok");
  auto got = co_await repo.find_by_id(user->id);
  KESTRO_CO_ASSERT(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->password_hash, "new-hash");
  EXPECT_EQ((*got)->last_login_at, at_unix(1'780'000'000));

  // Once soft-deleted, the user refuses update, password change and login touch with not_found,
  // the same answer as an id that never existed.
  auto deleted = co_await repo.soft_delete(user->id);
  KESTRO_CO_ASSERT(deleted.has_value());
  const app::UserPatch update_deleted_arg{.display_name = "X"};
  auto update_deleted = co_await repo.update(user->id, update_deleted_arg);
  EXPECT_EQ(error_of(update_deleted), kNotFound);
  auto hash_deleted = co_await repo.update_password_hash(user->id, "x");
  EXPECT_EQ(error_of(hash_deleted), kNotFound);
  auto touch_deleted = co_await repo.touch_last_login(user->id, at_unix(1'780'000'001));
  EXPECT_EQ(error_of(touch_deleted), kNotFound);
  const app::UserPatch unknown_arg{};
  auto unknown = co_await repo.update(domain::UserId::new_id(), unknown_arg);
  EXPECT_EQ(error_of(unknown), kNotFound);
}

TEST(PgUserRepo, UpdatesApplyToLiveUsersOnly) { run_blocking(updates()); }

// Repeated soft deletion and deletion of an unknown id.
asio::awaitable<void> soft_delete_twice() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await repo.insert(new_user(org, fresh_email()));
  KESTRO_CO_ASSERT(user.has_value()) << error_of(user);
  // deleted_at is read with raw SQL because the repository's reads hide deleted users.
  constexpr pg::Statement kDeletedAt{.sql = "SELECT deleted_at FROM kestro.users WHERE id = $1"};

  auto first = co_await repo.soft_delete(user->id);
  EXPECT_EQ(error_of(first), "ok");
  auto stamp1 = co_await pool.query_one(kDeletedAt, user->id);
  KESTRO_CO_ASSERT(stamp1.has_value());
  // Deleting an already deleted user still succeeds and moves deleted_at forward, so the stamp is
  // rewritten on each call; only an unknown id gets not_found.
  auto second = co_await repo.soft_delete(user->id);
  EXPECT_EQ(error_of(second), "ok");
  auto stamp2 = co_await pool.query_one(kDeletedAt, user->id);
  KESTRO_CO_ASSERT(stamp2.has_value());
  EXPECT_GT(stamp2->get<pg::Timestamp>("deleted_at").value(),
            stamp1->get<pg::Timestamp>("deleted_at").value());

  auto unknown = co_await repo.soft_delete(domain::UserId::new_id());
  EXPECT_EQ(error_of(unknown), kNotFound);
}

TEST(PgUserRepo, SoftDeleteSucceedsAgainOnADeletedUserAndRefusesUnknownIds) {
  run_blocking(soft_delete_twice());
}

// Users inserted in one statement; returns their ids.
asio::awaitable<std::vector<std::string>> bulk_users(pg::Pool& pool, domain::OrgId org, int n) {
  // unnest turns the text array into one row per id, and each id also forms its own e-mail by
  // appending '@bulk.test', so the addresses never clash.
  constexpr pg::Statement kBulk{
      .sql = "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
             "SELECT id, $1, id || '@bulk.test', 'Bulk', 'hash' FROM unnest($2::text[]) AS id"};
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(domain::UserId::new_id().str());
  auto done = co_await pool.execute(kBulk, org, ids);
  // value_or(0) makes a failed statement show up as a count of 0 against n.
  EXPECT_EQ(done.value_or(0), static_cast<std::uint64_t>(n));
  co_return ids;
}

// Five users in one organization, one deleted, walked two at a time below each cursor.
asio::awaitable<void> paging() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto ids = co_await bulk_users(pool, org, 5);
  auto other_org = co_await seed_org(pool);
  // One user in another organization must never appear in this organization's pages.
  auto other = co_await bulk_users(pool, other_org, 1);
  // Pages are expected in descending id order, so the ids are sorted from largest to smallest.
  std::sort(ids.rbegin(), ids.rend());
  // A deleted user leaves the list.
  auto deleted = co_await repo.soft_delete(domain::UserId::parse(ids[1]).value());
  KESTRO_CO_ASSERT(deleted.has_value());
  // The deleted id is dropped from the expectation; the four left run [0],[1] on the first page
  // and [2],[3] on the second.
  ids.erase(ids.begin() + 1);

  auto page1 = co_await repo.list_by_org(org, std::nullopt, 2);
  KESTRO_CO_ASSERT(page1.has_value()) << error_of(page1);
  EXPECT_EQ(ids_of(*page1), std::vector<std::string>(ids.begin(), ids.begin() + 2));
  // The cursor is the last id of the previous page, and the next page starts strictly below it.
  auto page2 = co_await repo.list_by_org(org, page1->back().id, 2);
  KESTRO_CO_ASSERT(page2.has_value()) << error_of(page2);
  EXPECT_EQ(ids_of(*page2), std::vector<std::string>(ids.begin() + 2, ids.end()));
  // The third page, below the smallest id, is empty rather than an error.
  auto page3 = co_await repo.list_by_org(org, page2->back().id, 2);
  KESTRO_CO_ASSERT(page3.has_value()) << error_of(page3);
  EXPECT_TRUE(page3->empty());

  // A limit of 0 returns one user, the largest id, so zero acts as one.
  auto zero = co_await repo.list_by_org(org, std::nullopt, 0);
  KESTRO_CO_ASSERT(zero.has_value()) << error_of(zero);
  EXPECT_EQ(ids_of(*zero), std::vector<std::string>{ids.front()});
}

TEST(PgUserRepo, ListByOrgPagesByDescendingIdBelowTheCursor) { run_blocking(paging()); }

asio::awaitable<void> page_limit_cap() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  // 201 users is one more than the cap, so a page of 200 shows that the cap, not the row count,
  // limited the result.
  auto ids = co_await bulk_users(pool, org, 201);
  auto page = co_await repo.list_by_org(org, std::nullopt, 1000);
  KESTRO_CO_ASSERT(page.has_value()) << error_of(page);
  EXPECT_EQ(page->size(), 200u);
}

TEST(PgUserRepo, ListByOrgReturnsAtMost200) { run_blocking(page_limit_cap()); }

// A stored row with a malformed id breaks both look-ups, then hand-built rows are decoded one rule
// at a time.
asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  PgUserRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto good = co_await bulk_users(pool, org, 1);
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
             "VALUES ($1, $2, $3, 'Raw', 'hash')"};
  const auto email = fresh_email();
  // The raw row has an id too short to parse; inserting it straight through the pool gets past the
  // repository's own checks.
  auto raw = co_await pool.execute(kRaw, identity_testing::short_id("usr"), org, email);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();

  const auto bad_id = inconsistent("UserId con formato inválido");
  // Only the raw row carries this address, so the look-up finds a single match and then fails
  // while decoding its id.
  auto one = co_await repo.find_by_email_any_org(email);
  EXPECT_EQ(error_of(one), bad_id);
  // One bad row fails the whole list.
  auto list = co_await repo.list_by_org(org, std::nullopt, 10);
  EXPECT_EQ(error_of(list), bad_id);

  struct Case {
    std::string name;
    std::string organization_id;  // SQL expressions
    std::string status;
    std::string email;
    std::string outcome;
  };
  const std::string org_text = "'" + org.str() + "'";
  // Status must match the known set with exact case, so 'deleted' and 'ACTIVE' are both refused as
  // inconsistent. A NULL e-mail fails while reading the column and is reported as a backend error
  // rather than an inconsistency.
  const std::vector<Case> cases = {
      {"valid", org_text, "'invited'", "'a@b.c'", "ok"},
      {"short organization id", "'org_x'", "'active'", "'a@b.c'",
       inconsistent("OrgId con formato inválido")},
      {"status outside the set", org_text, "'deleted'", "'a@b.c'",
       inconsistent("status fuera del catálogo conocido")},
      {"status in upper case", org_text, "'ACTIVE'", "'a@b.c'",
       inconsistent("status fuera del catálogo conocido")},
      {"null e-mail", org_text, "'active'", "NULL::text",
       RepositoryError::backend("column error").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is built from literals with the good id, so only the case's own columns can fail.
    const std::string sql = "SELECT '" + good.front() + "'::text AS id, " + c.organization_id +
                            " AS organization_id, " + c.email +
                            " AS email, 'N' AS display_name, 'h' AS password_hash, " + c.status +
                            " AS status, NULL::timestamptz AS last_login_at, now() AS "
                            "created_at, now() AS updated_at";
    auto row = co_await pool.query_one(pg::Statement{.sql = sql});
    KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
    EXPECT_EQ(error_of(decode_user_row(*row)), c.outcome);
  }
}

TEST(PgUserRepo, RowsBreakingDomainRulesAreReportedAsInconsistent) {
  run_blocking(malformed_rows());
}

}  // namespace
}  // namespace pg_user_repo_pgtest
}  // namespace kestro::infra
