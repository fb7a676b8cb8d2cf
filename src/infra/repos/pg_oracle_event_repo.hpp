#pragma once

#include "application/ports/oracle_event_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Oracle events over kestro.oracle_events. Holds only the pool handle.
class PgOracleEventRepo final : public app::OracleEventRepo {
 public:
  explicit PgOracleEventRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::OracleEventRepo
  app::Awaitable<FindResult> find(domain::OracleEventId id) override;
  app::Awaitable<InsertResult> insert(app::NewOracleEvent event) override;
  // Pages run on (received_at, id) in listing order, as the audit log pages.
  app::Awaitable<ListResult> list(app::OracleEventQuery query) override;

 private:
  pg::Pool pool_;
};

// One row of the event select list; failures are labelled "oracle_events.<column>".
std::expected<app::OracleEvent, app::RepositoryError> decode_oracle_event(const pg::Row& row);

}  // namespace kestro::infra
