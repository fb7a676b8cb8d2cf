/*
 * Removes what deleted documents and spaces leave behind, and sweeps the rows still pending. Each
 * cleanup first reads the database clock, then tries vector points, chunk rows and stored bytes in
 * turn. It records each result in a Steps value rather than stopping at the first failure. Only
 * when all three succeed and a start time was read does it ask the marks repository to mark the
 * row, and that request may still be declined. The sweep pages through pending spaces, then
 * pending documents, counting each outcome into one report, and it stops early on a stop request
 * or an unreachable vector store.
 */
#include "application/usecases/rag/knowledge_cleanup.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "application/ports/document_chunk_repo.hpp"
#include "application/ports/document_storage.hpp"
#include "application/ports/vector_store.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "logging/log.hpp"

namespace kestro::app {
namespace knowledge_cleanup_local {
namespace {

constexpr std::string_view kTarget = "kestro_application::usecases::rag::knowledge_cleanup";
// Rows read per page of the sweep.
constexpr std::uint32_t kSweepPage = 100;

// What one cleanup got done; every step is tried whatever the others did.
struct Steps {
  // Each step starts as done and is cleared only by its own failure, so all_done holds exactly
  // when no step reported a failure.
  bool points = true;
  bool chunks = true;
  bool bytes = true;
  // This is set from the cleanup's single vector error and only matters when some step failed,
  // where it chooses between VectorStoreDown and Left.
  bool vector_store_down = false;

