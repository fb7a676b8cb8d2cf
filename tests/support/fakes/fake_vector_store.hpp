/*
 * Holds named collections, each a map from the (organization, space, document, chunk) tuple to its
 * point, so an upsert with an existing key replaces the point. Every port method validates its
 * arguments before consulting take_failure. As a result, an invalid request is reported as invalid
 * and leaves an armed failure for the next call. health has no arguments and counts each check
 * before the failure test. Search scores every matching point by cosine similarity and sorts by
 * score.
 */
#pragma once

// An in-memory vector store with the port's promises: the same argument checks and messages,
// one point per (organization, space, document, chunk), searches confined to one organization's
// space and to ready, live points, best cosine first; deletes of a missing collection succeed.
// fail_next() makes the next call fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "application/ports/vector_store.hpp"
#include "common/unicode.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeVectorStore final : public app::VectorStore,
                              public FailableFake<app::VectorStoreError> {
 public:
  using PointKey = std::tuple<std::string, std::string, std::string, std::string>;

  // The collection's points, or nullptr when it does not exist.
  const std::map<PointKey, app::VectorPoint>* points(const std::string& collection) const {
    auto it = collections_.find(collection);
    return it == collections_.end() ? nullptr : &it->second.points;
  }
  int health_checks() const { return health_checks_; }

  // app::VectorStore
  app::Awaitable<DoneResult> ensure_collection(app::VectorCollectionSpec spec) override {
    std::lock_guard lock(mu_);
    if (blank(spec.name) || spec.vector_size == 0) co_return invalid("collection");
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // try_emplace leaves an existing collection untouched, vector_size included, so repeating the
    // call with another size is a no-op success.
    collections_.try_emplace(spec.name, Collection{spec.vector_size, {}});
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> upsert(std::string collection,
                                    std::vector<app::VectorPoint> batch) override {
    std::lock_guard lock(mu_);
    if (blank(collection) || batch.empty()) co_return invalid("upsert");
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = collections_.find(collection);
    // Unlike search, a missing collection here is a non-retryable upsert failure, not
    // unavailability.
    if (it == collections_.end()) {
      co_return std::unexpected(app::VectorStoreError{"qdrant vector upsert failed", false,
                                                      app::VectorStoreError::Kind::UpsertFailed});
    }
    for (auto& p : batch) {
      PointKey key{p.organization_id, p.knowledge_space_id, p.document_id, p.chunk_id};
      it->second.points.insert_or_assign(std::move(key), std::move(p));
    }
    co_return DoneResult{};
  }
  app::Awaitable<SearchResult> search(app::VectorSearchRequest r) override {
    std::lock_guard lock(mu_);
    if (blank(r.collection) || r.vector.empty() || r.top_k == 0) co_return invalid("search");
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    auto it = collections_.find(r.collection);
    // A missing collection is a non-retryable unavailable error.
    if (it == collections_.end()) co_return std::unexpected(unavailable(false));
    std::vector<app::VectorSearchHit> hits;
    for (const auto& [key, p] : it->second.points) {
      if (p.organization_id != r.organization_id ||
          p.knowledge_space_id != r.knowledge_space_id || p.document_status != "ready" ||
          p.document_deleted) {
        continue;
      }
      hits.push_back({p.document_id, p.chunk_id, p.content, p.title, cosine(r.vector, p.vector)});
    }
    // stable_sort keeps map key order among equal scores, so ties come out ordered by document and
    // then chunk id.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });
    // top_k only trims; fewer hits than top_k are returned as found.
    if (hits.size() > r.top_k) hits.resize(r.top_k);
    co_return hits;
  }
  app::Awaitable<DoneResult> delete_document(app::VectorDeleteRequest r) override {
    std::lock_guard lock(mu_);
    if (blank(r.collection) || blank(r.document_id)) co_return invalid("delete");
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // A missing collection makes erase_where return early, so deleting from it still succeeds.
    erase_where(r.collection, [&](const app::VectorPoint& p) {
      return p.organization_id == r.organization_id &&
             p.knowledge_space_id == r.knowledge_space_id && p.document_id == r.document_id;
    });
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> delete_knowledge_space(app::VectorSpaceDeleteRequest r) override {
    std::lock_guard lock(mu_);
    if (blank(r.collection) || blank(r.knowledge_space_id)) co_return invalid("delete");
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    erase_where(r.collection, [&](const app::VectorPoint& p) {
      return p.organization_id == r.organization_id &&
             p.knowledge_space_id == r.knowledge_space_id;
    });
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> health() override {
    std::lock_guard lock(mu_);
    ++health_checks_;
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return DoneResult{};
  }

  // Builds the Unavailable error search returns for a missing collection, with the retryable flag
  // chosen by the caller.
  static app::VectorStoreError unavailable(bool retryable) {
    return {"qdrant vector backend unavailable", retryable,
            app::VectorStoreError::Kind::Unavailable};
  }

 private:
  struct Collection {
    std::uint64_t vector_size = 0;
    std::map<PointKey, app::VectorPoint> points;
  };

  // Whitespace-only names count as blank.
  static bool blank(std::string_view text) { return common::trim_white_space(text).empty(); }
  static std::unexpected<app::VectorStoreError> invalid(std::string_view what) {
    return std::unexpected(app::VectorStoreError::invalid_request(
        "invalid vector " + std::string(what) + " request"));
  }
  // Compares only the first min(a, b) elements; with a = {1, 0} and b = {1, 1}, dot is 1, the
  // squared norms multiply to 2 and the score is 1 / sqrt(2), about 0.707.
  static float cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      dot += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    // A zero vector on either side scores 0 instead of dividing by zero.
    if (na == 0 || nb == 0) return 0;
    return static_cast<float>(dot / std::sqrt(na * nb));
  }
  template <typename Pred>
  void erase_where(const std::string& collection, Pred pred) {
    auto it = collections_.find(collection);
    if (it == collections_.end()) return;
    // Matches on the stored point, not on its key.
    std::erase_if(it->second.points, [&](const auto& entry) { return pred(entry.second); });
  }

  std::map<std::string, Collection> collections_;
  int health_checks_ = 0;
};

}  // namespace kestro::testing_support
