/*
 * Reindexes one knowledge document end to end. run_document_reindex checks the document, space and
 * embedding model, claims the document, inserts an embedding job, and calls ingest_document.
 * ingest_document reads the stored bytes, extracts the text, replaces the document's chunk rows,
 * embeds the chunks in batches, and upserts them as vector points through index_document_vectors.
 * It then links each chunk row to its point key and finishes the job and the document. The
 * document's status moves from Extracting (set by the claim) through Chunking, Embedding and
 * Indexing to Ready. On any failure, record_failed_run removes the run's points, marks the job
 * Failed and the document Error, and writes an audit entry. On success, a reindexed audit entry
 * records the document before and after.
 */
#include "application/usecases/rag/document_ingestion.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/audit_log_repo.hpp"
#include "application/ports/document_chunk_repo.hpp"
#include "application/ports/document_repo.hpp"
#include "application/ports/document_storage.hpp"
#include "application/ports/embedding_job_repo.hpp"
#include "application/ports/embedding_provider.hpp"
#include "application/ports/embedding_provider_resolver.hpp"
#include "application/ports/knowledge_space_repo.hpp"
#include "application/ports/model_repo.hpp"
#include "application/ports/vector_store.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "application/usecases/rag/ingestion_steps.hpp"
#include "common/json_text.hpp"
#include "logging/log.hpp"
#include "rag/chunking.hpp"

namespace kestro::app {
namespace document_ingestion_local {
namespace {

using domain::DocumentStatus;
using domain::EmbeddingJobStatus;

// Log target for the cleanup failures reported by record_failed_run.
constexpr std::string_view kDocsTarget = "kestro_application::usecases::admin::knowledge_docs";
// Reason recorded for any storage read failure, including a missing object, so such a failure
// never counts as deleted content.
constexpr std::string_view kStorageFailure = "document_storage_failure";
// Chunk rows store the index as int32. The comparison is done in int64 so that a larger index is
// refused before the narrowing cast.
constexpr std::int64_t kMaxChunkIndex = std::numeric_limits<std::int32_t>::max();

// InvalidRequest from the vector store becomes VectorIndexFailed; every other kind becomes
// KnowledgeSpaceUnavailable.
RagPipelineCode vector_failure(const VectorStoreError& error) {
  return error.kind == VectorStoreError::Kind::InvalidRequest
             ? RagPipelineCode::VectorIndexFailed
             : RagPipelineCode::KnowledgeSpaceUnavailable;
}

IngestionFailure row_gone() {
  // NotFound paired with kRagRepoFailure is exactly the combination refused_as_deleted recognizes,
  // so this failure makes record_failed_run also delete the chunk rows.
  return {KnowledgeDocError::not_found(), std::string(kRagRepoFailure)};
}

// A run the store refused because the document or its space is no longer live (a status move or
// the chunk insert found no live row): what the run wrote belongs to deleted content.
bool refused_as_deleted(const IngestionFailure& failure) {
  // Both parts must match. A storage NotFound carries kStorageFailure instead, so missing bytes
  // are not treated as deleted content.
  return failure.error.kind == KnowledgeDocError::Kind::NotFound &&
         failure.reason == kRagRepoFailure;
}

// One document status move; a row that is no longer live (deleted meanwhile) ends the run.
Awaitable<std::expected<domain::Document, IngestionFailure>> move_document(
    DocumentRepo& documents, domain::OrgId org, domain::DocumentId id, DocumentStatus status) {
  auto moved = co_await mark_document_ingestion(documents, std::move(org), std::move(id), status,
                                                std::nullopt);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  // An empty result means no live row was moved, so the run ends as deleted content.
  if (!*moved) co_return std::unexpected(row_gone());
  co_return std::move(**moved);
}

// Builds the audit value of a failed run as a small JSON object with status "error" and the
// failure reason appended through append_json_string as the error value.
std::string failed_audit_value(std::string_view reason) {
  std::string out = "{\"status\":\"error\",\"error\":";
  common::append_json_string(out, reason);
  out += '}';
  return out;
}

}  // namespace
}  // namespace document_ingestion_local

// Point key as document id, a colon, then chunk key: "d1" and "c3" give "d1:c3". The same key is
// written on the vector point and later on the chunk row, which is what ties the two together.
std::string chunk_point_key(std::string_view document_id, std::string_view chunk_key) {
  std::string key;
  key.reserve(document_id.size() + 1 + chunk_key.size());
  key.append(document_id).append(":").append(chunk_key);
  return key;
}

// Removes the document's existing points first, so a rerun replaces them rather than adding to
// them. An empty chunk list therefore still clears the old points before returning InvalidField.
Awaitable<std::expected<void, RagPipelineCode>> index_document_vectors(
    std::string organization_id, std::string knowledge_space_id, std::string collection,
    std::string document_id, std::string title, std::string model_external_name,
    const std::vector<rag::PreparedChunk>& chunks, EmbeddingProvider& embeddings,
    VectorStore& vectors) {
  VectorDeleteRequest old_points{collection, organization_id, knowledge_space_id, document_id};
  auto deleted = co_await vectors.delete_document(std::move(old_points));
  if (!deleted)
    co_return std::unexpected(document_ingestion_local::vector_failure(deleted.error()));
  if (chunks.empty()) co_return std::unexpected(RagPipelineCode::InvalidField);

  std::vector<std::vector<float>> all;
  all.reserve(chunks.size());
  // Chunks are sent in slices of kEmbeddingBatchSize. With a batch size of n and 2n + 1 chunks,
  // there are three calls, and the last one carries a single input.
  for (std::size_t start = 0; start < chunks.size(); start += kEmbeddingBatchSize) {
    const std::size_t end = std::min(chunks.size(), start + kEmbeddingBatchSize);
    EmbeddingRequest batch{model_external_name, {}};
    batch.inputs.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) batch.inputs.push_back(chunks[i].content);
    auto embedded = co_await embeddings.embed(std::move(batch));
    // A batch that returns a different number of vectors than it sent fails the run; this keeps
    // all[i] aligned with chunks[i] for the point loop below.
    if (!embedded || embedded->vectors.size() != end - start) {
      co_return std::unexpected(RagPipelineCode::EmbeddingFailed);
    }
    for (auto& v : embedded->vectors) all.push_back(std::move(v));
  }
  // The collection's dimension is taken from the first vector. A zero length or any vector of a
  // different length fails the run before the collection is touched.
  const std::size_t dimension = all.empty() ? 0 : all.front().size();
  if (dimension == 0 ||
      std::ranges::any_of(all, [&](const auto& v) { return v.size() != dimension; })) {
    co_return std::unexpected(RagPipelineCode::EmbeddingFailed);
  }

