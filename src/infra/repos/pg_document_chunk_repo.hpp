/*
 * Declares the PostgreSQL-backed implementation of the document chunk repository port, plus the
 * row decoder for chunk rows. Every operation is a coroutine returning an awaitable result, and
 * the class holds only a connection pool handle. The decoder is declared outside the class so that
 * other code can turn a chunk row into a domain::DocumentChunk.
 */
#pragma once

#include "application/ports/document_chunk_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Document chunks over kestro.document_chunks. Holds only the pool handle.
class PgDocumentChunkRepo final : public app::DocumentChunkRepo {
 public:
  // Takes the pool by value and moves it in, so the caller's handle is left moved-from.
  explicit PgDocumentChunkRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::DocumentChunkRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::DocumentChunkId id) override;
  app::Awaitable<ChunkResult> insert(app::NewDocumentChunk chunk) override;
  app::Awaitable<ListResult> list_by_document(domain::OrgId organization_id,
                                              domain::DocumentId document_id) override;
  app::Awaitable<DoneResult> set_vector_point(domain::OrgId organization_id,
                                              domain::DocumentChunkId id,
                                              std::string vector_point_id) override;
  // Takes the whole batch by value and returns a list result rather than a single chunk.
  app::Awaitable<ListResult> insert_many(std::vector<app::NewDocumentChunk> chunks) override;
  // Takes a vector of chunk-to-point pairs for one organization, as the batch counterpart of
  // set_vector_point.
  app::Awaitable<DoneResult> set_vector_points(domain::OrgId organization_id,
                                               std::vector<app::ChunkVectorPoint> points) override;
  // Both deletes report a count result rather than a done result.
  app::Awaitable<CountResult> delete_by_document(domain::OrgId organization_id,
                                                 domain::DocumentId document_id) override;
  app::Awaitable<CountResult> delete_by_knowledge_space(
      domain::OrgId organization_id, domain::KnowledgeSpaceId knowledge_space_id) override;

 private:
  pg::Pool pool_;
};

// One row of the chunk select list.
std::expected<domain::DocumentChunk, app::RepositoryError> decode_document_chunk(
    const pg::Row& row);

}  // namespace kestro::infra
