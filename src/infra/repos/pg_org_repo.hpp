#pragma once

#include "application/ports/org_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Organizations over kestro.organizations. Holds only the pool handle.
class PgOrgRepo final : public app::OrgRepo {
 public:
  explicit PgOrgRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::OrgRepo
  app::Awaitable<FindResult> find_by_id(domain::OrgId id) override;
  app::Awaitable<FindResult> find_by_slug(std::string slug) override;
  app::Awaitable<OrgResult> insert(app::NewOrganization org) override;
  app::Awaitable<OrgResult> update(domain::OrgId id, app::OrganizationPatch patch) override;

 private:
  pg::Pool pool_;
};

// One row of the organization select list.
std::expected<app::Organization, app::RepositoryError> decode_organization_row(const pg::Row& row);

}  // namespace kestro::infra