  // The collection is ensured with the measured dimension before any upsert into it.
  VectorCollectionSpec spec{collection, dimension};
  auto ensured = co_await vectors.ensure_collection(std::move(spec));
  if (!ensured)
    co_return std::unexpected(document_ingestion_local::vector_failure(ensured.error()));

  std::vector<VectorPoint> points;
  points.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    VectorPoint p;
    p.key = chunk_point_key(document_id, chunks[i].id);
    p.organization_id = organization_id;
    p.knowledge_space_id = knowledge_space_id;
    p.document_id = document_id;
    p.chunk_id = chunks[i].id;
    p.content = chunks[i].content;
    p.vector = std::move(all[i]);
    // The points are written as ready and not deleted while the document row is still in Indexing;
    // the row reaches Ready only after the chunk links and the job are done.
    p.document_status = "ready";
    p.title = title;
    p.document_deleted = false;
    points.push_back(std::move(p));
  }
  auto written = co_await vectors.upsert(collection, std::move(points));
  if (!written)
    co_return std::unexpected(document_ingestion_local::vector_failure(written.error()));
  co_return std::expected<void, RagPipelineCode>{};
}

// Each step's status move can end the run if the document is no longer live. Every failure returns
// an IngestionFailure and leaves cleanup to the caller; nothing written so far is undone here.
Awaitable<std::expected<domain::Document, IngestionFailure>> ingest_document(
    const DocumentPipelineDeps& deps, const domain::OrgId& organization_id,
    const domain::Document& document, const domain::KnowledgeSpace& space,
    const domain::Model& embedding_model, const domain::EmbeddingJob& job) {
  // The claim already moved the document to "extracting".
  auto bytes = co_await deps.storage->get(document.knowledge_space_id.str(), document.id.str());
  if (!bytes) {
    // A missing object maps to not_found, but with the storage reason, so it is not treated as a
    // deleted document.
    if (bytes.error().kind == DocumentStorageError::Kind::NotFound) {
      co_return std::unexpected(IngestionFailure{
          KnowledgeDocError::not_found(), std::string(document_ingestion_local::kStorageFailure)});
    }
    co_return std::unexpected(
        IngestionFailure{KnowledgeDocError::storage(bytes.error().display()),
                         std::string(document_ingestion_local::kStorageFailure)});
  }
  auto text =
      extract_document_text(document.mime_type, std::string(bytes->begin(), bytes->end()));
  // The raw bytes are no longer needed once the text is extracted; the buffer is cleared and asked
  // to release its capacity before the long embedding steps.
  bytes->clear();
  bytes->shrink_to_fit();
  // An extraction failure returns while the job has not yet been moved to Running.
  if (!text) co_return std::unexpected(std::move(text.error()));

  auto running = co_await mark_embedding_job_ingestion(
      *deps.jobs, organization_id, job.id, domain::EmbeddingJobStatus::Running,
      std::nullopt);
  if (!running) co_return std::unexpected(std::move(running.error()));
  auto chunking = co_await document_ingestion_local::move_document(
      *deps.documents, organization_id, document.id,
      domain::DocumentStatus::Chunking);
  if (!chunking) co_return std::unexpected(std::move(chunking.error()));
  // The document's earlier chunk rows are deleted before the new ones are inserted, so a rerun
  // replaces them.
  auto removed = co_await deps.chunks->delete_by_document(organization_id, document.id);
  if (!removed) co_return std::unexpected(document_repository_error(removed.error()));

  auto settings = parse_chunk_strategy(space.chunk_strategy_json);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto chunks = rag::build_document_chunks(document.id.view(), *text, settings->chunk_size,
                                           settings->overlap);
  // EmptyText is reported as such; any other chunking error is reported as InvalidConfig.
  if (!chunks) {
    co_return std::unexpected(ingestion_error_code(chunks.error() == rag::ChunkingError::EmptyText
                                                       ? ChunkerRefusal::EmptyText
                                                       : ChunkerRefusal::InvalidConfig));
  }
  // The chunks now hold their own content, so the extracted text is cleared.
  text->clear();

  std::vector<NewDocumentChunk> rows;
  rows.reserve(chunks->size());
  for (const auto& chunk : *chunks) {
    if (static_cast<std::int64_t>(chunk.index) > document_ingestion_local::kMaxChunkIndex) {
      co_return std::unexpected(IngestionFailure{
          KnowledgeDocError::backend("índice de chunk fuera de rango"), "chunk_index_out_of_range"});
    }
    rows.push_back(NewDocumentChunk{organization_id, document.id, document.knowledge_space_id,
                                    static_cast<std::int32_t>(chunk.index), chunk.content,
                                    word_count(chunk.content)});
  }
  // The returned rows supply the chunk row ids that are linked to vector points below.
  auto stored = co_await deps.chunks->insert_many(std::move(rows));
  if (!stored) co_return std::unexpected(document_repository_error(stored.error()));

  // Embedding and Indexing are set back to back before the vector work; either move ends the run
  // if the document row is gone.
  auto embedding = co_await document_ingestion_local::move_document(
      *deps.documents, organization_id, document.id,
      domain::DocumentStatus::Embedding);
  if (!embedding) co_return std::unexpected(std::move(embedding.error()));
  auto indexing = co_await document_ingestion_local::move_document(
      *deps.documents, organization_id, document.id,
      domain::DocumentStatus::Indexing);
  if (!indexing) co_return std::unexpected(std::move(indexing.error()));

  auto provider = deps.embedding_providers->for_organization(organization_id);
  auto indexed = co_await index_document_vectors(
      organization_id.str(), space.id.str(), space.vector_collection, document.id.str(),
      document.title, embedding_model.external_name, *chunks, *provider, *deps.vectors);
  // The pipeline code is turned into an IngestionFailure with its text as the reason.
  if (!indexed) co_return std::unexpected(rag_pipeline_error_text(indexed.error()));

  std::vector<ChunkVectorPoint> keys;
  // Stored rows and chunks are paired by position. If the counts differ, the surplus on either
  // side gets no point key.
  const std::size_t pairs = std::min(stored->size(), chunks->size());
  keys.reserve(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    keys.push_back(ChunkVectorPoint{(*stored)[i].id, chunk_point_key(document.id.view(),
                                                                     (*chunks)[i].id)});
  }
  auto pointed = co_await deps.chunks->set_vector_points(organization_id, std::move(keys));
  if (!pointed) co_return std::unexpected(document_repository_error(pointed.error()));

  // The job is marked succeeded before the document reaches Ready. If the Ready move then fails,
  // that failure is returned and the caller marks the job Failed.
  auto succeeded = co_await mark_embedding_job_ingestion(
      *deps.jobs, organization_id, job.id, domain::EmbeddingJobStatus::Succeeded,
      std::nullopt);
  if (!succeeded) co_return std::unexpected(std::move(succeeded.error()));
  auto ready = co_await document_ingestion_local::move_document(
      *deps.documents, organization_id, document.id,
      domain::DocumentStatus::Ready);
  co_return ready;
}

