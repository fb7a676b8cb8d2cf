#pragma once

// Memberships: the role of a user in an organization. PgOrgMemberRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/user.hpp"

namespace kestro::app {

class OrgMemberRepo {
 public:
  using FindResult = std::expected<std::optional<domain::OrgMember>, RepositoryError>;
  using RoleResult = std::expected<std::optional<domain::Role>, RepositoryError>;
  using CountResult = std::expected<std::uint32_t, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using RolesResult =
      std::expected<std::vector<std::pair<domain::UserId, domain::Role>>, RepositoryError>;

  virtual ~OrgMemberRepo() = default;

  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::UserId user_id) = 0;
  // The member's role, or nullopt when the user is not a member. A stored role outside the five
  // is an inconsistent row (Backend).
  virtual Awaitable<RoleResult> role_of(domain::OrgId organization_id, domain::UserId user_id) = 0;
  virtual Awaitable<CountResult> count_owners(domain::OrgId organization_id) = 0;
  // Inserts the membership or gives an existing one the new role.
  virtual Awaitable<DoneResult> upsert(domain::OrgMember member) = 0;
  // The roles of those of `user_ids` who are members; no statement for an empty list.
  virtual Awaitable<RolesResult> roles_for_users(domain::OrgId organization_id,
                                                 std::vector<domain::UserId> user_ids) = 0;
  // NotFound when the user is not a member.
  virtual Awaitable<DoneResult> set_role(domain::OrgId organization_id, domain::UserId user_id,
                                         domain::Role role) = 0;
  // One transaction: demotes the current owner to `demoted_role`, then promotes the new one;
  // NotFound (and nothing changed) when either step finds no row.
  virtual Awaitable<DoneResult> transfer_ownership(domain::OrgId organization_id,
                                                   domain::UserId current_owner,
                                                   domain::UserId new_owner,
                                                   domain::Role demoted_role) = 0;
};

}  // namespace kestro::app
