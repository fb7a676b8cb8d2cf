#pragma once

#include "application/ports/feedback_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Feedback over kestro.request_feedback. Holds only the pool handle.
class PgFeedbackRepo final : public app::FeedbackRepo {
 public:
  explicit PgFeedbackRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::FeedbackRepo
  app::Awaitable<ListResult> list(app::FeedbackPageQuery query) override;

 private:
  pg::Pool pool_;
};

}  // namespace kestro::infra