  bool all_done() const { return points && chunks && bytes; }
};

// A null document pointer logs document_id as an empty optional, which is how the space cleanups
// call this.
void log_step_failure(std::string_view what, std::string_view step, std::string_view reason,
                      const domain::OrgId& org, const domain::KnowledgeSpaceId& space,
                      const domain::DocumentId* document) {
  logging::warn(kTarget, "limpieza pendiente tras eliminar (se reintenta)",
                {{"resource", what},
                 {"step", step},
                 {"organization_id", org.view()},
                 {"knowledge_space_id", space.view()},
                 {"document_id", document ? std::optional(document->view()) : std::nullopt},
                 {"reason", reason}});
}

void note_vector_failure(Steps& steps, const VectorStoreError& error) {
  steps.points = false;
  // Only the Unavailable kind flags the store as down; any other vector error still fails the step
  // but leaves the outcome at Left.
  steps.vector_store_down = error.kind == VectorStoreError::Kind::Unavailable;
}

// Removing the bytes of one document. No storage configured means no bytes were ever stored, so
// there is nothing to retry; the failure is still logged, as every failed removal is.
Awaitable<bool> remove_bytes(DocumentStorage& storage, const domain::KnowledgeSpaceId& space,
                             const domain::DocumentId& document) {
  auto removed = co_await storage.remove(space.str(), document.str());
  if (removed) co_return true;
  log_document_storage_delete_failure(removed.error(), document.view());
  // Only an Unavailable failure counts as done. Every other storage failure returns false and
  // keeps the row pending.
  co_return removed.error().kind == DocumentStorageError::Kind::Unavailable;
}

CleanupOutcome outcome_of(const Steps& steps) {
  // VectorStoreDown wins whenever the vector store was unreachable, even if chunks or bytes also
  // failed, and that outcome ends the sweep.
  if (steps.all_done()) return CleanupOutcome::Done;
  return steps.vector_store_down ? CleanupOutcome::VectorStoreDown : CleanupOutcome::Left;
}

// The start of a cleanup on the database's clock, for its mark; without it nothing is marked.
Awaitable<std::optional<domain::Timestamp>> cleanup_start(KnowledgeCleanupRepo& marks,
                                                          std::string_view what,
                                                          const domain::OrgId& org,
                                                          const domain::KnowledgeSpaceId& space,
                                                          const domain::DocumentId* document) {
  // The time is read before anything is deleted, so the mark is judged against a moment that comes
  // before the points were removed.
  auto now = co_await marks.current_time();
  if (now) co_return *now;
  // A clock failure is logged under step "mark", but the deletions still run. Only the mark is
  // skipped afterwards.
  log_step_failure(what, "mark", now.error().display(), org, space, document);
  co_return std::nullopt;
}

// The mark, once everything is gone: Done, or Left when a run still writing (or that wrote since
// the cleanup began) keeps the row pending. That is no failure and is not logged: the sweep
// finishes the row once the run has ended.
CleanupOutcome outcome_of_mark(const KnowledgeCleanupRepo::MarkResult& marked,
                               std::string_view what, const domain::OrgId& org,
                               const domain::KnowledgeSpaceId& space,
                               const domain::DocumentId* document) {
  // A failed mark write is logged and leaves the row pending, as does a mark that the repository
  // declined.
  if (!marked) {
    log_step_failure(what, "mark", marked.error().display(), org, space, document);
    return CleanupOutcome::Left;
  }
  return *marked ? CleanupOutcome::Done : CleanupOutcome::Left;
}

}  // namespace
}  // namespace knowledge_cleanup_local

Awaitable<CleanupOutcome> clean_up_deleted_document(const KnowledgeCleanupDeps& deps,
                                                    DeletedDocument document) {
  using knowledge_cleanup_local::log_step_failure;
  const DeletedDocument& d = document;
  knowledge_cleanup_local::Steps steps;
  const std::optional<domain::Timestamp> started = co_await knowledge_cleanup_local::cleanup_start(
      *deps.marks, "document", d.organization_id, d.knowledge_space_id, &d.document_id);

  VectorDeleteRequest points{d.vector_collection, d.organization_id.str(),
                             d.knowledge_space_id.str(), d.document_id.str()};
  auto cleared = co_await deps.vectors->delete_document(std::move(points));
  if (!cleared) {
    knowledge_cleanup_local::note_vector_failure(steps, cleared.error());
    log_step_failure("document", "vector_points", cleared.error().message, d.organization_id,
                     d.knowledge_space_id, &d.document_id);
  }
  // Chunk rows are deleted even when the vector delete failed, because every step is tried on its
  // own.
  auto chunks = co_await deps.chunks->delete_by_document(d.organization_id, d.document_id);
  if (!chunks) {
    steps.chunks = false;
    log_step_failure("document", "chunks", chunks.error().display(), d.organization_id,
                     d.knowledge_space_id, &d.document_id);
  }
  const bool removed = co_await knowledge_cleanup_local::remove_bytes(
      *deps.storage, d.knowledge_space_id, d.document_id);
  steps.bytes = removed;
  // Any failed step returns before the mark, so a row is never marked while some of it may be
  // left.
  if (!steps.all_done()) co_return knowledge_cleanup_local::outcome_of(steps);

  // Without a start time, the row stays pending even though everything was removed. A later sweep
  // repeats the idempotent steps and tries the mark again.
  if (!started) co_return CleanupOutcome::Left;
  auto marked =
      co_await deps.marks->mark_document_cleaned(d.organization_id, d.document_id, *started);
  co_return knowledge_cleanup_local::outcome_of_mark(marked, "document", d.organization_id,
                                                     d.knowledge_space_id, &d.document_id);
}

Awaitable<CleanupOutcome> clean_up_deleted_knowledge_space(const KnowledgeCleanupDeps& deps,
                                                           DeletedKnowledgeSpace space) {
  using knowledge_cleanup_local::log_step_failure;
  const DeletedKnowledgeSpace& s = space;
  knowledge_cleanup_local::Steps steps;
  const std::optional<domain::Timestamp> started = co_await knowledge_cleanup_local::cleanup_start(
      *deps.marks, "knowledge_space", s.organization_id, s.knowledge_space_id, nullptr);

  VectorSpaceDeleteRequest points{s.vector_collection, s.organization_id.str(),
                                  s.knowledge_space_id.str()};
  auto cleared = co_await deps.vectors->delete_knowledge_space(std::move(points));
  if (!cleared) {
    knowledge_cleanup_local::note_vector_failure(steps, cleared.error());
    log_step_failure("knowledge_space", "vector_points", cleared.error().message,
                     s.organization_id, s.knowledge_space_id, nullptr);
  }
  auto chunks =
      co_await deps.chunks->delete_by_knowledge_space(s.organization_id, s.knowledge_space_id);
  if (!chunks) {
    steps.chunks = false;
    log_step_failure("knowledge_space", "chunks", chunks.error().display(), s.organization_id,
                     s.knowledge_space_id, nullptr);
  }
  // The ids of the space's documents come from the marks repository. Each document's bytes are
  // removed in turn, and one failure clears steps.bytes without stopping the loop.
  auto documents = co_await deps.marks->space_document_ids(s.organization_id,
                                                           s.knowledge_space_id);
  // If the ids cannot be read, no bytes are removed at all and the bytes step counts as failed.
  if (!documents) {
    steps.bytes = false;
    log_step_failure("knowledge_space", "documents", documents.error().display(),
                     s.organization_id, s.knowledge_space_id, nullptr);
  } else {
    for (const domain::DocumentId& document : *documents) {
      const bool removed = co_await knowledge_cleanup_local::remove_bytes(
          *deps.storage, s.knowledge_space_id, document);
      if (!removed) steps.bytes = false;
    }
  }
  if (!steps.all_done()) co_return knowledge_cleanup_local::outcome_of(steps);

  if (!started) co_return CleanupOutcome::Left;
  auto marked =
      co_await deps.marks->mark_space_cleaned(s.organization_id, s.knowledge_space_id, *started);
  co_return knowledge_cleanup_local::outcome_of_mark(marked, "knowledge_space", s.organization_id,
                                                     s.knowledge_space_id, nullptr);
}

namespace knowledge_cleanup_local {
namespace {

// Counts one row's outcome; false when the pass should end here.
bool count(CleanupSweepReport& report, CleanupOutcome outcome) {
  // VectorStoreDown counts as left and also sets ended_early. For example, a pass that cleans
  // three rows and then meets a down store reports cleaned 3, left 1, ended_early true.
  switch (outcome) {
    case CleanupOutcome::Done:
      ++report.cleaned;
      return true;
    case CleanupOutcome::Left:
      ++report.left;
      return true;
    case CleanupOutcome::VectorStoreDown:
      ++report.left;
      report.ended_early = true;
      return false;
  }
  std::unreachable();
}

Awaitable<std::expected<bool, RepositoryError>> sweep_spaces(const KnowledgeCleanupDeps& deps,
                                                            const std::stop_token& stop,
                                                            CleanupSweepReport& report) {
  // The next page read is given the id of the last row taken from the previous page. That id is
  // set before the row's cleanup runs.
  std::optional<domain::KnowledgeSpaceId> after;
  while (true) {
    auto page = co_await deps.marks->pending_spaces(after, kSweepPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (DeletedKnowledgeSpace& space : *page) {
      // The stop is checked only before a row, so a cleanup already started always finishes. A
      // stop returns false rather than an error.
      if (stop.stop_requested()) co_return false;
      after = space.knowledge_space_id;
      const CleanupOutcome outcome =
          co_await clean_up_deleted_knowledge_space(deps, std::move(space));
      if (!count(report, outcome)) co_return false;
    }
    // A short page means there are no more rows. A full page of exactly 100 leads to one more
    // read, which may return nothing and then ends the loop.
    if (page->size() < kSweepPage) co_return true;
  }
}

Awaitable<std::expected<bool, RepositoryError>> sweep_documents(const KnowledgeCleanupDeps& deps,
                                                               const std::stop_token& stop,
                                                               CleanupSweepReport& report) {
  std::optional<domain::DocumentId> after;
  while (true) {
    auto page = co_await deps.marks->pending_documents(after, kSweepPage);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (DeletedDocument& document : *page) {
      if (stop.stop_requested()) co_return false;
      after = document.document_id;
      const CleanupOutcome outcome = co_await clean_up_deleted_document(deps, std::move(document));
      if (!count(report, outcome)) co_return false;
    }
    if (page->size() < kSweepPage) co_return true;
  }
}

}  // namespace
}  // namespace knowledge_cleanup_local

Awaitable<std::expected<CleanupSweepReport, RepositoryError>> sweep_deleted_knowledge(
    const KnowledgeCleanupDeps& deps, std::stop_token stop) {
  CleanupSweepReport report;
  // Spaces are swept before documents. If the space pass ends early, no document is tried in this
  // pass.
  auto spaces = co_await knowledge_cleanup_local::sweep_spaces(deps, stop, report);
  // A failed page read returns only the error, so the counts gathered so far in the report are
  // dropped.
  if (!spaces) co_return std::unexpected(std::move(spaces.error()));
  if (!*spaces) {
    report.ended_early = true;
    co_return report;
  }
  auto documents = co_await knowledge_cleanup_local::sweep_documents(deps, stop, report);
  if (!documents) co_return std::unexpected(std::move(documents.error()));
  if (!*documents) report.ended_early = true;
  co_return report;
}

}  // namespace kestro::app
