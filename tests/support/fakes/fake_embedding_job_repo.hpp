/*
 * Keeps embedding jobs in a vector guarded by mu_ and implements the EmbeddingJobRepo port.
 * Lookups by id also require the organization to match, so another organization's job reads as
 * absent. latest_for_document, by contrast, searches by document alone. Each port call first
 * consumes an armed failure.
 */
#pragma once

// In-memory embedding jobs; fail_next() makes the next call fail once.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "application/ports/embedding_job_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeEmbeddingJobRepo final : public app::EmbeddingJobRepo,
                                   public FailableFake<app::RepositoryError> {
 public:
  // Seeds a job exactly as given, without assigning a new id.
  void add(domain::EmbeddingJob job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  const std::vector<domain::EmbeddingJob>& jobs() const { return jobs_; }

  // app::EmbeddingJobRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::EmbeddingJobId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::EmbeddingJob* job = lookup(org, id);
    if (job == nullptr) co_return std::nullopt;
    co_return *job;
  }
  app::Awaitable<JobResult> insert(app::NewEmbeddingJob job) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Each insert gets a fresh id; status, attempts and timestamps keep the defaults of
    // domain::EmbeddingJob.
    jobs_.push_back(domain::EmbeddingJob{.id = domain::EmbeddingJobId::new_id(),
                                         .organization_id = std::move(job.organization_id),
                                         .document_id = std::move(job.document_id)});
    co_return jobs_.back();
  }
  // Every status but pending counts an attempt; the first move to running stamps the start, each
  // final status the finish.
  app::Awaitable<FindResult> update_status(domain::OrgId org, domain::EmbeddingJobId id,
                                           domain::EmbeddingJobStatus status,
                                           std::optional<std::string> last_error) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::EmbeddingJob* job = lookup(org, id);
    if (job == nullptr) co_return std::nullopt;
    job->status = status;
    job->last_error = std::move(last_error);
    // Example: Pending, then Running twice, then a final status gives attempts 3, one started_at
    // stamp from the first Running and a finished_at stamp from the final status.
    if (status != domain::EmbeddingJobStatus::Pending) ++job->attempts;
    if (status == domain::EmbeddingJobStatus::Running) {
      if (!job->started_at) job->started_at = domain::Timestamp{};
    } else if (status != domain::EmbeddingJobStatus::Pending) {
      job->finished_at = domain::Timestamp{};
    }
    co_return *job;
  }
  app::Awaitable<FindResult> latest_for_document(domain::DocumentId document_id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Scanning backwards returns the job added last for the document, whatever its organization.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if (it->document_id == document_id) co_return *it;
    }
    co_return std::nullopt;
  }

 private:
  domain::EmbeddingJob* lookup(const domain::OrgId& org, const domain::EmbeddingJobId& id) {
    for (auto& j : jobs_) {
      if (j.id == id && j.organization_id == org) return &j;
    }
    return nullptr;
  }

  std::vector<domain::EmbeddingJob> jobs_;
};

}  // namespace kestro::testing_support
