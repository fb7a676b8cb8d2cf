#pragma once

#include "application/ports/system_config_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// The instance settings over kestro.system_config, whose one row has id 1. Holds only the pool
// handle.
class PgSystemConfigRepo final : public app::SystemConfigRepo {
 public:
  explicit PgSystemConfigRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::SystemConfigRepo
  app::Awaitable<ConfigResult> get() override;
  // The merge happens inside one upsert (each field coalesced with the stored value, the
  // defaults on insert), so no read precedes the write and no concurrent change is lost.
  app::Awaitable<ConfigResult> put(app::SystemConfigPatch patch) override;

 private:
  pg::Pool pool_;
};

// One row of the system-config select list; no check beyond the column types.
std::expected<app::SystemConfig, app::RepositoryError> decode_system_config_row(
    const pg::Row& row);

}  // namespace kestro::infra
