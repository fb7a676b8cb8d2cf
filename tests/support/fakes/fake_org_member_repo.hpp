/*
 * Memberships live in one std::map from an (organization, user) pair to a role, so a user holds at
 * most one role per organization and all() lists them in key order. Each awaitable method forwards
 * to a synchronous helper that takes mu_ and calls take_failure() once before reading or writing,
 * so an armed failure aborts that call with nothing changed. upsert creates or replaces a
 * membership, while set_role and transfer_ownership only change existing ones and report NotFound
 * otherwise.
 */
#pragma once

// In-memory memberships: one role per organization and user.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <utility>
#include <vector>

#include "application/ports/org_member_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeOrgMemberRepo final : public app::OrgMemberRepo,
                                public FailableFake<app::RepositoryError> {
 public:
  // Copy of every membership for assertions, rebuilt from the map keys; it does not consult the
  // failure switch.
  std::vector<domain::OrgMember> all() const {
    std::lock_guard lock(mu_);
    std::vector<domain::OrgMember> out;
    for (const auto& [k, role] : roles_) out.push_back({k.first, k.second, role});
    return out;
  }

  // app::OrgMemberRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id, domain::UserId user_id) override {
    co_return find_now(Key{std::move(organization_id), std::move(user_id)});
  }
  app::Awaitable<RoleResult> role_of(domain::OrgId organization_id,
                                     domain::UserId user_id) override {
    co_return role_of_now(Key{std::move(organization_id), std::move(user_id)});
  }
  app::Awaitable<CountResult> count_owners(domain::OrgId organization_id) override {
    co_return count_owners_now(organization_id);
  }
  app::Awaitable<DoneResult> upsert(domain::OrgMember member) override {
    co_return upsert_now(std::move(member));
  }
  app::Awaitable<RolesResult> roles_for_users(domain::OrgId organization_id,
                                              std::vector<domain::UserId> user_ids) override {
    co_return roles_for_users_now(organization_id, std::move(user_ids));
  }
  app::Awaitable<DoneResult> set_role(domain::OrgId organization_id, domain::UserId user_id,
                                      domain::Role role) override {
    co_return set_role_now(Key{std::move(organization_id), std::move(user_id)}, role);
  }
  app::Awaitable<DoneResult> transfer_ownership(domain::OrgId organization_id,
                                                domain::UserId current_owner,
                                                domain::UserId new_owner,
                                                domain::Role demoted_role) override {
    co_return transfer_now(organization_id, std::move(current_owner), std::move(new_owner),
                           demoted_role);
  }

 private:
  using Key = std::pair<domain::OrgId, domain::UserId>;

  FindResult find_now(const Key& k) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = roles_.find(k);
    if (it == roles_.end()) return std::nullopt;
    return domain::OrgMember{k.first, k.second, it->second};
  }
  RoleResult role_of_now(const Key& k) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = roles_.find(k);
    if (it == roles_.end()) return std::nullopt;
    return it->second;
  }
  CountResult count_owners_now(const domain::OrgId& org) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    std::uint32_t n = 0;
    // Each matching owner adds the bool as 1; an organization with no members gives 0.
    for (const auto& [k, role] : roles_) n += (k.first == org && role == domain::Role::Owner);
    return n;
  }
  DoneResult upsert_now(domain::OrgMember m) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // insert_or_assign replaces the role of an existing pair instead of failing.
    roles_.insert_or_assign(Key{std::move(m.organization_id), std::move(m.user_id)}, m.role);
    return {};
  }
  // Result order follows user_ids, keeps only the first of repeated ids and drops users with no
  // membership: [a, b, a, c] with c unknown gives [(a, role), (b, role)].
  RolesResult roles_for_users_now(const domain::OrgId& org, std::vector<domain::UserId> users) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    std::vector<std::pair<domain::UserId, domain::Role>> out;
    for (auto& user : users) {
      // seen looks only at users already emitted, and is computed before user may be moved into
      // out.
      const bool seen =
          std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == user; });
      auto it = roles_.find(Key{org, user});
      if (!seen && it != roles_.end()) out.emplace_back(std::move(user), it->second);
    }
    return out;
  }
  // Unlike upsert, this never creates a membership.
  DoneResult set_role_now(const Key& k, domain::Role role) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = roles_.find(k);
    if (it == roles_.end()) return std::unexpected(app::RepositoryError::not_found());
    it->second = role;
    return {};
  }
  // Both steps or neither, as in the one transaction.
  DoneResult transfer_now(const domain::OrgId& org, domain::UserId current, domain::UserId next,
                          domain::Role demoted_role) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // Works on a copy and assigns it back only after both checks pass, so any failure leaves
    // roles_ exactly as it was.
    auto roles = roles_;
    auto old_owner = roles.find(Key{org, std::move(current)});
    // The current user must hold Owner in this organization, or the call is NotFound.
    if (old_owner == roles.end() || old_owner->second != domain::Role::Owner) {
      return std::unexpected(app::RepositoryError::not_found());
    }
    old_owner->second = demoted_role;
    auto new_owner = roles.find(Key{org, std::move(next)});
    // When current and next are the same user, this lookup sees the role just demoted, so the call
    // succeeds and leaves that user Owner unless demoted_role is Owner, which fails here.
    if (new_owner == roles.end() || new_owner->second == domain::Role::Owner) {
      return std::unexpected(app::RepositoryError::not_found());
    }
    new_owner->second = domain::Role::Owner;
    roles_ = std::move(roles);
    return {};
  }

  std::map<Key, domain::Role> roles_;
};

}  // namespace kestro::testing_support
