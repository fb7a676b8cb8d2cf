/*
 * Manages rows in kestro.organization_members, each tying a user to an organization with a role.
 * Single-row reads decode through decode_org_member_row or read_role. Writes go through execute
 * and report only success or a mapped error, and roles_for_users fetches many roles in one query.
 * transfer_ownership runs two updates inside one transaction, so either both role changes apply or
 * neither does.
 */
#include "infra/repos/pg_org_member_repo.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_org_member_repo_local {
namespace {

// Rejection text for a stored role that domain::Role does not parse, shared by read_role and
// roles_for_users.
constexpr std::string_view kRoleRejection = "role fuera del catálogo conocido";

constexpr pg::Statement kFind{
    .name = "org_member_find",
    .sql = "SELECT organization_id, user_id, role FROM kestro.organization_members "
           "WHERE organization_id = $1 AND user_id = $2"};
constexpr pg::Statement kRoleOf{
    .name = "org_member_role_of",
    .sql = "SELECT role FROM kestro.organization_members "
           "WHERE organization_id = $1 AND user_id = $2"};
// Counts the owners of one organization, matching the owner role by its literal word.
constexpr pg::Statement kCountOwners{
    .name = "org_member_count_owners",
    .sql = "SELECT COUNT(*) FROM kestro.organization_members "
           "WHERE organization_id = $1 AND role = 'owner'"};
// Adding a member who already exists overwrites the role instead of failing.
constexpr pg::Statement kUpsert{
    .name = "org_member_upsert",
    .sql = "INSERT INTO kestro.organization_members (organization_id, user_id, role) "
           "VALUES ($1, $2, $3) "
           "ON CONFLICT (organization_id, user_id) DO UPDATE SET role = EXCLUDED.role"};
// $2 is a text array of user ids; users without a row in the organization are simply missing from
// the result.
constexpr pg::Statement kRolesForUsers{
    .name = "org_member_roles_for_users",
    .sql = "SELECT user_id, role FROM kestro.organization_members "
           "WHERE organization_id = $1 AND user_id = ANY($2)"};
constexpr pg::Statement kSetRole{
    .name = "org_member_set_role",
    .sql = "UPDATE kestro.organization_members SET role = $1 "
           "WHERE organization_id = $2 AND user_id = $3"};
// Matches only while current is still owner, so a caller working from stale data changes nothing
// and gets not_found.
constexpr pg::Statement kDemoteOwner{
    .name = "org_member_demote_owner",
    .sql = "UPDATE kestro.organization_members SET role = $1 "
           "WHERE organization_id = $2 AND user_id = $3 AND role = 'owner'"};
// Changes nothing when next has no row in the organization or is already owner.
constexpr pg::Statement kPromoteOwner{
    .name = "org_member_promote_owner",
    .sql = "UPDATE kestro.organization_members SET role = 'owner' "
           "WHERE organization_id = $1 AND user_id = $2 AND role <> 'owner'"};

RowResult<domain::Role> read_role(const pg::Row& row) {
  return read_word<domain::Role>(row, "role", kRoleRejection);
}

}  // namespace
}  // namespace pg_org_member_repo_local

std::expected<domain::OrgMember, app::RepositoryError> decode_org_member_row(const pg::Row& row) {
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto user = read_id<domain::UserId>(row, "user_id");
  if (!user) return std::unexpected(std::move(user.error()));
  auto role = pg_org_member_repo_local::read_role(row);
  if (!role) return std::unexpected(std::move(role.error()));
  return domain::OrgMember{.organization_id = std::move(*org), .user_id = std::move(*user),
                        .role = *role};
}

auto PgOrgMemberRepo::find(domain::OrgId org, domain::UserId user) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_org_member_repo_local::kFind, org, user);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto member = decode_org_member_row(**row);
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return std::move(*member);
}

auto PgOrgMemberRepo::role_of(domain::OrgId org, domain::UserId user)
    -> app::Awaitable<RoleResult> {
  // Reads only the role column; no row means the user is not a member.
  auto row = co_await pool_.query_optional(pg_org_member_repo_local::kRoleOf, org, user);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  if (!*row) co_return std::nullopt;
  auto role = pg_org_member_repo_local::read_role(**row);
  if (!role) co_return std::unexpected(std::move(role.error()));
  co_return *role;
}

