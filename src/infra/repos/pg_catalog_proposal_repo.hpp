#pragma once

#include "application/ports/catalog_proposal_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Catalog change proposals over kestro.catalog_change_proposals. Holds only the pool handle.
class PgCatalogProposalRepo final : public app::CatalogProposalRepo {
 public:
  explicit PgCatalogProposalRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::CatalogProposalRepo
  app::Awaitable<FindResult> find_by_id(domain::CatalogProposalId id) override;
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::CatalogProposalId id) override;
  app::Awaitable<InsertResult> insert(app::NewCatalogProposal proposal) override;
  app::Awaitable<FindResult> decide(domain::OrgId organization_id, domain::CatalogProposalId id,
                                    domain::ProposalStatus status, domain::UserId decided_by,
                                    domain::Timestamp decided_at) override;
  app::Awaitable<FindResult> decide_if_pending(domain::OrgId organization_id,
                                               domain::CatalogProposalId id,
                                               domain::ProposalStatus status,
                                               domain::UserId decided_by,
                                               domain::Timestamp decided_at) override;
  app::Awaitable<CountResult> expire_pending(domain::OrgId organization_id) override;
  // Pages run on (created_at, id) in listing order, the cursor looked up within the
  // organization, as the audit log pages.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  app::CatalogProposalQuery query) override;

 private:
  pg::Pool pool_;
};

// One row of the proposal select list; failures are labelled
// "catalog_change_proposals.<column>".
std::expected<app::CatalogProposal, app::RepositoryError> decode_catalog_proposal(
    const pg::Row& row);

}  // namespace kestro::infra
