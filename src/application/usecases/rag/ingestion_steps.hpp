#pragma once

// The two status steps of document ingestion: each wraps one repository call and turns a
// storage failure into the ingestion failure "rag_repo_failure". They log nothing; the
// ingestion decides what a failure means.

#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/document_repo.hpp"
#include "application/ports/embedding_job_repo.hpp"
#include "application/usecases/rag/knowledge_rules.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/knowledge.hpp"

namespace kestro::app {

// Sets the job's status and last error. A job that no longer exists is not a failure.
Awaitable<std::expected<void, IngestionFailure>> mark_embedding_job_ingestion(
    EmbeddingJobRepo& jobs, domain::OrgId organization_id, domain::EmbeddingJobId job_id,
    domain::EmbeddingJobStatus status, std::optional<std::string> last_error);

// Sets the document's status and error message; the updated document, or nullopt when no live
// document matched.
Awaitable<std::expected<std::optional<domain::Document>, IngestionFailure>>
mark_document_ingestion(DocumentRepo& documents, domain::OrgId organization_id,
                        domain::DocumentId document_id, domain::DocumentStatus status,
                        std::optional<std::string> error_message);

}  // namespace kestro::app