namespace document_ingestion_local {
namespace {

// The checks before anything is written: the document in this space, the space usable, its
// embedding model present and active.
struct ReindexSubjects {
  domain::Document document;
  domain::KnowledgeSpace space;
  domain::Model model;
};

// Runs only reads, in order: document, space, model. A document in another space, a missing space,
// a soft-deleted document and a Deleted status all give not_found, so nothing is revealed about
// content outside the request.
Awaitable<std::expected<ReindexSubjects, KnowledgeDocError>> check_reindex(
    const ReindexDocumentCommand& c) {
  const domain::OrgId& org = c.actor.organization_id;
  auto document = co_await c.deps.documents->find(org, c.document_id);
  if (!document) co_return std::unexpected(document_error_from_repository(document.error()));
  if (!*document || (*document)->knowledge_space_id != c.knowledge_space_id) {
    co_return std::unexpected(KnowledgeDocError::not_found());
  }
  auto space = co_await c.deps.knowledge_spaces->find(org, c.knowledge_space_id);
  if (!space) co_return std::unexpected(document_error_from_repository(space.error()));
  if (!*space) co_return std::unexpected(KnowledgeDocError::not_found());

  const domain::Document& doc = **document;
  if (doc.deleted_at) co_return std::unexpected(KnowledgeDocError::not_found());
  // Only Uploaded, Ready and Error allow a run. The in-flight statuses and Quarantined give
  // not_reindexable.
  switch (doc.status) {
    case DocumentStatus::Uploaded:
    case DocumentStatus::Ready:
    case DocumentStatus::Error:
      break;
    case DocumentStatus::Deleted:
      co_return std::unexpected(KnowledgeDocError::not_found());
    case DocumentStatus::Extracting:
    case DocumentStatus::Chunking:
    case DocumentStatus::Embedding:
    case DocumentStatus::Indexing:
    case DocumentStatus::Quarantined:
      co_return std::unexpected(KnowledgeDocError::not_reindexable());
  }
  // The space's own usability check; its error text is returned unchanged.
  if (auto usable = reindex_error_text(*space); !usable) {
    co_return std::unexpected(std::move(usable.error()));
  }
  if (!(*space)->embedding_model_id) {
    co_return std::unexpected(
        KnowledgeDocError::backend("knowledge space sin modelo de embeddings configurado"));
  }
  auto model = co_await c.deps.models->find(org, *(*space)->embedding_model_id);
  if (!model) co_return std::unexpected(document_error_from_repository(model.error()));
  if (!*model) {
    co_return std::unexpected(KnowledgeDocError::backend("modelo de embeddings no disponible"));
  }
  // A model that exists but is not Active cannot embed, so the reindex is refused before any
  // write.
  if ((*model)->status != domain::ModelStatus::Active) {
    co_return std::unexpected(KnowledgeDocError::backend("modelo de embeddings no activo"));
  }
  // The found rows are moved into the result, and the caller carries them through the run and its
  // failure handling.
  ReindexSubjects subjects{std::move(**document), std::move(**space), std::move(**model)};
  co_return subjects;
}

// A failed run: its points removed first, so nothing of it stays searchable, and for a run
// refused because the document or space was deleted its chunk rows too; then the job and the
// document marked, then the audit entry. Every step runs whatever the previous one did. Points
// or rows that cannot go now are the deleted row's cleanup's: it is not marked done while this
// run's job is open or ended after the cleanup began.
Awaitable<void> record_failed_run(const ReindexDocumentCommand& c, const ReindexSubjects& s,
                                  const domain::EmbeddingJob& job, const IngestionFailure& failure) {
  const domain::OrgId& org = c.actor.organization_id;
  VectorDeleteRequest points{s.space.vector_collection, org.str(), s.space.id.str(),
                             s.document.id.str()};
  // A failed point delete is only logged, so the job and document are still marked below.
  auto cleared = co_await c.deps.vectors->delete_document(std::move(points));
  if (!cleared) {
    logging::error(kDocsTarget, "fallo al eliminar puntos vectoriales tras ingesta fallida",
                   {{"reason", cleared.error().message}, {"document_id", s.document.id.str()}});
  }
  if (refused_as_deleted(failure)) {
    auto chunks = co_await c.deps.chunks->delete_by_document(org, s.document.id);
    if (!chunks) {
      logging::error(kDocsTarget, "fallo al eliminar chunks tras ingesta de contenido eliminado",
                     {{"reason", chunks.error().display()}, {"document_id", s.document.id.str()}});
    }
  }
  // The job and the document both receive the failure's reason, as the job's failure reason and
  // the document's error message.
  auto job_marked = co_await c.deps.jobs->update_status(org, job.id, EmbeddingJobStatus::Failed,
                                                        failure.reason);
  if (!job_marked) log_reindex_job_mark_failure(job_marked.error(), c.document_id.view());
  auto doc_marked = co_await c.deps.documents->update_status(org, c.document_id,
                                                             DocumentStatus::Error, failure.reason);
  if (!doc_marked) log_reindex_document_mark_failure(doc_marked.error(), c.document_id.view());
  // The audit before-value is the document as it was checked, before this run changed its status.
  co_await record_document_audit(*c.deps.audit_log, c.actor, "document.reindex_failed",
                                 c.knowledge_space_id.str(), c.document_id.str(),
                                 document_audit_value(s.document),
                                 failed_audit_value(failure.reason));
}

}  // namespace
}  // namespace document_ingestion_local

