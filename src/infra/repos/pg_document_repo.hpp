/*
 * Declares the PostgreSQL-backed document repository that implements app::DocumentRepo, and the
 * decode_document function shared by its queries. Each method is a coroutine returning an
 * awaitable result, and the only state is the pool handle.
 */
#pragma once

#include "application/ports/document_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Knowledge documents over kestro.documents. Holds only the pool handle.
class PgDocumentRepo final : public app::DocumentRepo {
 public:
  // Takes the pool by value and moves it in.
  explicit PgDocumentRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::DocumentRepo
  app::Awaitable<FindResult> find_by_id(domain::DocumentId id) override;
  // Scoped by organization as well as id, unlike find_by_id.
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::DocumentId id) override;
  app::Awaitable<DocumentResult> insert(app::NewDocument document) override;
  app::Awaitable<FindResult> update_status(domain::OrgId organization_id, domain::DocumentId id,
                                           domain::DocumentStatus status,
                                           std::optional<std::string> error_message) override;
  // Returns the document only when the claim succeeds; otherwise the result is empty.
  app::Awaitable<FindResult> claim_for_ingestion(domain::OrgId organization_id,
                                                domain::DocumentId id) override;
  app::Awaitable<DoneResult> soft_delete(domain::OrgId organization_id,
                                         domain::DocumentId id) override;
  app::Awaitable<ListResult> list(app::DocumentQuery query) override;
  // Takes the ids to check by value and returns those still live in the organization.
  app::Awaitable<IdsResult> live_ids(domain::OrgId organization_id,
                                     std::vector<std::string> ids) override;

 private:
  pg::Pool pool_;
};

// One row of the document select list.
std::expected<domain::Document, app::RepositoryError> decode_document(const pg::Row& row);

}  // namespace kestro::infra
