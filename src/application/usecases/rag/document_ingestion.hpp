#pragma once

// Ingestion of one stored document (text, chunks, vectors) and the reindex that runs it: the
// checks, the claim that keeps a document to one run at a time, the job, and the record of the
// outcome. On a failed run the document's points are removed before it is marked "error", so a
// document is never searchable half indexed. The chunk insert and the run's status moves take
// effect only while the document and its space are live; a run refused because one of them was
// deleted meanwhile takes back its chunk rows as well and ends NotFound.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/knowledge_doc_error.hpp"
#include "application/usecases/rag/knowledge_rules.hpp"
#include "domain/knowledge.hpp"
#include "domain/model.hpp"

namespace kestro::rag {
struct PreparedChunk;
}

namespace kestro::app {

class AuditLogRepo;
class DocumentChunkRepo;
class DocumentRepo;
class DocumentStorage;
class EmbeddingJobRepo;
class EmbeddingProvider;
class EmbeddingProviderResolver;
class KnowledgeSpaceRepo;
class ModelRepo;
class VectorStore;

// Chunk texts per embedding call.
inline constexpr std::size_t kEmbeddingBatchSize = 96;

struct DocumentPipelineDeps {
  std::shared_ptr<DocumentRepo> documents;
  std::shared_ptr<KnowledgeSpaceRepo> knowledge_spaces;
  std::shared_ptr<ModelRepo> models;
  std::shared_ptr<DocumentChunkRepo> chunks;
  std::shared_ptr<EmbeddingJobRepo> jobs;
  std::shared_ptr<DocumentStorage> storage;
  std::shared_ptr<const EmbeddingProviderResolver> embedding_providers;
  std::shared_ptr<VectorStore> vectors;
  std::shared_ptr<AuditLogRepo> audit_log;
};

// The document's points and the point key stored on each chunk row: "<document id>:<chunk key>".
std::string chunk_point_key(std::string_view document_id, std::string_view chunk_key);

// The vector stage: the document's old points removed, every chunk embedded in batches of 96
// (one call at a time), the collection ensured at the vectors' common dimension, and all points
// written in one upsert.
Awaitable<std::expected<void, RagPipelineCode>> index_document_vectors(
    std::string organization_id, std::string knowledge_space_id, std::string collection,
    std::string document_id, std::string title, std::string model_external_name,
    const std::vector<rag::PreparedChunk>& chunks, EmbeddingProvider& embeddings,
    VectorStore& vectors);

// One run over a document the caller has claimed (status "extracting"): bytes, text, chunk rows,
// vectors, point keys, then the job "succeeded" and the document "ready", which is returned. The
// first failing step ends the run; nothing is logged or marked failed here.
Awaitable<std::expected<domain::Document, IngestionFailure>> ingest_document(
    const DocumentPipelineDeps& deps, const domain::OrgId& organization_id,
    const domain::Document& document, const domain::KnowledgeSpace& space,
    const domain::Model& embedding_model, const domain::EmbeddingJob& job);

struct ReindexDocumentCommand {
  AdminActorContext actor;
  domain::KnowledgeSpaceId knowledge_space_id;
  domain::DocumentId document_id;
  DocumentPipelineDeps deps;
};

// The reindex of one document, run as a task of its own (a dropped request does not stop it).
Awaitable<std::expected<domain::Document, KnowledgeDocError>> run_document_reindex(
    ReindexDocumentCommand command);

}  // namespace kestro::app