// The only entry point for a reindex. Checks come first, then the claim, then the job; after the
// job exists, every outcome writes an audit entry.
Awaitable<std::expected<domain::Document, KnowledgeDocError>> run_document_reindex(
    ReindexDocumentCommand command) {
  const ReindexDocumentCommand& c = command;
  const domain::OrgId& org = c.actor.organization_id;
  auto subjects = co_await document_ingestion_local::check_reindex(c);
  if (!subjects) co_return std::unexpected(std::move(subjects.error()));

  // One run per document: the claim moves it to "extracting" only from a status that allows a
  // run, so of two concurrent reindexes exactly one gets here with a claimed row.
  auto claimed = co_await c.deps.documents->claim_for_ingestion(org, c.document_id);
  if (!claimed) co_return std::unexpected(document_error_from_repository(claimed.error()));
  // An empty claim means the row was not in a status that allows a run; another run has it, or its
  // status changed after the check.
  if (!*claimed) co_return std::unexpected(KnowledgeDocError::not_reindexable());

  NewEmbeddingJob new_job{org, c.document_id};
  auto job = co_await c.deps.jobs->insert(std::move(new_job));
  // The claim already set Extracting, so a failed job insert puts back the status and error
  // message that were read during the check.
  if (!job) {
    // Give the document back as it was: no run happened.
    auto restored =
        co_await c.deps.documents->update_status(org, c.document_id, subjects->document.status,
                                                 subjects->document.error_message);
    if (!restored) log_reindex_document_mark_failure(restored.error(), c.document_id.view());
    co_return std::unexpected(document_error_from_repository(job.error()));
  }

  auto ingested = co_await ingest_document(c.deps, org, subjects->document, subjects->space,
                                           subjects->model, *job);
  if (!ingested) {
    // The failure's reason goes to the job, the document and the audit entry; the caller receives
    // only the KnowledgeDocError.
    co_await document_ingestion_local::record_failed_run(c, *subjects, *job, ingested.error());
    co_return std::unexpected(std::move(ingested.error().error));
  }
  // The audit pairs the document as checked with the document returned from the Ready move.
  co_await record_document_audit(*c.deps.audit_log, c.actor, "document.reindexed",
                                 c.knowledge_space_id.str(), c.document_id.str(),
                                 document_audit_value(subjects->document),
                                 document_audit_value(*ingested));
  co_return std::move(*ingested);
}

}  // namespace kestro::app
