#pragma once

#include "application/ports/capability_override_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Per-user capability overrides over kestro.user_capability_overrides. Holds only the pool
// handle.
class PgCapabilityOverrideRepo final : public app::CapabilityOverrideRepo {
 public:
  explicit PgCapabilityOverrideRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::CapabilityOverrideRepo
  app::Awaitable<ListResult> list_active(domain::OrgId organization_id, domain::UserId user_id,
                                         domain::Timestamp now) override;
  app::Awaitable<OverrideResult> insert(app::NewCapabilityOverride override_) override;
  app::Awaitable<DoneResult> remove(domain::OrgId organization_id, domain::UserId user_id,
                                    domain::Capability capability) override;

 private:
  pg::Pool pool_;
};

// One row of the override column list.
std::expected<domain::CapabilityOverride, app::RepositoryError> decode_capability_override_row(
    const pg::Row& row);

}  // namespace kestro::infra