auto PgOrgMemberRepo::count_owners(domain::OrgId org) -> app::Awaitable<CountResult> {
  auto row = co_await pool_.query_one(pg_org_member_repo_local::kCountOwners, org);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // COUNT(*) comes back as bigint, so column 0 is read as int64 before saturate_count converts it.
  auto n = row->get<std::int64_t>(0);
  if (!n) co_return std::unexpected(map_database_error(n.error()));
  co_return saturate_count(*n);
}

auto PgOrgMemberRepo::upsert(domain::OrgMember member) -> app::Awaitable<DoneResult> {
  auto done = co_await pool_.execute(pg_org_member_repo_local::kUpsert, member.organization_id,
                                     member.user_id, member.role.text());
  // The affected-row count is not checked, since the upsert either inserts or updates in every
  // case.
  if (!done) co_return std::unexpected(map_database_error(done.error()));
  co_return DoneResult();
}

auto PgOrgMemberRepo::roles_for_users(domain::OrgId org, std::vector<domain::UserId> users)
    -> app::Awaitable<RolesResult> {
  RolesResult::value_type roles;
  // An empty list returns an empty result without sending a query.
  if (users.empty()) co_return roles;
  std::vector<std::string> ids;
  ids.reserve(users.size());
  // The ids are turned into strings so they can be bound as the $2 array.
  for (auto& user : users) ids.push_back(std::move(user).str());
  auto rows = co_await pool_.query(pg_org_member_repo_local::kRolesForUsers, org, ids);
  if (!rows) co_return std::unexpected(map_database_error(rows.error()));
  roles.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    // Both columns are read before either is judged.
    auto user_text = get_column<std::string>(row, "user_id");
    if (!user_text) co_return std::unexpected(std::move(user_text.error()));
    auto role_text = get_column<std::string>(row, "role");
    if (!role_text) co_return std::unexpected(std::move(role_text.error()));
    auto user = domain::UserId::from_string(std::move(*user_text));
    // A user id or role that the domain refuses fails the whole call as an inconsistent row, and
    // the roles already collected are discarded.
    if (!user) co_return std::unexpected(inconsistent_row_error(*domain::UserId::rejection_text()));
    auto role = domain::Role::parse(*role_text);
    if (!role)
      co_return std::unexpected(inconsistent_row_error(pg_org_member_repo_local::kRoleRejection));
    // There is no ORDER BY, so results come in database order, not in the order of users.
    roles.emplace_back(std::move(*user), *role);
  }
  co_return roles;
}

auto PgOrgMemberRepo::set_role(domain::OrgId org, domain::UserId user, domain::Role role)
    -> app::Awaitable<DoneResult> {
  auto changed = co_await pool_.execute(pg_org_member_repo_local::kSetRole, role.text(), org, user);
  // The changed-row count goes to require_changed_row, which decides what a missing member
  // returns.
  co_return require_changed_row(changed);
}

auto PgOrgMemberRepo::transfer_ownership(domain::OrgId org, domain::UserId current,
                                         domain::UserId next, domain::Role demoted_role)
    -> app::Awaitable<DoneResult> {
  auto tx = co_await pool_.begin();
  if (!tx) co_return std::unexpected(map_database_error(tx.error()));
  // Demote before promoting: the owner index admits one owner row after every statement, and
  // an early return leaves the transaction uncommitted, so it rolls back.
  auto demoted = co_await tx->execute(pg_org_member_repo_local::kDemoteOwner, demoted_role.text(),
                                      org, current);
  if (!demoted) co_return std::unexpected(map_database_error(demoted.error()));
  // Zero rows means current is not a member of org or is not its owner, and this is reported as
  // not_found.
  if (*demoted == 0) co_return std::unexpected(app::RepositoryError::not_found());
  auto promoted = co_await tx->execute(pg_org_member_repo_local::kPromoteOwner, org, next);
  if (!promoted) co_return std::unexpected(map_database_error(promoted.error()));
  // Zero rows means next is not a member or is already owner.
  if (*promoted == 0) co_return std::unexpected(app::RepositoryError::not_found());
  // Only a successful commit makes both role changes visible.
  auto committed = co_await tx->commit();
  if (!committed) co_return std::unexpected(map_database_error(committed.error()));
  co_return DoneResult();
}

}  // namespace kestro::infra
