/*
 * Sessions are kept in a map by id. Every port method forwards to a private helper that holds mu_
 * and hands out a queued failure before reading or writing. Lookups by token hash scan the map.
 * rotate_access, touch and revoke all go through change(), which turns away revoked sessions, and
 * revoke_all_for_user revokes in one pass under the lock.
 */
#pragma once

// In-memory console sessions. Revocation is final: a revoked session is never found, touched or
// rotated again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/session_repo.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeSessionRepo final : public app::SessionRepo, public FailableFake<app::RepositoryError> {
 public:
  // Every session, revoked ones included.
  std::vector<domain::UserSession> all() const {
    std::lock_guard lock(mu_);
    return values_of(sessions_);
  }

  // app::SessionRepo
  app::Awaitable<SessionResult> insert(app::NewUserSession session) override {
    co_return insert_now(std::move(session));
  }
  app::Awaitable<FindResult> find_by_access_hash(std::string access_token_hash) override {
    co_return find_now(&domain::UserSession::access_token_hash, access_token_hash);
  }
  app::Awaitable<FindResult> find_by_refresh_hash(std::string refresh_token_hash) override {
    co_return find_now(&domain::UserSession::refresh_token_hash, refresh_token_hash);
  }
  app::Awaitable<DoneResult> rotate_access(domain::SessionId id, std::string access_token_hash,
                                           domain::Timestamp expires_at,
                                           domain::Timestamp refresh_expires_at) override {
    co_return change(id, [&](domain::UserSession& s) {
      s.access_token_hash = std::move(access_token_hash);
      s.expires_at = expires_at;
      s.refresh_expires_at = refresh_expires_at;
    });
  }
  app::Awaitable<DoneResult> touch(domain::SessionId id, domain::Timestamp at) override {
    co_return change(id, [&](domain::UserSession& s) { s.last_used_at = at; });
  }
  app::Awaitable<DoneResult> revoke(domain::SessionId id) override {
    co_return change(
        id, [](domain::UserSession& s) { s.revoked_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); });
  }
  app::Awaitable<CountResult> revoke_all_for_user(domain::UserId user_id) override {
    co_return revoke_all_now(user_id);
  }

 private:
  SessionResult insert_now(app::NewUserSession n) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // Only the fields from the new session are set; last_used_at and revoked_at keep their
    // defaults.
    domain::UserSession s{.id = domain::SessionId::new_id(),
                          .user_id = std::move(n.user_id),
                          .access_token_hash = std::move(n.access_token_hash),
                          .refresh_token_hash = std::move(n.refresh_token_hash),
                          .user_agent = std::move(n.user_agent),
                          .source_ip = std::move(n.source_ip),
                          .expires_at = n.expires_at,
                          .refresh_expires_at = n.refresh_expires_at};
    sessions_.insert_or_assign(s.id, s);
    return s;
  }
  // hash selects which token field is compared, so one scan serves both lookups. If hashes are
  // duplicated, the unrevoked session with the lowest id is returned.
  FindResult find_now(std::string domain::UserSession::*hash, const std::string& value) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    for (const auto& [id, s] : sessions_) {
      if (!s.revoked_at && s.*hash == value) return s;
    }
    return std::nullopt;
  }
  // Applies `edit` to an unrevoked session; NotFound otherwise.
  template <typename Edit>
  DoneResult change(const domain::SessionId& id, Edit&& edit) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = sessions_.find(id);
    // A revoked session counts as not found, so revoking the same id a second time returns
    // NotFound.
    if (it == sessions_.end() || it->second.revoked_at) {
      return std::unexpected(app::RepositoryError::not_found());
    }
    // edit runs under the lock before change returns, so the by-reference captures in the callers'
    // lambdas are still valid.
    edit(it->second);
    return {};
  }
  CountResult revoke_all_now(const domain::UserId& user_id) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // Times are floored to whole microseconds, and every session revoked in this call gets the
    // same timestamp.
    const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    std::uint32_t n = 0;
    for (auto& [id, s] : sessions_) {
      // Sessions already revoked are skipped and not counted. A user with three sessions, one
      // revoked earlier, gets 2 back and keeps that earlier revoked_at.
      if (s.user_id == user_id && !s.revoked_at) {
        s.revoked_at = now;
        ++n;
      }
    }
    return n;
  }

  std::map<domain::SessionId, domain::UserSession> sessions_;
};

}  // namespace kestro::testing_support
