/*
 * Keeps documents in a vector guarded by mu_ and answers the DocumentRepo port from it. Reads and
 * writes go through live(), which only sees rows without deleted_at, optionally narrowed to one
 * organization. Soft deletion leaves the row in place, so its id still blocks reuse. Every port
 * call first consumes an armed failure through take_failure() before touching the data. Results
 * are copies of stored rows, so callers never hold pointers into the vector.
 */
#pragma once

// In-memory documents, one live copy of a content per space; fail_next() makes the next call
// fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/document_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeDocumentRepo final : public app::DocumentRepo, public FailableFake<app::RepositoryError> {
 public:
  // Seeds a row exactly as given, with no id or content checks, so tests can set up states that
  // insert() would refuse.
  void add(domain::Document document) {
    std::lock_guard lock(mu_);
    documents_.push_back(std::move(document));
  }
  const std::vector<domain::Document>& documents() const { return documents_; }

  // app::DocumentRepo
  app::Awaitable<FindResult> find_by_id(domain::DocumentId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Passing no organization lets the lookup match a live document from any organization.
    co_return copy_of(live(id, nullptr));
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::DocumentId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return copy_of(live(id, &org));
  }
  app::Awaitable<DocumentResult> insert(app::NewDocument d) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The id check runs against every row, deleted ones included, while the content check skips
    // deleted rows; the same bytes can be uploaded again into a space once the earlier copy is
    // soft-deleted.
    for (const auto& other : documents_) {
      if (other.id == d.id) {
        co_return std::unexpected(app::RepositoryError::unique_violation("documents_pkey"));
      }
      if (!other.deleted_at && other.knowledge_space_id == d.knowledge_space_id &&
          other.content_sha256 == d.content_sha256) {
        co_return std::unexpected(app::RepositoryError::unique_violation("documents_ks_sha_uidx"));
      }
    }
    // Fields not taken from NewDocument, such as status and the timestamps, keep the defaults of
    // domain::Document.
    documents_.push_back(domain::Document{.id = std::move(d.id),
                                          .organization_id = std::move(d.organization_id),
                                          .knowledge_space_id = std::move(d.knowledge_space_id),
                                          .title = std::move(d.title),
                                          .source_uri = std::move(d.source_uri),
                                          .storage_uri = std::move(d.storage_uri),
                                          .mime_type = std::move(d.mime_type),
                                          .size_bytes = d.size_bytes,
                                          .content_sha256 = std::move(d.content_sha256)});
    co_return documents_.back();
  }
  app::Awaitable<FindResult> update_status(domain::OrgId org, domain::DocumentId id,
                                           domain::DocumentStatus status,
                                           std::optional<std::string> error_message) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::Document* d = live(id, &org);
    // A missing or soft-deleted document yields an empty result rather than an error.
    if (d == nullptr) co_return std::nullopt;
    d->status = status;
    d->error_message = std::move(error_message);
    // Only Ready stamps indexed_at; any other status leaves an earlier stamp untouched.
    if (status == domain::DocumentStatus::Ready) d->indexed_at = domain::Timestamp{};
    co_return *d;
  }
  app::Awaitable<FindResult> claim_for_ingestion(domain::OrgId org,
                                                 domain::DocumentId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::Document* d = live(id, &org);
    using S = domain::DocumentStatus;
    // Only Uploaded, Ready or Error documents can be claimed, so a second claim on a document
    // already in Extracting returns empty; a successful claim also clears the previous error.
    if (d == nullptr ||
        (d->status != S::Uploaded && d->status != S::Ready && d->status != S::Error)) {
      co_return std::nullopt;
    }
    d->status = S::Extracting;
    d->error_message.reset();
    co_return *d;
  }
  app::Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::DocumentId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::Document* d = live(id, &org);
    // Unlike update_status, a missing document is an error here; a second delete of the same id
    // reports not_found because live() no longer sees it.
    if (d == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    d->status = domain::DocumentStatus::Deleted;
    d->deleted_at = domain::Timestamp{};
    co_return DoneResult{};
  }
  app::Awaitable<ListResult> list(app::DocumentQuery q) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::Document> out;
    for (const auto& d : documents_) {
      // Keyset paging: with after set, only ids strictly below it qualify, which together with the
      // descending sort continues a previous page.
      if (!d.deleted_at && d.knowledge_space_id == q.knowledge_space_id &&
          d.organization_id == q.organization_id && (!q.after || d.id < *q.after) &&
          (!q.status || d.status == *q.status)) {
        out.push_back(d);
      }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    // The limit is clamped to 1..200, so a limit of 0 returns at most one row and 500 at most 200;
    // seven matches with a limit of 3 keep the three highest ids.
    const std::size_t page = std::clamp<std::uint32_t>(q.limit, 1, 200);
    if (out.size() > page) out.erase(out.begin() + static_cast<std::ptrdiff_t>(page), out.end());
    co_return out;
  }
  app::Awaitable<IdsResult> live_ids(domain::OrgId org, std::vector<std::string> ids) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<std::string> out;
    // Output follows storage order, not the order of ids; unknown, deleted or foreign ids are
    // dropped, and an id repeated in the input still appears once.
    for (const auto& d : documents_) {
      if (!d.deleted_at && d.organization_id == org &&
          std::find(ids.begin(), ids.end(), d.id.str()) != ids.end()) {
        out.push_back(d.id.str());
      }
    }
    co_return out;
  }

 private:
  // The returned pointer points into documents_ and stays valid only while mu_ is held and no row
  // is added.
  domain::Document* live(const domain::DocumentId& id, const domain::OrgId* org) {
    for (auto& d : documents_) {
      if (d.id == id && !d.deleted_at && (org == nullptr || d.organization_id == *org)) return &d;
    }
    return nullptr;
  }
  static std::optional<domain::Document> copy_of(const domain::Document* d) {
    if (d == nullptr) return std::nullopt;
    return *d;
  }

  std::vector<domain::Document> documents_;
};

}  // namespace kestro::testing_support
