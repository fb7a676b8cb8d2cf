/*
 * Declares the PostgreSQL FeedbackWriter. It keeps a reference to a pool owned elsewhere rather
 * than its own copy, so building one never copies the pool.
 */
#pragma once

#include "application/ports/feedback_writer.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

class PgFeedbackWriter final : public app::FeedbackWriter {
 public:
  explicit PgFeedbackWriter(pg::Pool& pool) : pool_(pool) {}

  // app::FeedbackWriter
  app::Awaitable<LookupResult> find_request_end_user(domain::OrgId organization_id,
                                                     std::string request_id,
                                                     domain::ApiKeyId api_key_id) override;
  app::Awaitable<WriteResult> upsert(app::NewFeedback feedback) override;

 private:
  pg::Pool& pool_;  // owned by main; outlives every repository
};

}  // namespace kestro::infra
