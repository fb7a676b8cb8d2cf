/*
 * Organizations sit in a std::map keyed by id, and each awaitable method forwards to a helper that
 * takes mu_ and checks take_failure() before anything else. Slug uniqueness is enforced only in
 * insert, by scanning every stored organization, and put() skips that check. Timestamps are
 * wall-clock readings floored to microseconds.
 */
#pragma once

// In-memory organizations. Slugs are unique; there is no deletion through the port, so every
// stored organization is live.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "application/ports/org_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeOrgRepo final : public app::OrgRepo, public FailableFake<app::RepositoryError> {
 public:
  // Stores the organization as given, replacing one with the same id.
  void put(app::Organization org) {
    std::lock_guard lock(mu_);
    orgs_.insert_or_assign(org.id, std::move(org));
  }
  // Copy of every organization in id order; it does not consult the failure switch.
  std::vector<app::Organization> all() const {
    std::lock_guard lock(mu_);
    return values_of(orgs_);
  }

  // app::OrgRepo
  app::Awaitable<FindResult> find_by_id(domain::OrgId id) override { co_return find_by_id_now(id); }
  app::Awaitable<FindResult> find_by_slug(std::string slug) override {
    co_return find_by_slug_now(slug);
  }
  app::Awaitable<OrgResult> insert(app::NewOrganization org) override {
    co_return insert_now(std::move(org));
  }
  app::Awaitable<OrgResult> update(domain::OrgId id, app::OrganizationPatch patch) override {
    co_return update_now(id, std::move(patch));
  }

 private:
  FindResult find_by_id_now(const domain::OrgId& id) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = orgs_.find(id);
    if (it == orgs_.end()) return std::nullopt;
    return it->second;
  }
  // Linear scan in id order, returning the first organization whose slug matches.
  FindResult find_by_slug_now(const std::string& slug) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    for (const auto& [id, org] : orgs_) {
      if (org.slug == slug) return org;
    }
    return std::nullopt;
  }
  OrgResult insert_now(app::NewOrganization n) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    for (const auto& [id, org] : orgs_) {
      // A taken slug fails with the unique-violation error naming the slug index, before any id is
      // generated or the clock is read.
      if (org.slug == n.slug) {
        return std::unexpected(app::RepositoryError::unique_violation("organizations_slug_uidx"));
      }
    }
    // created_at and updated_at share one floored reading, so a new organization has them equal.
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    app::Organization org{.id = domain::OrgId::new_id(),
                          .slug = std::move(n.slug),
                          .name = std::move(n.name),
                          .settings_json = "{}",
                          .created_at = now,
                          .updated_at = now};
    orgs_.insert_or_assign(org.id, org);
    return org;
  }
  OrgResult update_now(const domain::OrgId& id, app::OrganizationPatch patch) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = orgs_.find(id);
    if (it == orgs_.end()) return std::unexpected(app::RepositoryError::not_found());
    app::Organization& org = it->second;
    // Only name and settings_json can change; the slug is fixed after insert.
    if (patch.name) org.name = std::move(*patch.name);
    if (patch.settings_json) org.settings_json = std::move(*patch.settings_json);
    // updated_at moves on every successful update, even when the patch carries no fields.
    org.updated_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    return org;
  }

  std::map<domain::OrgId, app::Organization> orgs_;
};

}  // namespace kestro::testing_support
