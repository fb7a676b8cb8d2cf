#pragma once

#include "application/ports/api_key_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// API keys over kestro.api_keys. Holds only the pool handle.
class PgApiKeyRepo final : public app::ApiKeyRepo {
 public:
  explicit PgApiKeyRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::ApiKeyRepo
  app::Awaitable<FindResult> find_by_id(domain::ApiKeyId id) override;
  app::Awaitable<FindResult> find(domain::OrgId org, domain::ApiKeyId id) override;
  app::Awaitable<FindResult> find_by_prefix(std::string prefix) override;
  app::Awaitable<ListResult> list_by_org(domain::OrgId org, std::optional<domain::ApiKeyId> after,
                                         std::uint32_t limit) override;
  app::Awaitable<DoneResult> insert(domain::ApiKey key) override;
  app::Awaitable<FindResult> update(domain::OrgId org, domain::ApiKeyId id,
                                    app::ApiKeyPatch patch) override;
  app::Awaitable<FindResult> rotate(domain::OrgId org, domain::ApiKeyId id, std::string new_prefix,
                                    std::string new_secret_hash,
                                    domain::Timestamp rotated_at) override;
  app::Awaitable<DoneResult> revoke(domain::OrgId org, domain::ApiKeyId id) override;
  app::Awaitable<DoneResult> touch_last_used(domain::ApiKeyId id, domain::Timestamp at) override;

 private:
  pg::Pool pool_;
};

// One row of the API-key select list.
std::expected<domain::ApiKey, app::RepositoryError> decode_api_key_row(const pg::Row& row);

// The stored mode words in stored order; any other word fails the whole list.
std::expected<std::vector<domain::RoutingMode>, app::RepositoryError> parse_allowed_modes(
    const std::vector<std::string>& words);

}  // namespace kestro::infra
