#pragma once

// In-memory API keys. Revoking marks the key revoked and deleted: it is then gone for every
// operation, and its prefix is free again. Prefixes are unique among live keys.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/api_key_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeApiKeyRepo final : public app::ApiKeyRepo, public FailableFake<app::RepositoryError> {
 public:
  // One row: deleted is set only by revoke, and rotated_at is kept here beside the key rather than
  // on it, so callers of find see no rotation time.
  struct Stored {
    domain::ApiKey key;
    bool deleted = false;
    std::optional<domain::Timestamp> rotated_at{};
  };

  // Every row, revoked ones included.
  std::vector<Stored> all() const {
    std::lock_guard lock(mu_);
    return values_of(keys_);
  }

  // app::ApiKeyRepo
  app::Awaitable<FindResult> find_by_id(domain::ApiKeyId id) override {
    // No organization filter: any live key with the id is found, whichever organization owns it.
    co_return find_now(nullptr, id);
  }
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::ApiKeyId id) override {
    co_return find_now(&organization_id, id);
  }
  app::Awaitable<FindResult> find_by_prefix(std::string prefix) override {
    co_return find_by_prefix_now(prefix);
  }
  app::Awaitable<ListResult> list_by_org(domain::OrgId organization_id,
                                         std::optional<domain::ApiKeyId> cursor,
                                         std::uint32_t limit) override {
    co_return list_now(organization_id, cursor, limit);
  }
  app::Awaitable<DoneResult> insert(domain::ApiKey key) override {
    co_return insert_now(std::move(key));
  }
  app::Awaitable<FindResult> update(domain::OrgId organization_id, domain::ApiKeyId id,
                                    app::ApiKeyPatch patch) override {
    co_return update_now(organization_id, id, std::move(patch));
  }
  app::Awaitable<FindResult> rotate(domain::OrgId organization_id, domain::ApiKeyId id,
                                    std::string prefix, std::string secret_hash,
                                    domain::Timestamp rotated_at) override {
    co_return rotate_now(organization_id, id, std::move(prefix), std::move(secret_hash),
                         rotated_at);
  }
  app::Awaitable<DoneResult> revoke(domain::OrgId organization_id, domain::ApiKeyId id) override {
    co_return revoke_now(organization_id, id);
  }
  app::Awaitable<DoneResult> touch_last_used(domain::ApiKeyId id, domain::Timestamp at) override {
    co_return touch_now(id, at);
  }

 private:
  // The live key with the id (in the organization, when given), or null.
  Stored* live(const domain::OrgId* org, const domain::ApiKeyId& id) {
    auto it = keys_.find(id);
    if (it == keys_.end() || it->second.deleted) return nullptr;
    // A key owned by another organization answers exactly as a missing one, so callers cannot tell
    // the two apart.
    if (org && it->second.key.organization_id != *org) return nullptr;
    return &it->second;
  }
  // except lets rotate hand a key its own current prefix again without clashing with itself;
  // deleted rows never count, so a revoked key's prefix can be reused.
  bool prefix_taken(const std::string& prefix, const domain::ApiKeyId* except) const {
    for (const auto& [id, s] : keys_) {
      if (!s.deleted && s.key.prefix == prefix && (!except || id != *except)) return true;
    }
    return false;
  }

  FindResult find_now(const domain::OrgId* org, const domain::ApiKeyId& id) {
    std::lock_guard lock(mu_);
    // A pending failure wins over everything else, so the failing call leaves the map untouched.
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    if (Stored* s = live(org, id)) return s->key;
    return std::nullopt;
  }
  FindResult find_by_prefix_now(const std::string& prefix) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // Linear scan in id order; since live prefixes are unique, at most one row can match.
    for (const auto& [id, s] : keys_) {
      if (!s.deleted && s.key.prefix == prefix) return s.key;
    }
    return std::nullopt;
  }
  // Live keys by descending id, below the cursor.
  ListResult list_now(const domain::OrgId& org, const std::optional<domain::ApiKeyId>& cursor,
                      std::uint32_t limit) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    std::vector<domain::ApiKey> out;
    // Walks ids from highest down and stops once limit keys are collected; the cursor is
    // exclusive, so with ids 1..5 and cursor 4 this yields 3, 2, 1. A limit of 0 returns nothing.
    for (auto it = keys_.rbegin(); it != keys_.rend() && out.size() < limit; ++it) {
      const Stored& s = it->second;
      if (s.deleted || s.key.organization_id != org) continue;
      if (cursor && !(s.key.id < *cursor)) continue;
      out.push_back(s.key);
    }
    return out;
  }
  DoneResult insert_now(domain::ApiKey key) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // contains() also sees revoked rows, so a revoked key's id stays taken even though its prefix
    // is free again.
    if (keys_.contains(key.id)) {
      return std::unexpected(app::RepositoryError::unique_violation("api_keys_pkey"));
    }
    if (prefix_taken(key.prefix, nullptr)) {
      return std::unexpected(app::RepositoryError::unique_violation("api_keys_prefix_uidx"));
    }
    // The database sets these.
    key.created_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    key.last_used_at.reset();
    // Only new ids get here, so this always adds a row; it never replaces one.
    keys_.insert_or_assign(key.id, Stored{key, false, std::nullopt});
    return {};
  }
  FindResult update_now(const domain::OrgId& org, const domain::ApiKeyId& id,
                        app::ApiKeyPatch patch) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    if (!s) return std::nullopt;
    domain::ApiKey& k = s->key;
    // Only fields present in the patch change. Setting status through a patch does not mark the
    // row deleted, so the key stays visible.
    if (patch.label) k.label = std::move(*patch.label);
    if (patch.scopes) k.scopes = std::move(*patch.scopes);
    if (patch.ip_allowlist) k.ip_allowlist = std::move(*patch.ip_allowlist);
    if (patch.max_tier) k.max_tier = std::move(*patch.max_tier);
    if (patch.rate_limit_rpm) k.rate_limit_rpm = *patch.rate_limit_rpm;
    if (patch.status) k.status = *patch.status;
    return k;
  }
  FindResult rotate_now(const domain::OrgId& org, const domain::ApiKeyId& id, std::string prefix,
                        std::string secret_hash, domain::Timestamp rotated_at) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    // A missing or foreign key gives an empty result rather than an error, unlike revoke and
    // touch_last_used.
    if (!s) return std::nullopt;
    // Example: rotating key A to the prefix live key B holds is refused, while rotating A to its
    // own prefix passes.
    if (prefix_taken(prefix, &id)) {
      return std::unexpected(app::RepositoryError::unique_violation("api_keys_prefix_uidx"));
    }
    s->key.prefix = std::move(prefix);
    s->key.secret_hash = std::move(secret_hash);
    s->rotated_at = rotated_at;
    return s->key;
  }
  DoneResult revoke_now(const domain::OrgId& org, const domain::ApiKeyId& id) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    // Revoking the same key twice fails the second time with not_found, because the first call
    // made it invisible to live().
    if (!s) return std::unexpected(app::RepositoryError::not_found());
    s->key.status = domain::ApiKeyStatus::Revoked;
    s->deleted = true;
    return {};
  }
  DoneResult touch_now(const domain::ApiKeyId& id, domain::Timestamp at) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // No organization check: any live key with the id can be touched.
    Stored* s = live(nullptr, id);
    if (!s) return std::unexpected(app::RepositoryError::not_found());
    s->key.last_used_at = at;
    return {};
  }

  std::map<domain::ApiKeyId, Stored> keys_;
};

}  // namespace kestro::testing_support
