/*
 * Keeps each user once, keyed by id, with a deleted flag instead of removal. Every port coroutine
 * hands straight to a synchronous helper. That helper locks the inherited `mu_`, consults
 * take_failure, does its work and returns, so the lock is released before the coroutine completes.
 * Live-only reads, per-organization e-mail uniqueness and NotFound on deleted rows all rest on the
 * flag; only soft_delete_now and the test accessors look past it.
 */
#pragma once

// In-memory console users. Reads see live users only; soft_delete keeps the row and frees its
// e-mail. E-mails compare without ASCII letter case, like the database's lower().

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/ports/user_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeUserRepo final : public app::UserRepo, public FailableFake<app::RepositoryError> {
 public:
  // A stored row: the user as last written plus whether it has been soft-deleted.
  struct Stored {
    domain::User user;
    bool deleted = false;
  };

  // Stores the user as given (live), replacing one with the same id.
  void put(domain::User user) {
    std::lock_guard lock(mu_);
    // The key is copied first: building Stored moves the id out of `user`.
    domain::UserId id = user.id;
    users_.insert_or_assign(std::move(id), Stored{std::move(user), false});
  }
  // Every row, deleted ones included.
  std::vector<Stored> all() const {
    std::lock_guard lock(mu_);
    return values_of(users_);
  }

  // app::UserRepo
  app::Awaitable<FindResult> find_by_id(domain::UserId id) override {
    co_return find_by_id_now(id);
  }
  app::Awaitable<FindResult> find_by_email(domain::OrgId organization_id,
                                           std::string email) override {
    co_return find_by_email_now(&organization_id, email);
  }
  app::Awaitable<FindResult> find_by_email_any_org(std::string email) override {
    co_return find_by_email_now(nullptr, email);
  }
  app::Awaitable<UserResult> insert(app::NewUser user) override {
    co_return insert_now(std::move(user), domain::UserStatus::Active);
  }
  app::Awaitable<UserResult> insert_with_status(app::NewUser user,
                                                domain::UserStatus status) override {
    co_return insert_now(std::move(user), status);
  }
  app::Awaitable<DoneResult> update_password_hash(domain::UserId id,
                                                  std::string password_hash) override {
    // The lambda runs inside change only when the user is live and no failure is armed, so the
    // captured hash is moved at most once.
    co_return done(
        change(id, [&](domain::User& u) { u.password_hash = std::move(password_hash); }));
  }
  app::Awaitable<DoneResult> touch_last_login(domain::UserId id, domain::Timestamp at) override {
    co_return done(change(id, [&](domain::User& u) { u.last_login_at = at; }));
  }
  app::Awaitable<UserResult> update(domain::UserId id, app::UserPatch patch) override {
    // Only the fields the patch sets are changed; updated_at still moves for an empty patch.
    co_return change(id, [&](domain::User& u) {
      if (patch.status) u.status = *patch.status;
      if (patch.display_name) u.display_name = std::move(*patch.display_name);
    });
  }
  app::Awaitable<DoneResult> soft_delete(domain::UserId id) override {
    co_return soft_delete_now(id);
  }
  app::Awaitable<ListResult> list_by_org(domain::OrgId organization_id,
                                         std::optional<domain::UserId> cursor,
                                         std::uint32_t limit) override {
    co_return list_now(organization_id, cursor, limit);
  }

 private:
  // ASCII-only case folding: bytes outside A to Z, including every byte of a multibyte character,
  // pass through unchanged.
  static std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  // Keeps the error, drops the user.
  static DoneResult done(const UserResult& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }

  FindResult find_by_id_now(const domain::UserId& id) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = users_.find(id);
    // A soft-deleted user reads as absent, not as an error.
    if (it == users_.end() || it->second.deleted) return std::nullopt;
    return it->second.user;
  }
  // In one organization, or (org null) the only match across all of them.
  FindResult find_by_email_now(const domain::OrgId* org, std::string_view email) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    const std::string wanted = folded(email);
    std::optional<domain::User> found;
    // Both sides are folded; the stored e-mail itself is kept as written.
    for (const auto& [id, s] : users_) {
      if (s.deleted || folded(s.user.email) != wanted) continue;
      if (org && s.user.organization_id != *org) continue;
      // A second match makes the lookup come back empty: with the same address in two
      // organizations, the any-organization form returns nullopt rather than picking one.
      if (found) return std::nullopt;  // several
      found = s.user;
    }
    return found;
  }
  UserResult insert_now(app::NewUser n, domain::UserStatus status) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    const std::string email = folded(n.email);
    for (const auto& [id, s] : users_) {
      // Only live users in the same organization collide, so an e-mail freed by soft_delete, or
      // used in another organization, can be inserted again.
      if (!s.deleted && s.user.organization_id == n.organization_id &&
          folded(s.user.email) == email) {
        return std::unexpected(app::RepositoryError::unique_violation("users_org_email_uidx"));
      }
    }
    // Timestamps are truncated to whole microseconds; created_at and updated_at start equal.
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    domain::User user{.id = domain::UserId::new_id(),
                      .organization_id = std::move(n.organization_id),
                      .email = std::move(n.email),
                      .display_name = std::move(n.display_name),
                      .password_hash = std::move(n.password_hash),
                      .status = status,
                      .created_at = now,
                      .updated_at = now};
    users_.insert_or_assign(user.id, Stored{user, false});
    return user;
  }
  // Applies `edit` to a live user; NotFound otherwise.
  template <typename Edit>
  UserResult change(const domain::UserId& id, Edit&& edit) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = users_.find(id);
    if (it == users_.end() || it->second.deleted) {
      return std::unexpected(app::RepositoryError::not_found());
    }
    // updated_at is set after the edit, so it changes even when the edit changed nothing.
    edit(it->second.user);
    it->second.user.updated_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    return it->second.user;
  }
  DoneResult soft_delete_now(const domain::UserId& id) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = users_.find(id);
    // Finds deleted rows too, so deleting twice succeeds; only an unknown id is NotFound.
    if (it == users_.end()) return std::unexpected(app::RepositoryError::not_found());
    it->second.deleted = true;
    return {};
  }
  // Live users by descending id, below the cursor.
  ListResult list_now(const domain::OrgId& org, const std::optional<domain::UserId>& cursor,
                      std::uint32_t limit) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    std::vector<domain::User> out;
    // No clamp on limit: 0 returns nothing, and there is no has-more signal; the next page starts
    // from the last returned id as the exclusive cursor.
    for (auto it = users_.rbegin(); it != users_.rend() && out.size() < limit; ++it) {
      const Stored& s = it->second;
      if (s.deleted || s.user.organization_id != org) continue;
      if (cursor && !(s.user.id < *cursor)) continue;
      out.push_back(s.user);
    }
    return out;
  }

  std::map<domain::UserId, Stored> users_;
};

}  // namespace kestro::testing_support
