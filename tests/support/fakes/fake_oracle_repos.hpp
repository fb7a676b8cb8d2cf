/*
 * Four test doubles stand in for the catalog-oracle ports. Each keeps its rows in a vector guarded
 * by the mutex mu_ and calls take_failure() before touching data, so an armed failure returns the
 * error and leaves the store as it was. Inserts append a row and return a copy of it, and lookups
 * scan the vector linearly. List calls walk the vector backwards, filter it, then clamp the page.
 * Proposals change only through decide, decide_if_pending and expire_pending, which edit the
 * stored row in place; snapshots are deduplicated by version in insert_or_get.
 */
#pragma once

// In-memory catalog-oracle stores: events, change proposals and snapshots, and a curated catalog
// source. Each fake's fail_next() makes its next call fail once. Lists keep the repositories'
// order: newest first by the fake's own insertion sequence.

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/catalog_proposal_repo.hpp"
#include "application/ports/catalog_snapshot_repo.hpp"
#include "application/ports/curated_catalog_source.hpp"
#include "application/ports/oracle_event_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeOracleEventRepo final : public app::OracleEventRepo,
                                  public FailableFake<app::RepositoryError> {
 public:
  // Copy of every event in insertion order for assertions; it does not consult the failure switch.
  std::vector<app::OracleEvent> stored() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Linear scan by id; a missing id is a successful nullopt, not an error.
  app::Awaitable<FindResult> find(domain::OracleEventId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (const auto& event : events_) {
      if (event.id == id) co_return event;
    }
    co_return std::nullopt;
  }
  // The new event gets a fresh id and a default-constructed Timestamp, not the current time; the
  // caller receives a copy of the stored row.
  app::Awaitable<InsertResult> insert(app::NewOracleEvent event) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    events_.push_back({domain::OracleEventId::new_id(), std::move(event.source),
                       std::move(event.kind), std::move(event.payload), event.severity,
                       domain::Timestamp{}});
    co_return events_.back();
  }
  app::Awaitable<ListResult> list(app::OracleEventQuery query) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<app::OracleEvent> out;
    // Walks from the newest insert backwards. The after cursor keeps only events whose id compares
    // below it, whatever their position in the vector.
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (query.kind && it->kind != *query.kind) continue;
      if (query.after && !(it->id < *query.after)) continue;
      out.push_back(*it);
    }
    // Clamping runs after filtering: a limit of 0 yields at most one event and 500 yields at most
    // 200.
    const std::size_t limit = std::clamp<std::uint32_t>(query.limit, 1, 200);
    if (out.size() > limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    co_return out;
  }

 private:
  std::vector<app::OracleEvent> events_;  // insertion order
};

