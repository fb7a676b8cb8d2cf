#pragma once

// Embedding jobs: one row per ingestion run of a document. PgEmbeddingJobRepo in production,
// FakeEmbeddingJobRepo in tests.

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// The repository makes the id; status, attempts and times take their defaults.
struct NewEmbeddingJob {
  domain::OrgId organization_id;
  domain::DocumentId document_id;
};

class EmbeddingJobRepo {
 public:
  using FindResult = std::expected<std::optional<domain::EmbeddingJob>, RepositoryError>;
  using JobResult = std::expected<domain::EmbeddingJob, RepositoryError>;

  virtual ~EmbeddingJobRepo() = default;

  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::EmbeddingJobId id) = 0;
  virtual Awaitable<JobResult> insert(NewEmbeddingJob job) = 0;
  // Sets the status and last error; the start and finish stamps and the attempt count follow
  // from the new status. Returns the updated job, or nullopt when no row matched.
  virtual Awaitable<FindResult> update_status(domain::OrgId organization_id,
                                              domain::EmbeddingJobId id,
                                              domain::EmbeddingJobStatus status,
                                              std::optional<std::string> last_error) = 0;
  // The document's most recent job, or nullopt.
  virtual Awaitable<FindResult> latest_for_document(domain::DocumentId document_id) = 0;
};

}  // namespace kestro::app
