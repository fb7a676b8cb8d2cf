/*
 * Declares the PostgreSQL-backed membership repository behind the app::OrgMemberRepo port, and the
 * decoder that turns one membership row into a domain::OrgMember. Each port method is a coroutine
 * that returns an app::Awaitable of the port's own result type. All of them work through the
 * single pg::Pool moved in at construction. The decoder sits at namespace scope beside the class
 * rather than inside it.
 */
#pragma once

#include "application/ports/org_member_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Memberships over kestro.organization_members. Holds only the pool handle.
class PgOrgMemberRepo final : public app::OrgMemberRepo {
 public:
  explicit PgOrgMemberRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::OrgMemberRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::UserId user) override;
  app::Awaitable<RoleResult> role_of(domain::OrgId org, domain::UserId user) override;
  app::Awaitable<CountResult> count_owners(domain::OrgId org) override;
  app::Awaitable<DoneResult> upsert(domain::OrgMember member) override;
  app::Awaitable<RolesResult> roles_for_users(domain::OrgId org,
                                              std::vector<domain::UserId> users) override;
  app::Awaitable<DoneResult> set_role(domain::OrgId org, domain::UserId user,
                                       domain::Role role) override;
  app::Awaitable<DoneResult> transfer_ownership(domain::OrgId org, domain::UserId current,
                                                 domain::UserId next,
                                                 domain::Role demoted_role) override;

 private:
  pg::Pool pool_;
};

// One row of "organization_id, user_id, role".
std::expected<domain::OrgMember, app::RepositoryError> decode_org_member_row(const pg::Row& row);

}  // namespace kestro::infra
