/*
 * Declares the PostgreSQL side of the knowledge cleanup port. It pages through pending spaces and
 * documents after an optional id cursor, lists one space's document ids, reads the current time,
 * and marks a space or document cleaned against a cleanup start timestamp. Every call runs through
 * pool_, the only state.
 */
#pragma once

#include "application/ports/knowledge_cleanup_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// The cleanup marks of kestro.knowledge_spaces and kestro.documents. Holds only the pool handle.
class PgKnowledgeCleanupRepo final : public app::KnowledgeCleanupRepo {
 public:
  // Takes the pool handle by value and moves it in, so the repository keeps its own handle.
  explicit PgKnowledgeCleanupRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::KnowledgeCleanupRepo
  app::Awaitable<SpacesResult> pending_spaces(std::optional<domain::KnowledgeSpaceId> after,
                                              std::uint32_t limit) override;
  app::Awaitable<DocumentsResult> pending_documents(std::optional<domain::DocumentId> after,
                                                    std::uint32_t limit) override;
  app::Awaitable<IdsResult> space_document_ids(domain::OrgId organization_id,
                                               domain::KnowledgeSpaceId id) override;
  app::Awaitable<TimeResult> current_time() override;
  app::Awaitable<MarkResult> mark_space_cleaned(domain::OrgId organization_id,
                                                domain::KnowledgeSpaceId id,
                                                domain::Timestamp cleanup_started) override;
  app::Awaitable<MarkResult> mark_document_cleaned(domain::OrgId organization_id,
                                                   domain::DocumentId id,
                                                   domain::Timestamp cleanup_started) override;

 private:
  pg::Pool pool_;
};

}  // namespace kestro::infra
