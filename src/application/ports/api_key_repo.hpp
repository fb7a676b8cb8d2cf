#pragma once

// API keys by prefix, id and organization. PgApiKeyRepo in production. A revoked key has its
// deletion time set and is gone for every operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/api_key.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

// An absent field keeps the stored value; nothing can be cleared.
struct ApiKeyPatch {
  std::optional<std::string> label{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<std::vector<std::string>> ip_allowlist{};
  std::optional<std::string> max_tier{};
  std::optional<std::int32_t> rate_limit_rpm{};
  std::optional<domain::ApiKeyStatus> status{};
};

class ApiKeyRepo {
 public:
  using FindResult = std::expected<std::optional<domain::ApiKey>, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::ApiKey>, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;

  virtual ~ApiKeyRepo() = default;

  virtual Awaitable<FindResult> find_by_id(domain::ApiKeyId id) = 0;
  virtual Awaitable<FindResult> find(domain::OrgId organization_id, domain::ApiKeyId id) = 0;
  // The live key with that prefix (prefixes are unique among live keys), or nullopt. Reads only;
  // status, expiry and allow-list come back exactly as stored.
  virtual Awaitable<FindResult> find_by_prefix(std::string prefix) = 0;
  // The organization's keys by descending id, below `cursor` when given.
  virtual Awaitable<ListResult> list_by_org(domain::OrgId organization_id,
                                            std::optional<domain::ApiKeyId> cursor,
                                            std::uint32_t limit) = 0;
  // The caller makes the id, prefix and secret hash. UniqueViolation "api_keys_prefix_uidx" when
  // a live key holds the prefix.
  virtual Awaitable<DoneResult> insert(domain::ApiKey key) = 0;
  // nullopt when no live key of the organization has the id.
  virtual Awaitable<FindResult> update(domain::OrgId organization_id, domain::ApiKeyId id,
                                       ApiKeyPatch patch) = 0;
  // New prefix and secret hash; nullopt when no live key matched.
  virtual Awaitable<FindResult> rotate(domain::OrgId organization_id, domain::ApiKeyId id,
                                       std::string prefix, std::string secret_hash,
                                       domain::Timestamp rotated_at) = 0;
  // Status revoked and deleted; NotFound when no live key matched.
  virtual Awaitable<DoneResult> revoke(domain::OrgId organization_id, domain::ApiKeyId id) = 0;
  // Stamps the last use; NotFound when no live key has the id.
  virtual Awaitable<DoneResult> touch_last_used(domain::ApiKeyId id, domain::Timestamp at) = 0;
};

}  // namespace kestro::app
