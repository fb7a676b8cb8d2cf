// Memberships: one role per user and organization, at most one owner, and an ownership transfer
// that either moves the owner role whole or changes nothing.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_org_member_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_org_member_repo_pgtest {
namespace {

namespace asio = boost::asio;
using domain::OrgMember;
using app::RepositoryError;
using domain::Role;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_user;
using testing_support::run_blocking;

using RoleOf = std::optional<Role>;
using Count = std::optional<std::uint32_t>;

asio::awaitable<void> upsert_find_role_of() {
  auto pool = co_await make_pool();
  PgOrgMemberRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);

  // seed_user(pool, org) does not by itself create a membership row, so before any upsert both
  // lookups answer an empty optional, not an error.
  auto absent = co_await repo.find(org, user);
  EXPECT_EQ(found(absent), std::optional<OrgMember>());
  auto no_role = co_await repo.role_of(org, user);
  EXPECT_EQ(found(no_role), RoleOf());

  const OrgMember added_arg{.organization_id = org, .user_id = user, .role = Role::Admin};
  auto added = co_await repo.upsert(added_arg);
  KESTRO_CO_ASSERT(added.has_value()) << error_of(added);
  auto got = co_await repo.find(org, user);
  // The positional OrgMember{org, user, Role::Admin} matches the designated one above, so its
  // fields run organization, user, role; find returns the stored record whole.
  EXPECT_EQ(found(got), std::optional<OrgMember>(OrgMember{org, user, Role::Admin}));
  auto role = co_await repo.role_of(org, user);
  EXPECT_EQ(found(role), RoleOf(Role::Admin));

  // The existing membership takes the new role.
  const OrgMember again_arg{.organization_id = org, .user_id = user, .role = Role::Viewer};
  auto again = co_await repo.upsert(again_arg);
  KESTRO_CO_ASSERT(again.has_value()) << error_of(again);
  auto changed = co_await repo.role_of(org, user);
  EXPECT_EQ(found(changed), RoleOf(Role::Viewer));

  // Membership is per organization.
  auto other_org = co_await seed_org(pool);
  // other_org is fresh and has no rows. role_of matches on both ids, so the Viewer row kept under
  // org is not seen here.
  auto elsewhere = co_await repo.role_of(other_org, user);
  EXPECT_EQ(found(elsewhere), RoleOf());
}

TEST(PgOrgMemberRepo, UpsertCreatesThenChangesTheMembership) { run_blocking(upsert_find_role_of()); }

// Walks the single-owner rule. count_owners goes from zero to one. upsert and set_role are both
// refused when they would make a second owner, and the target's role is left as it was.
asio::awaitable<void> one_owner() {
  auto pool = co_await make_pool();
  PgOrgMemberRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto none = co_await repo.count_owners(org);
  // An organization with no members counts zero owners, a value rather than not-found.
  EXPECT_EQ(found(none), Count(0u));

  auto owner = co_await seed_user(pool, org);
  auto other = co_await seed_user(pool, org);
  const OrgMember made_arg{org, owner, Role::Owner};
  auto made = co_await repo.upsert(made_arg);
  KESTRO_CO_ASSERT(made.has_value()) << error_of(made);
  const OrgMember member_arg{org, other, Role::Developer};
  auto member = co_await repo.upsert(member_arg);
  KESTRO_CO_ASSERT(member.has_value()) << error_of(member);
  auto one = co_await repo.count_owners(org);
  EXPECT_EQ(found(one), Count(1u));

  // The index named here allows one owner per organization. A violation comes back as
  // unique_violation carrying the index name, and the test compares debug strings.
  const auto second_owner = RepositoryError::unique_violation("organization_members_owner_uidx");
  const OrgMember by_upsert_arg{org, other, Role::Owner};
  auto by_upsert = co_await repo.upsert(by_upsert_arg);
  EXPECT_EQ(error_of(by_upsert), second_owner.debug());
  // set_role trips the same index as upsert, so the error is identical whichever path tries to add
  // the second owner.
  auto by_set_role = co_await repo.set_role(org, other, Role::Owner);
  EXPECT_EQ(error_of(by_set_role), second_owner.debug());
  // Both refused writes left other's Developer role untouched.
  auto kept = co_await repo.role_of(org, other);
  EXPECT_EQ(found(kept), RoleOf(Role::Developer));

  auto set = co_await repo.set_role(org, other, Role::Operator);
  EXPECT_EQ(error_of(set), "ok");
  auto now_operator = co_await repo.role_of(org, other);
  EXPECT_EQ(found(now_operator), RoleOf(Role::Operator));
  // outsider is a user of the organization but has no membership row. set_role therefore has
  // nothing to update and answers not_found instead of inserting a row, unlike upsert.
  auto outsider = co_await seed_user(pool, org);
  auto not_member = co_await repo.set_role(org, outsider, Role::Viewer);
  EXPECT_EQ(error_of(not_member), RepositoryError::not_found().debug());
}

TEST(PgOrgMemberRepo, AnOrganizationHasAtMostOneOwner) { run_blocking(one_owner()); }

