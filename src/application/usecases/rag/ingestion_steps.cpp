/*
 * Wraps the two status updates of an ingestion run, one for the embedding job and one for the
 * document. Each is a coroutine that awaits one repository call and maps any repository error
 * through document_repository_error, so every failure carries the reason "rag_repo_failure".
 */
#include "application/usecases/rag/ingestion_steps.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::app {

Awaitable<std::expected<void, IngestionFailure>> mark_embedding_job_ingestion(
    EmbeddingJobRepo& jobs, domain::OrgId organization_id, domain::EmbeddingJobId job_id,
    domain::EmbeddingJobStatus status, std::optional<std::string> last_error) {
  auto updated = co_await jobs.update_status(std::move(organization_id), std::move(job_id),
                                             status, std::move(last_error));
  // The job repository's error goes through the document mapper as well, so a failed job update
  // reports the same reason code as a failed document update.
  if (!updated) co_return std::unexpected(document_repository_error(updated.error()));
  co_return std::expected<void, IngestionFailure>{};
}

Awaitable<std::expected<std::optional<domain::Document>, IngestionFailure>>
mark_document_ingestion(DocumentRepo& documents, domain::OrgId organization_id,
                        domain::DocumentId document_id, domain::DocumentStatus status,
                        std::optional<std::string> error_message) {
  auto updated = co_await documents.update_status(std::move(organization_id),
                                                  std::move(document_id), status,
                                                  std::move(error_message));
  if (!updated) co_return std::unexpected(document_repository_error(updated.error()));
  // The optional is passed through as it came, so a repository nullopt stays a success holding
  // nullopt here and is not turned into a failure.
  co_return std::move(*updated);
}

}  // namespace kestro::app
