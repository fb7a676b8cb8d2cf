/*
 * Declares the PostgreSQL implementation of the app::EmbeddingJobRepo port for
 * kestro.embedding_jobs. Its four coroutine methods each return an awaitable result, and a free
 * row decoder is visible to any file that includes this header.
 */
#pragma once

#include "application/ports/embedding_job_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Embedding jobs over kestro.embedding_jobs. Holds only the pool handle.
class PgEmbeddingJobRepo final : public app::EmbeddingJobRepo {
 public:
  // Takes the pool by value and moves it into pool_, so each repository holds its own pool handle.
  explicit PgEmbeddingJobRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::EmbeddingJobRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id,
                                  domain::EmbeddingJobId id) override;
  app::Awaitable<JobResult> insert(app::NewEmbeddingJob job) override;
  app::Awaitable<FindResult> update_status(domain::OrgId organization_id,
                                           domain::EmbeddingJobId id,
                                           domain::EmbeddingJobStatus status,
                                           std::optional<std::string> last_error) override;
  app::Awaitable<FindResult> latest_for_document(domain::DocumentId document_id) override;

 private:
  pg::Pool pool_;
};

// One row of the embedding-job select list.
std::expected<domain::EmbeddingJob, app::RepositoryError> decode_embedding_job(
    const pg::Row& row);

}  // namespace kestro::infra
