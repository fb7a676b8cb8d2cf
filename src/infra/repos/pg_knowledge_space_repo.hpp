/*
 * Declares the PostgreSQL knowledge-space repository, whose only state is pool_, and the row
 * decoder that turns one row of the shared select list into a domain::KnowledgeSpace or a
 * repository error.
 */
#pragma once

#include "application/ports/knowledge_space_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Knowledge spaces over kestro.knowledge_spaces. Holds only the pool handle.
class PgKnowledgeSpaceRepo final : public app::KnowledgeSpaceRepo {
 public:
  explicit PgKnowledgeSpaceRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::KnowledgeSpaceRepo
  app::Awaitable<FindResult> find_by_id(domain::KnowledgeSpaceId id) override;
  // find matches both id and organization, while find_by_id ignores the organization.
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::KnowledgeSpaceId id) override;
  app::Awaitable<SpaceResult> insert(app::NewKnowledgeSpace space) override;
  // Returns an empty result when no active space of that organization matches.
  app::Awaitable<FindResult> update(domain::OrgId organization_id, domain::KnowledgeSpaceId id,
                                    app::KnowledgeSpacePatch patch) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::KnowledgeSpaceId id) override;
  // after is an exclusive id cursor, and results run from the highest id down.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  std::optional<domain::KnowledgeSpaceId> after,
                                  std::uint32_t limit) override;

 private:
  pg::Pool pool_;
};

// One row of the knowledge-space select list.
std::expected<domain::KnowledgeSpace, app::RepositoryError> decode_knowledge_space(
    const pg::Row& row);

}  // namespace kestro::infra
