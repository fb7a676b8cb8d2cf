#pragma once

// API keys of programmatic clients, looked up by prefix on every gateway request. PgApiKeyRepo in
// production.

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

// An absent field keeps the stored value; no field can be cleared.
struct ApiKeyPatch {
  std::optional<std::string> label{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<std::vector<std::string>> ip_allowlist{};  // networks or bare addresses
  std::optional<std::string> max_tier{};
  std::optional<std::int32_t> rate_limit_rpm{};
  std::optional<domain::ApiKeyStatus> status{};
};

class ApiKeyRepo {
 public:
  using FindResult = std::expected<std::optional<domain::ApiKey>, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::ApiKey>, RepositoryError>;
  using WriteResult = std::expected<void, RepositoryError>;

  virtual ~ApiKeyRepo() = default;

  // The live (not revoked) key with this id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::ApiKeyId id) = 0;
  // The same, only within the organization.
  virtual Awaitable<FindResult> find(domain::OrgId org, domain::ApiKeyId id) = 0;
  // The live key whose prefix is `prefix`, or nullopt; status and expiry as stored, for the
  // caller to judge. Reads only.
  virtual Awaitable<FindResult> find_by_prefix(std::string prefix) = 0;
  // One page of the organization's live keys in descending id order: those below `after` when
  // given, at most `limit` (clamped to 1..200).
  virtual Awaitable<ListResult> list_by_org(domain::OrgId org, std::optional<domain::ApiKeyId> after,
                                            std::uint32_t limit) = 0;
  // Stores the key as given (its `last_used_at` and `created_at` are not written).
  // UniqueViolation "api_keys_prefix_uidx" when a live key holds the prefix.
  virtual Awaitable<WriteResult> insert(domain::ApiKey key) = 0;
  // Applies the patch to a live key of the organization; nullopt when there is none.
  virtual Awaitable<FindResult> update(domain::OrgId org, domain::ApiKeyId id,
                                       ApiKeyPatch patch) = 0;
  // Replaces prefix and secret hash, whatever the status; nullopt when no live key of the
  // organization has the id. UniqueViolation "api_keys_prefix_uidx" leaves the key unchanged.
  virtual Awaitable<FindResult> rotate(domain::OrgId org, domain::ApiKeyId id,
                                       std::string new_prefix, std::string new_secret_hash,
                                       domain::Timestamp rotated_at) = 0;
  // Marks the key revoked and deleted; from then on no operation sees it. NotFound when no live
  // key of the organization has the id.
  virtual Awaitable<WriteResult> revoke(domain::OrgId org, domain::ApiKeyId id) = 0;
  // Stamps the last use. NotFound when no live key has the id.
  virtual Awaitable<WriteResult> touch_last_used(domain::ApiKeyId id, domain::Timestamp at) = 0;
};

}  // namespace kestro::app
