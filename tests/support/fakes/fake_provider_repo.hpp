/*
 * Providers sit in a std::map keyed by id, each with a deleted flag; live() hides deleted rows
 * and, when given an org, rows of other organizations. Every port call takes mu_ and checks
 * take_failure() first, so an armed failure changes nothing. name_taken() enforces unique names on
 * insert and rename by comparing lower() forms among live rows of the same organization, so a
 * deleted provider's name can be reused. add() seeds rows without ticking the clock or checking
 * names.
 */
#pragma once

// In-memory providers; fail_next() makes the next call fail once. Like the database: reads skip
// deleted providers, live names are unique per organization without ASCII letter case, update
// and soft_delete of a missing provider are NotFound, and lists run in descending id order.
// Times come from a counter, one second per write.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/provider_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeProviderRepo final : public app::ProviderRepo, public FailableFake<app::RepositoryError> {
 public:
  // A row plus its soft-delete flag; deleted rows stay in the map and in all().
  struct Stored {
    domain::Provider provider;
    bool deleted = false;
  };

  // Stores the provider as given (live), replacing one with the same id.
  void add(domain::Provider provider) {
    std::lock_guard lock(mu_);
    domain::ProviderId id = provider.id;
    providers_.insert_or_assign(std::move(id), Stored{std::move(provider), false});
  }
  // Every row, deleted ones included.
  std::vector<Stored> all() const {
    std::lock_guard lock(mu_);
    return values_of(providers_);
  }

  // app::ProviderRepo
  app::Awaitable<FindResult> find_by_id(domain::ProviderId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const Stored* s = live(nullptr, id);
    if (s == nullptr) co_return std::nullopt;
    co_return s->provider;
  }
  app::Awaitable<FindResult> find(domain::OrgId org, domain::ProviderId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    const Stored* s = live(&org, id);
    if (s == nullptr) co_return std::nullopt;
    co_return s->provider;
  }
  // Case-insensitive match among live providers of org, returning the first match in id order.
  app::Awaitable<FindResult> find_by_name(domain::OrgId org, std::string name) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    for (const auto& [id, s] : providers_) {
      if (!s.deleted && s.provider.organization_id == org &&
          lower(s.provider.name) == lower(name)) {
        co_return s.provider;
      }
    }
    co_return std::nullopt;
  }
  app::Awaitable<ProviderResult> insert(app::NewProvider p) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // The clash check runs before an id or tick is used, so a rejected insert leaves the clock
    // where it was.
    if (name_taken(p.organization_id, p.name, nullptr)) co_return std::unexpected(name_clash());
    const auto now = tick();
    domain::Provider provider{.id = domain::ProviderId::new_id(),
                              .organization_id = std::move(p.organization_id),
                              .name = std::move(p.name),
                              .base_url = std::move(p.base_url),
                              .settings_json = std::move(p.settings_json),
                              .created_at = now,
                              .updated_at = now};
    providers_.insert_or_assign(provider.id, Stored{provider, false});
    co_return provider;
  }
  app::Awaitable<ProviderResult> update(domain::OrgId org, domain::ProviderId id,
                                        app::ProviderPatch patch) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    if (s == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    // The provider itself is excluded, so renaming it to its own name in another case succeeds;
    // the check runs before any field changes, so a clash leaves the row intact.
    if (patch.name && name_taken(org, *patch.name, &id)) co_return std::unexpected(name_clash());
    auto& p = s->provider;
    if (patch.name) p.name = *patch.name;
    if (patch.base_url) p.base_url = *patch.base_url;
    if (patch.settings_json) p.settings_json = *patch.settings_json;
    if (patch.status) p.status = *patch.status;
    // updated_at ticks even when the patch carries no fields.
    p.updated_at = tick();
    co_return p;
  }
  app::Awaitable<DoneResult> soft_delete(domain::OrgId org, domain::ProviderId id) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    Stored* s = live(&org, id);
    if (s == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    // A deleted provider no longer counts in name_taken, so its name is free for a new provider.
    s->deleted = true;
    s->provider.updated_at = tick();
    co_return DoneResult{};
  }
  app::Awaitable<ListResult> list(domain::OrgId org, std::optional<domain::ProviderId> after,
                                  std::uint32_t limit) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    std::vector<domain::Provider> out;
    // Reverse map order gives descending ids, and the cursor keeps only ids below after, so the
    // next page continues from the last id returned.
    for (auto it = providers_.rbegin(); it != providers_.rend(); ++it) {
      const auto& s = it->second;
      if (s.deleted || s.provider.organization_id != org) continue;
      if (after && !(s.provider.id < *after)) continue;
      out.push_back(s.provider);
    }
    // A limit of 0 gives at most one provider, and anything above 200 gives at most 200.
    const std::size_t n = std::clamp<std::size_t>(limit, 1, 200);
    if (out.size() > n) out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
    co_return out;
  }

 private:
  Stored* live(const domain::OrgId* org, const domain::ProviderId& id) {
    auto it = providers_.find(id);
    if (it == providers_.end() || it->second.deleted) return nullptr;
    if (org != nullptr && it->second.provider.organization_id != *org) return nullptr;
    return &it->second;
  }
  // except skips one id, the provider being renamed; null checks every live provider.
  bool name_taken(const domain::OrgId& org, const std::string& name,
                  const domain::ProviderId* except) const {
    return std::any_of(providers_.begin(), providers_.end(), [&](const auto& entry) {
      const auto& s = entry.second;
      return !s.deleted && s.provider.organization_id == org &&
             lower(s.provider.name) == lower(name) && (except == nullptr || entry.first != *except);
    });
  }
  static app::RepositoryError name_clash() {
    return app::RepositoryError::unique_violation("providers_org_name_uidx");
  }
  static std::string lower(std::string s) {
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Pre-increments the counter, so the first write after construction is stamped 1'700'000'001
  // seconds.
  domain::Timestamp tick() { return domain::Timestamp(std::chrono::seconds(++clock_)); }

  std::map<domain::ProviderId, Stored> providers_;
  long clock_ = 1'700'000'000;
};

}  // namespace kestro::testing_support
