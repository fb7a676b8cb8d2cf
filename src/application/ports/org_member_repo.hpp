#pragma once

// Memberships: the role of each user in an organization, with at most one owner per
// organization. PgOrgMemberRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"

namespace kestro::app {

struct OrgMember {
  domain::OrgId organization_id;
  domain::UserId user_id;
  domain::Role role = domain::Role::Viewer;

  friend bool operator==(const OrgMember&, const OrgMember&) = default;
};

class OrgMemberRepo {
 public:
  using FindResult = std::expected<std::optional<OrgMember>, RepositoryError>;
  using RoleResult = std::expected<std::optional<domain::Role>, RepositoryError>;
  using CountResult = std::expected<std::uint32_t, RepositoryError>;
  using RolesResult =
      std::expected<std::vector<std::pair<domain::UserId, domain::Role>>, RepositoryError>;
  using WriteResult = std::expected<void, RepositoryError>;

  virtual ~OrgMemberRepo() = default;

  // The membership, or nullopt when the user is not a member. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId org, domain::UserId user) = 0;
  // The member's role, or nullopt when the user is not a member. Reads only.
  virtual Awaitable<RoleResult> role_of(domain::OrgId org, domain::UserId user) = 0;
  // How many owners the organization has (0 or 1 while the schema holds).
  virtual Awaitable<CountResult> count_owners(domain::OrgId org) = 0;
  // Creates the membership or gives the existing one the new role. UniqueViolation
  // "organization_members_owner_uidx" for a second owner.
  virtual Awaitable<WriteResult> upsert(OrgMember member) = 0;
  // The roles of those of `users` who are members, in no particular order; an empty list asks
  // the database nothing.
  virtual Awaitable<RolesResult> roles_for_users(domain::OrgId org,
                                                 std::vector<domain::UserId> users) = 0;
  // NotFound when the user is not a member; UniqueViolation "organization_members_owner_uidx"
  // when making a second owner.
  virtual Awaitable<WriteResult> set_role(domain::OrgId org, domain::UserId user,
                                          domain::Role role) = 0;
  // In one transaction: `current` (who must be the owner) takes `demoted_role`, then `next`
  // (who must be a member) becomes the owner. NotFound, with nothing changed, when either
  // condition fails.
  virtual Awaitable<WriteResult> transfer_ownership(domain::OrgId org, domain::UserId current,
                                                    domain::UserId next,
                                                    domain::Role demoted_role) = 0;
};

}  // namespace kestro::app
