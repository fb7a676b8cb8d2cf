/*
 * Keeps chunks in one vector, and every lookup scans for a matching id and organization. insert
 * and insert_many both go through store(), which validates a whole batch before it adds anything.
 * Results listed by document, and stored batches, are stable-sorted by chunk index. Deletes report
 * how many rows went.
 */
#pragma once

// In-memory document chunks with the table's promises: one chunk per index of a document, batches
// stored whole or not at all and returned by index, every operation scoped to one organization;
// fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/document_chunk_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeDocumentChunkRepo final : public app::DocumentChunkRepo,
                                    public FailableFake<app::RepositoryError> {
 public:
  const std::vector<domain::DocumentChunk>& chunks() const { return chunks_; }

  // app::DocumentChunkRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::DocumentChunkId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A chunk of another organization is treated as not there.
    const domain::DocumentChunk* c = lookup(org, id);
    if (c == nullptr) co_return std::nullopt;
    co_return *c;
  }
  app::Awaitable<ChunkResult> insert(app::NewDocumentChunk chunk) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Wrapped as a one-element batch so single inserts share store()'s checks and errors.
    std::vector<app::NewDocumentChunk> one;
    one.push_back(std::move(chunk));
    auto stored = store(std::move(one));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return std::move(stored->front());
  }
  app::Awaitable<ListResult> list_by_document(domain::OrgId org,
                                              domain::DocumentId document_id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::DocumentChunk> out;
    for (const auto& c : chunks_) {
      if (c.organization_id == org && c.document_id == document_id) out.push_back(c);
    }
    sort_by_index(out);
    co_return out;
  }
  app::Awaitable<DoneResult> set_vector_point(domain::OrgId org, domain::DocumentChunkId id,
                                              std::string vector_point_id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::DocumentChunk* c = lookup(org, id);
    if (c == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    c->vector_point_id = std::move(vector_point_id);
    co_return DoneResult{};
  }
  app::Awaitable<ListResult> insert_many(std::vector<app::NewDocumentChunk> batch) override {
    std::lock_guard lock(mu_);
    // An empty batch returns before the failure switch is checked, so a pending failure stays
    // armed for the next call.
    if (batch.empty()) co_return std::vector<domain::DocumentChunk>{};
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto stored = store(std::move(batch));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    sort_by_index(*stored);
    co_return std::move(*stored);
  }
  app::Awaitable<DoneResult> set_vector_points(domain::OrgId org,
                                               std::vector<app::ChunkVectorPoint> points) override {
    std::lock_guard lock(mu_);
    // Same ordering as insert_many: an empty list neither fails nor consumes a pending failure.
    if (points.empty()) co_return DoneResult{};
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (auto& p : points) {
      // Unknown or foreign chunk ids are skipped silently, unlike set_vector_point, which reports
      // not_found.
      if (domain::DocumentChunk* c = lookup(org, p.chunk_id)) {
        c->vector_point_id = std::move(p.vector_point_id);
      }
    }
    co_return DoneResult{};
  }
  app::Awaitable<CountResult> delete_by_document(domain::OrgId org,
                                                 domain::DocumentId document_id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return erase_where([&](const domain::DocumentChunk& c) {
      return c.organization_id == org && c.document_id == document_id;
    });
  }
  app::Awaitable<CountResult> delete_by_knowledge_space(
      domain::OrgId org, domain::KnowledgeSpaceId knowledge_space_id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return erase_where([&](const domain::DocumentChunk& c) {
      return c.organization_id == org && c.knowledge_space_id == knowledge_space_id;
    });
  }

 private:
  static void sort_by_index(std::vector<domain::DocumentChunk>& out) {
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.chunk_index < b.chunk_index;
    });
  }
  // All of `batch` or, on a repeated or negative index, none of it.
  std::expected<std::vector<domain::DocumentChunk>, app::RepositoryError> store(
      std::vector<app::NewDocumentChunk> batch) {
    // Index uniqueness is keyed by document id string and index across all stored chunks,
    // regardless of organization.
    std::set<std::pair<std::string, std::int32_t>> taken;
    for (const auto& c : chunks_) taken.emplace(c.document_id.str(), c.chunk_index);
    // Validation finishes before anything is written. Entries go into taken as they pass, so
    // duplicates inside the batch clash too: indexes 0, 1, 1 fail on the second 1 and store
    // nothing.
    for (const auto& c : batch) {
      if (c.chunk_index < 0 || c.token_count < 0) {
        return std::unexpected(app::RepositoryError::backend("db error sqlstate=23514"));
      }
      if (!taken.emplace(c.document_id.str(), c.chunk_index).second) {
        return std::unexpected(
            app::RepositoryError::unique_violation("document_chunks_doc_index_uidx"));
      }
    }
    std::vector<domain::DocumentChunk> stored;
    for (auto& c : batch) {
      stored.push_back(domain::DocumentChunk{.id = domain::DocumentChunkId::new_id(),
                                             .organization_id = std::move(c.organization_id),
                                             .document_id = std::move(c.document_id),
                                             .knowledge_space_id = std::move(c.knowledge_space_id),
                                             .chunk_index = c.chunk_index,
                                             .content = std::move(c.content),
                                             .token_count = c.token_count});
      chunks_.push_back(stored.back());
    }
    return stored;
  }
  // Returns how many chunks were removed, 0 when none matched.
  template <typename Pred>
  std::uint64_t erase_where(Pred pred) {
    const auto before = chunks_.size();
    std::erase_if(chunks_, pred);
    return before - chunks_.size();
  }
  domain::DocumentChunk* lookup(const domain::OrgId& org, const domain::DocumentChunkId& id) {
    for (auto& c : chunks_) {
      if (c.id == id && c.organization_id == org) return &c;
    }
    return nullptr;
  }

  std::vector<domain::DocumentChunk> chunks_;
};

}  // namespace kestro::testing_support
