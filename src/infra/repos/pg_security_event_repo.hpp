#pragma once

#include "application/ports/security_event_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Security events over kestro.security_events. Holds only the pool handle.
class PgSecurityEventRepo final : public app::SecurityEventRepo {
 public:
  explicit PgSecurityEventRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::SecurityEventRepo
  app::Awaitable<RecordResult> record(app::NewSecurityEvent event) override;
  // Events without an organization are never listed. Pages run on (occurred_at, id) as the
  // audit log's do: the next page starts strictly after the cursor event's time and id, and a
  // cursor that names no event of the organization falls back to the ids that sort below it.
  app::Awaitable<ListResult> list(domain::OrgId organization_id,
                                  app::SecurityEventQuery query) override;

 private:
  pg::Pool pool_;
};

// One row of the security-event select list.
std::expected<app::SecurityEvent, app::RepositoryError> decode_security_event_row(
    const pg::Row& row);

}  // namespace kestro::infra