// Membership rows reference both a user and an organization. A fresh id for either breaks a
// foreign key (SQLSTATE 23503), which arrives as a backend error carrying that code.
asio::awaitable<void> unknown_references() {
  auto pool = co_await make_pool();
  PgOrgMemberRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  const auto fk = RepositoryError::backend("db error sqlstate=23503").debug();
  // new_id yields a well-formed id that names no stored user, so only the foreign key can refuse
  // it.
  const OrgMember no_user_arg{org, domain::UserId::new_id(), Role::Viewer};
  auto no_user = co_await repo.upsert(no_user_arg);
  EXPECT_EQ(error_of(no_user), fk);
  const OrgMember no_org_arg{domain::OrgId::new_id(), user, Role::Viewer};
  auto no_org = co_await repo.upsert(no_org_arg);
  EXPECT_EQ(error_of(no_org), fk);
}

TEST(PgOrgMemberRepo, UpsertForUnknownUserOrOrganizationFails) {
  run_blocking(unknown_references());
}

// roles_for_users answers one (user, role) pair per requested user who is a member of the
// organization. Users with no row are skipped.
asio::awaitable<void> roles_for_users() {
  auto pool = co_await make_pool();
  PgOrgMemberRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto a = co_await seed_user(pool, org);
  auto b = co_await seed_user(pool, org);
  auto outsider = co_await seed_user(pool, org);
  const OrgMember added_a_arg{org, a, Role::Admin};
  auto added_a = co_await repo.upsert(added_a_arg);
  const OrgMember added_b_arg{org, b, Role::Viewer};
  auto added_b = co_await repo.upsert(added_b_arg);
  KESTRO_CO_ASSERT(added_a.has_value() && added_b.has_value());

  // Braced lists stay out of co_await expressions (g++ 12).
  std::vector<domain::UserId> asked = {b, outsider, a, b};
  auto roles = co_await repo.roles_for_users(org, asked);
  KESTRO_CO_ASSERT(roles.has_value()) << error_of(roles);
  // The order of the returned pairs is not checked, so both sides are sorted by user id before
  // comparing.
  auto got = *roles;
  std::sort(got.begin(), got.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  // asked is {b, outsider, a, b}, yet only two pairs are expected: outsider has no row, and b,
  // asked twice, appears once.
  std::vector<std::pair<domain::UserId, Role>> expected = {{a, Role::Admin}, {b, Role::Viewer}};
  std::sort(expected.begin(), expected.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  EXPECT_EQ(got, expected);

  auto other_org = co_await seed_org(pool);
  std::vector<domain::UserId> members = {a, b};
  // The same users asked about under a fresh organization give an empty vector, not an error.
  auto elsewhere = co_await repo.roles_for_users(other_org, members);
  KESTRO_CO_ASSERT(elsewhere.has_value()) << error_of(elsewhere);
  EXPECT_TRUE(elsewhere->empty());

  // An empty page needs no statement: it answers even with the pool closed.
  pool.close();
  std::vector<domain::UserId> none;
  auto empty = co_await repo.roles_for_users(org, none);
  KESTRO_CO_ASSERT(empty.has_value()) << error_of(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PgOrgMemberRepo, RolesForUsersAnswersTheMembersAmongThem) { run_blocking(roles_for_users()); }

// One row of the transfer table. Indexes into the three seeded users pick the current and next
// owner, and roles_after holds each user's expected role afterward, with nullopt for no
// membership.
struct TransferCase {
  std::string name;
  // Members before the transfer: 0 owner, 1 admin; 2 is no member.
  int current;
  // Index of the user meant to receive ownership; it may equal current.
  int next;
  // Role given to the current owner once ownership has moved.
  Role demoted_role;
  std::string outcome;  // error_of() of the transfer
  // One entry per seeded user, indexed like users in transfer().
  std::vector<std::optional<Role>> roles_after;
};

// gtest uses this to print a parameter. Printing only the name keeps messages short instead of a
// raw byte dump of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class PgOrgMemberRepoTransfer : public testing::TestWithParam<TransferCase> {};

// Seeds user 0 as Owner and user 1 as Admin, and leaves user 2 outside. It then runs one transfer
// and checks every user's role, plus that one owner remains whether the transfer succeeded or not.
asio::awaitable<void> transfer(TransferCase c) {
  auto pool = co_await make_pool();
  PgOrgMemberRepo repo(pool);
  auto org = co_await seed_org(pool);
  std::vector<domain::UserId> users;
  // Exactly three users, matching the 0 to 2 indexes the cases use in current, next and
  // roles_after.
  for (int i = 0; i < 3; ++i) {
    auto user = co_await seed_user(pool, org);
    users.push_back(std::move(user));
  }
  const OrgMember owner_arg{org, users[0], Role::Owner};
  auto owner = co_await repo.upsert(owner_arg);
  const OrgMember admin_arg{org, users[1], Role::Admin};
  auto admin = co_await repo.upsert(admin_arg);
  KESTRO_CO_ASSERT(owner.has_value() && admin.has_value());

  auto moved = co_await repo.transfer_ownership(org, users[c.current], users[c.next],
                                                c.demoted_role);
  EXPECT_EQ(error_of(moved), c.outcome);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("user " + std::to_string(i));
    auto role = co_await repo.role_of(org, users[i]);
    EXPECT_EQ(found(role), RoleOf(c.roles_after[i]));
  }
  auto owners = co_await repo.count_owners(org);
  // Every case ends with one owner: a successful transfer moves the role, and a failed one must
  // leave the original in place.
  EXPECT_EQ(found(owners), Count(1u));
}

TEST_P(PgOrgMemberRepoTransfer, MovesTheOwnerRoleWholeOrChangesNothing) {
  run_blocking(transfer(GetParam()));
}

// Built at static initialization, before the table below that reads it.
const std::string kNotFound = RepositoryError::not_found().debug();

// OwnerToAdmin and DemotedToViewer move ownership from 0 to 1 and give 0 the demoted role.
// CurrentIsNotTheOwner passes the admin as current, and NextIsNotAMember passes the outsider as
// next; both give not_found with nothing changed. DemotedRoleIsOwner would leave two owners, so it
// is refused by the owner index with user 1 still Admin. SameUserStaysOwner transfers to oneself,
// succeeds, and user 0 keeps Owner rather than taking Admin.
INSTANTIATE_TEST_SUITE_P(
    All, PgOrgMemberRepoTransfer,
    testing::ValuesIn(std::vector<TransferCase>{
        {"OwnerToAdmin", 0, 1, Role::Admin, "ok", {Role::Admin, Role::Owner, std::nullopt}},
        {"DemotedToViewer", 0, 1, Role::Viewer, "ok", {Role::Viewer, Role::Owner, std::nullopt}},
        {"CurrentIsNotTheOwner", 1, 0, Role::Viewer, kNotFound,
         {Role::Owner, Role::Admin, std::nullopt}},
        {"NextIsNotAMember", 0, 2, Role::Admin, kNotFound,
         {Role::Owner, Role::Admin, std::nullopt}},
        {"DemotedRoleIsOwner", 0, 1, Role::Owner,
         RepositoryError::unique_violation("organization_members_owner_uidx").debug(),
         {Role::Owner, Role::Admin, std::nullopt}},
        {"SameUserStaysOwner", 0, 0, Role::Admin, "ok", {Role::Owner, Role::Admin, std::nullopt}},
    }),
    [](const auto& info) { return info.param.name; });

// Rows are built by a SELECT of literal values, so values the schema's checks refuse can reach
// the decoder too.
struct DecodeCase {
  std::string name;
  std::string organization_id;  // SQL expressions
  std::string user_id;
  std::string role;
  // Expected error_of() of decoding the row; "ok" when it decodes.
  std::string outcome;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PgOrgMemberRepoDecode : public testing::TestWithParam<DecodeCase> {};

// The three expressions are spliced into the SQL text as they stand. Each must already be valid
// SQL, such as a quoted literal, a call or a cast NULL.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  const std::string sql = "SELECT " + c.organization_id + " AS organization_id, " + c.user_id +
                          " AS user_id, " + c.role + " AS role";
  // The SELECT must succeed for the case to test the decoder; a failure here is a setup problem
  // and is reported with the pool's describe().
  auto row = co_await pool.query_one(pg::Statement{.sql = sql});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  EXPECT_EQ(error_of(decode_org_member_row(*row)), c.outcome);
}

TEST_P(PgOrgMemberRepoDecode, RefusesValuesOutsideTheDomain) { run_blocking(decode(GetParam())); }

// Fresh ids wrapped in single quotes so they read as SQL string literals, built once at static
// initialization.
const std::string kOrg = "'" + domain::OrgId::new_id().str() + "'";
const std::string kUser = "'" + domain::UserId::new_id().str() + "'";

// ShortOrgId is refused by the OrgId format check. UpperCaseUserId upper-cases a valid id in SQL
// and is refused. Role names match exactly: 'Owner' fails while 'developer' passes. A NULL role
// fails earlier, when the column is read, as a backend column error rather than an inconsistency.
INSTANTIATE_TEST_SUITE_P(
    All, PgOrgMemberRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", kOrg, kUser, "'developer'", "ok"},
        {"ShortOrgId", "'org_abc'", kUser, "'admin'", inconsistent("OrgId con formato inválido")},
        {"UpperCaseUserId", kOrg, "upper(" + kUser + ")", "'admin'",
         inconsistent("UserId con formato inválido")},
        {"UnknownRole", kOrg, kUser, "'superuser'",
         inconsistent("role fuera del catálogo conocido")},
        {"RoleIsCaseSensitive", kOrg, kUser, "'Owner'",
         inconsistent("role fuera del catálogo conocido")},
        {"NullRole", kOrg, kUser, "NULL::text", RepositoryError::backend("column error").debug()},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_org_member_repo_pgtest
}  // namespace kestro::infra
