#pragma once

#include "application/ports/request_log_repo.hpp"
#include "infra/pg/pipeline.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Request logs over kestro.request_logs; rows are written once and never changed. Holds only
// the pool handle.
class PgRequestLogRepo final : public app::RequestLogRepo {
 public:
  explicit PgRequestLogRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::RequestLogRepo
  app::Awaitable<InsertResult> insert(app::NewRequestLog log) override;
  app::Awaitable<ListResult> list(app::RequestLogQuery query) override;

 private:
  pg::Pool pool_;
};

// Appends the insert of `log` under `id` (no RETURNING), for batches that book a request whole.
void add_request_log_insert(pg::Pipeline& batch, const domain::RequestLogId& id,
                            const app::NewRequestLog& log);

std::expected<app::RequestLog, app::RepositoryError> decode_request_log(const pg::Row& row);

}  // namespace kestro::infra
