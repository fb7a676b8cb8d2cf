#pragma once

// What a deleted knowledge space or document leaves behind: its vector points, its chunk rows and
// its stored bytes. The delete routes change the row first and answer from it; these steps run
// after, each tried whatever the others did, and a failure is logged and left for the sweep. The
// row is marked cleaned up only once all three are gone and no ingestion run that may have
// written after they were removed is still about (its points live outside the database, so no
// transaction can refuse them), so the sweep always knows what is left; every step is
// idempotent, so running one twice is harmless.

#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>

#include "application/ports/async.hpp"
#include "application/ports/knowledge_cleanup_repo.hpp"
#include "application/ports/repository_error.hpp"

namespace kestro::app {

class DocumentChunkRepo;
class DocumentStorage;
class VectorStore;

struct KnowledgeCleanupDeps {
  std::shared_ptr<KnowledgeCleanupRepo> marks;
  std::shared_ptr<DocumentChunkRepo> chunks;
  std::shared_ptr<DocumentStorage> storage;
  std::shared_ptr<VectorStore> vectors;
};

enum class CleanupOutcome {
  Done,              // nothing is left; the row is marked
  Left,              // something is left (logged), or a run may still add to it; the sweep
                     // retries it
  VectorStoreDown,   // as Left, and the vector store could not be reached
};

// The leftovers of one deleted document.
Awaitable<CleanupOutcome> clean_up_deleted_document(const KnowledgeCleanupDeps& deps,
                                                    DeletedDocument document);

// The leftovers of one deleted space: every point of the space, every chunk row of the space, and
// the bytes of every document it held.
Awaitable<CleanupOutcome> clean_up_deleted_knowledge_space(const KnowledgeCleanupDeps& deps,
                                                           DeletedKnowledgeSpace space);

struct CleanupSweepReport {
  std::size_t cleaned = 0;  // rows this pass marked cleaned up
  std::size_t left = 0;     // rows this pass tried and could not finish
  bool ended_early = false;  // vector store unreachable or stop requested: rows were not tried
};

// One pass over every deleted space, then every deleted document, not yet cleaned up. A vector
// store that cannot be reached ends the pass (the rest would only wait on it too); so does a stop
// request, between two rows. Fails only when the pending rows cannot be read.
Awaitable<std::expected<CleanupSweepReport, RepositoryError>> sweep_deleted_knowledge(
    const KnowledgeCleanupDeps& deps, std::stop_token stop);

}  // namespace kestro::app
