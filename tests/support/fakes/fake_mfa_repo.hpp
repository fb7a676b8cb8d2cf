#pragma once

// In-memory MFA enrolments, one per organization and user. set_now() fixes the instant that
// stands in for the database clock when failures are counted; fail_next() makes the next call
// fail once.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/mfa_repo.hpp"

namespace kestro::testing_support {

class FakeMfaRepo final : public app::MfaRepo {
 public:
  void add(domain::UserMfa mfa) {
    auto key = key_of(mfa.organization_id, mfa.user_id);
    enrolments_.insert_or_assign(std::move(key), std::move(mfa));
  }
  void set_now(domain::Timestamp now) { now_ = now; }
  void fail_next(app::RepositoryError e) { next_error_ = std::move(e); }
  // The stored enrolment, for assertions.
  std::optional<domain::UserMfa> stored(const domain::OrgId& org, const domain::UserId& user) const {
    auto it = enrolments_.find(key_of(org, user));
    if (it == enrolments_.end()) return std::nullopt;
    return it->second;
  }

  // app::MfaRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::UserId user) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    co_return stored(org, user);
  }
  app::Awaitable<MfaResult> insert(app::NewUserMfa mfa) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    auto key = key_of(mfa.organization_id, mfa.user_id);
    if (enrolments_.contains(key)) {
      co_return std::unexpected(app::RepositoryError::unique_violation("user_mfa_org_user_uidx"));
    }
    const auto remaining = static_cast<std::uint32_t>(mfa.backup_codes_hashed.size());
    domain::UserMfa row{.id = domain::MfaId::new_id(),
                        .organization_id = std::move(mfa.organization_id),
                        .user_id = std::move(mfa.user_id),
                        .secret_envelope = std::move(mfa.secret_envelope),
                        .backup_codes_hashed = std::move(mfa.backup_codes_hashed),
                        .backup_codes_remaining = remaining};
    enrolments_.emplace(std::move(key), row);
    co_return row;
  }
  app::Awaitable<DoneResult> mark_verified(domain::OrgId org, domain::UserId user,
                                           domain::Timestamp at) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    m->verified_at = at;
    clear_failures(*m);
    co_return DoneResult{};
  }
  // The same rule as the database statement, with set_now() as its clock.
  app::Awaitable<TallyResult> record_failure(domain::OrgId org, domain::UserId user,
                                             app::MfaLockRule rule) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    const bool expired = m->locked_until && *m->locked_until <= now_;
    m->failed_attempts = expired ? 1 : m->failed_attempts + 1;
    if (!(m->locked_until && *m->locked_until > now_)) {
      m->locked_until.reset();
      if (m->failed_attempts >= rule.threshold) m->locked_until = now_ + rule.duration;
    }
    co_return app::MfaFailureTally{.failed_attempts = m->failed_attempts,
                                   .locked_until = m->locked_until};
  }
  app::Awaitable<DoneResult> reset_failures(domain::OrgId org, domain::UserId user) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    clear_failures(*m);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> consume_backup_code(domain::OrgId org, domain::UserId user,
                                                 std::string code_hash) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    domain::UserMfa* m = live(org, user);
    if (m == nullptr || std::find(m->backup_codes_hashed.begin(), m->backup_codes_hashed.end(),
                                  code_hash) == m->backup_codes_hashed.end()) {
      co_return std::unexpected(app::RepositoryError::not_found());
    }
    std::erase(m->backup_codes_hashed, code_hash);
    m->backup_codes_remaining = static_cast<std::uint32_t>(m->backup_codes_hashed.size());
    clear_failures(*m);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> replace_backup_codes(domain::OrgId org, domain::UserId user,
                                                  std::vector<std::string> hashes,
                                                  std::uint32_t remaining) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    m->backup_codes_hashed = std::move(hashes);
    m->backup_codes_remaining = std::min<std::uint32_t>(remaining, 2147483647U);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> remove(domain::OrgId org, domain::UserId user) override {
    if (auto e = std::exchange(next_error_, std::nullopt)) co_return std::unexpected(*e);
    enrolments_.erase(key_of(org, user));
    co_return DoneResult{};
  }

 private:
  static std::string key_of(const domain::OrgId& org, const domain::UserId& user) {
    return org.str() + "/" + user.str();
  }
  static void clear_failures(domain::UserMfa& m) {
    m.failed_attempts = 0;
    m.locked_until.reset();
  }
  domain::UserMfa* live(const domain::OrgId& org, const domain::UserId& user) {
    auto it = enrolments_.find(key_of(org, user));
    return it == enrolments_.end() ? nullptr : &it->second;
  }

  std::map<std::string, domain::UserMfa> enrolments_;
  domain::Timestamp now_{};
  std::optional<app::RepositoryError> next_error_;
};

}  // namespace kestro::testing_support