// find, decide, decide_if_pending, expire_pending and list all match organization_id against the
// caller's org; find_by_id does not, so it sees proposals of every organization.
class FakeCatalogProposalRepo final : public app::CatalogProposalRepo,
                                      public FailableFake<app::RepositoryError> {
 public:
  // Copy of every proposal in insertion order for assertions; it does not consult the failure
  // switch.
  std::vector<app::CatalogProposal> stored() const {
    std::lock_guard lock(mu_);
    return proposals_;
  }
  // Seeds a fully built proposal as given, skipping the failure switch and id generation; a
  // repeated id is stored again, and lookup then finds the earliest copy.
  void add(app::CatalogProposal proposal) {
    std::lock_guard lock(mu_);
    proposals_.push_back(std::move(proposal));
  }

  app::Awaitable<FindResult> find_by_id(domain::CatalogProposalId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // lookup's pointer is dereferenced into a copy while the lock is still held.
    if (auto* p = lookup(id)) co_return *p;
    co_return std::nullopt;
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::CatalogProposalId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    if (auto* p = lookup(id); p && p->organization_id == org) co_return *p;
    co_return std::nullopt;
  }
  // Only id, organization, event, summary and diff are set here; every other field keeps the
  // CatalogProposal default.
  app::Awaitable<InsertResult> insert(app::NewCatalogProposal proposal) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    proposals_.push_back({.id = domain::CatalogProposalId::new_id(),
                          .organization_id = std::move(proposal.organization_id),
                          .oracle_event_id = std::move(proposal.oracle_event_id),
                          .summary = std::move(proposal.summary),
                          .diff = std::move(proposal.diff)});
    co_return proposals_.back();
  }
  // Overwrites any status, including one already decided; a missing id or a proposal of another
  // organization yields nullopt.
  app::Awaitable<FindResult> decide(domain::OrgId org, domain::CatalogProposalId id,
                                    domain::ProposalStatus status, domain::UserId by,
                                    domain::Timestamp at) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return set_decision(org, id, status, std::move(by), at, false);
  }
  // Like decide, but a proposal that is no longer Pending yields nullopt and is left unchanged, a
  // result that looks the same as a missing proposal.
  app::Awaitable<FindResult> decide_if_pending(domain::OrgId org, domain::CatalogProposalId id,
                                               domain::ProposalStatus status, domain::UserId by,
                                               domain::Timestamp at) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return set_decision(org, id, status, std::move(by), at, true);
  }
  // Moves every Pending proposal of org to Expired and returns how many changed; decided_by and
  // decided_at stay as they were, so a second call returns 0.
  app::Awaitable<CountResult> expire_pending(domain::OrgId org) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::uint64_t n = 0;
    for (auto& p : proposals_) {
      if (p.organization_id == org && p.status == domain::ProposalStatus::Pending) {
        p.status = domain::ProposalStatus::Expired;
        ++n;
      }
    }
    co_return n;
  }
  app::Awaitable<ListResult> list(domain::OrgId org, app::CatalogProposalQuery query) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<app::CatalogProposal> out;
    // Newest insert first, filtered by organization, optional status and the id cursor, then
    // clamped to 1..200 as in the event list.
    for (auto it = proposals_.rbegin(); it != proposals_.rend(); ++it) {
      if (it->organization_id != org) continue;
      if (query.status && it->status != *query.status) continue;
      if (query.after && !(it->id < *query.after)) continue;
      out.push_back(*it);
    }
    const std::size_t limit = std::clamp<std::uint32_t>(query.limit, 1, 200);
    if (out.size() > limit) out.erase(out.begin() + static_cast<std::ptrdiff_t>(limit), out.end());
    co_return out;
  }

 private:
  // Returns a pointer into proposals_, valid only until the next push_back; callers use it under
  // the same lock.
  app::CatalogProposal* lookup(const domain::CatalogProposalId& id) {
    for (auto& p : proposals_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  // Shared by both decide calls so the organization check, the optional pending check and the
  // three writes stay identical; it relies on the caller holding mu_.
  std::optional<app::CatalogProposal> set_decision(const domain::OrgId& org,
                                                   const domain::CatalogProposalId& id,
                                                   domain::ProposalStatus status,
                                                   domain::UserId by, domain::Timestamp at,
                                                   bool only_pending) {
    auto* p = lookup(id);
    if (!p || p->organization_id != org) return std::nullopt;
    if (only_pending && p->status != domain::ProposalStatus::Pending) return std::nullopt;
    p->status = status;
    p->decided_by = std::move(by);
    p->decided_at = at;
    return *p;
  }

  std::vector<app::CatalogProposal> proposals_;  // insertion order
};

class FakeCatalogSnapshotRepo final : public app::CatalogSnapshotRepo,
                                      public FailableFake<app::RepositoryError> {
 public:
  // Copy of every snapshot in insertion order for assertions; it does not consult the failure
  // switch.
  std::vector<app::CatalogSnapshot> stored() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

  // The last inserted snapshot, applied or not; an insert_or_get that returns an existing version
  // does not make that one latest.
  app::Awaitable<FindResult> latest() override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    if (snapshots_.empty()) co_return std::nullopt;
    co_return snapshots_.back();
  }
  app::Awaitable<FindResult> find_by_id(domain::CatalogSnapshotId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (const auto& s : snapshots_) {
      if (s.id == id) co_return s;
    }
    co_return std::nullopt;
  }
  // Idempotent on version: if any stored snapshot has it, that one comes back unchanged and the
  // new source_url, signature and payload_hash are dropped. A new snapshot starts unapplied with a
  // default Timestamp.
  app::Awaitable<GetResult> insert_or_get(std::string version, std::string source_url,
                                          std::string signature,
                                          std::string payload_hash) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (const auto& s : snapshots_) {
      if (s.version == version) co_return s;
    }
    snapshots_.push_back({domain::CatalogSnapshotId::new_id(), std::move(version),
                          domain::Timestamp{}, std::move(source_url), std::move(signature),
                          std::move(payload_hash), false});
    co_return snapshots_.back();
  }
  // Flags every snapshot with this id; an unknown id changes nothing and still reports success.
  app::Awaitable<DoneResult> mark_applied(domain::CatalogSnapshotId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (auto& s : snapshots_) {
      if (s.id == id) s.applied = true;
    }
    co_return DoneResult{};
  }

 private:
  std::vector<app::CatalogSnapshot> snapshots_;  // insertion order
};

// Serves the snapshot it was given; fail_next() / fail_all() make fetches fail with any of the
// source's errors.
class FakeCuratedCatalogSource final : public app::CuratedCatalogSource,
                                       public FailableFake<app::CuratedCatalogError> {
 public:
  explicit FakeCuratedCatalogSource(app::CuratedSnapshot snapshot)
      : snapshot_(std::move(snapshot)) {}

  // Each successful call returns a copy of the snapshot given to the constructor, so repeated
  // fetches see identical data.
  app::Awaitable<FetchResult> fetch() override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return snapshot_;
  }

 private:
  app::CuratedSnapshot snapshot_;
};

}  // namespace kestro::testing_support
