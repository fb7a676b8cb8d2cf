/*
 * Keeps one enrolment per organization and user in a map keyed by "org/user". live() gives the
 * stored row for in-place changes. mark_verified(), reset_failures() and consume_backup_code()
 * each clear the failure tally, and record_failure() counts failures and sets a lock against the
 * instant given to set_now(). Every port call takes the mutex, returns any pending injected
 * failure, and reports not_found when the enrolment is missing (remove() being the exception).
 */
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
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeMfaRepo final : public app::MfaRepo, public FailableFake<app::RepositoryError> {
 public:
  // Replaces any enrolment for the same organization and user, with no uniqueness check or
  // injected failure.
  void add(domain::UserMfa mfa) {
    std::lock_guard lock(mu_);
    auto key = key_of(mfa.organization_id, mfa.user_id);
    enrolments_.insert_or_assign(std::move(key), std::move(mfa));
  }
  void set_now(domain::Timestamp now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  // The stored enrolment, for assertions.
  std::optional<domain::UserMfa> stored(const domain::OrgId& org, const domain::UserId& user) const {
    std::lock_guard lock(mu_);
    return stored_now(org, user);
  }

  // app::MfaRepo
  app::Awaitable<FindResult> find(domain::OrgId org, domain::UserId user) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    co_return stored_now(org, user);
  }
  // A second enrolment for the same organization and user is a unique violation. The remaining
  // count starts at the number of hashes given.
  app::Awaitable<MfaResult> insert(app::NewUserMfa mfa) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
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
    // The map keeps a copy of the row, and the same row is returned.
    enrolments_.emplace(std::move(key), row);
    co_return row;
  }
  app::Awaitable<DoneResult> mark_verified(domain::OrgId org, domain::UserId user,
                                           domain::Timestamp at) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    m->verified_at = at;
    reset_tally(*m);
    co_return DoneResult{};
  }
  // The same rule as the database statement, with set_now() as its clock.
  app::Awaitable<TallyResult> record_failure(domain::OrgId org, domain::UserId user,
                                             app::MfaLockRule rule) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    // A lock that has run out restarts the count at 1. A lock still running is kept unchanged
    // while the count keeps rising. With threshold 3 and duration 5 minutes: failures 1 and 2
    // leave the enrolment unlocked, failure 3 locks it until now plus 5 minutes, a 4th failure
    // before then only raises the count, and a failure once now passes the lock resets the count
    // to 1 and clears the lock.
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
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    reset_tally(*m);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> consume_backup_code(domain::OrgId org, domain::UserId user,
                                                 std::string code_hash) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UserMfa* m = live(org, user);
    // A missing enrolment and an unknown code both give not_found.
    if (m == nullptr || std::find(m->backup_codes_hashed.begin(), m->backup_codes_hashed.end(),
                                  code_hash) == m->backup_codes_hashed.end()) {
      co_return std::unexpected(app::RepositoryError::not_found());
    }
    // Removes every copy of the hash, recounts what is left and clears the failure tally.
    std::erase(m->backup_codes_hashed, code_hash);
    m->backup_codes_remaining = static_cast<std::uint32_t>(m->backup_codes_hashed.size());
    reset_tally(*m);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> replace_backup_codes(domain::OrgId org, domain::UserId user,
                                                  std::vector<std::string> hashes,
                                                  std::uint32_t remaining) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    domain::UserMfa* m = live(org, user);
    if (m == nullptr) co_return std::unexpected(app::RepositoryError::not_found());
    m->backup_codes_hashed = std::move(hashes);
    // The remaining count is taken from the caller rather than from the hashes, capped at the
    // largest signed 32-bit value. The failure tally is left as it is.
    m->backup_codes_remaining = std::min<std::uint32_t>(remaining, 2147483647U);
    co_return DoneResult{};
  }
  app::Awaitable<DoneResult> remove(domain::OrgId org, domain::UserId user) override {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) co_return std::unexpected(std::move(*e));
    // Removing an enrolment that is not there still succeeds.
    enrolments_.erase(key_of(org, user));
    co_return DoneResult{};
  }

 private:
  static std::string key_of(const domain::OrgId& org, const domain::UserId& user) {
    return org.str() + "/" + user.str();
  }
  static void reset_tally(domain::UserMfa& m) {
    m.failed_attempts = 0;
    m.locked_until.reset();
  }
  // Takes no lock, so callers must already hold mu_.
  std::optional<domain::UserMfa> stored_now(const domain::OrgId& org,
                                            const domain::UserId& user) const {
    auto it = enrolments_.find(key_of(org, user));
    if (it == enrolments_.end()) return std::nullopt;
    return it->second;
  }
  domain::UserMfa* live(const domain::OrgId& org, const domain::UserId& user) {
    auto it = enrolments_.find(key_of(org, user));
    return it == enrolments_.end() ? nullptr : &it->second;
  }

  std::map<std::string, domain::UserMfa> enrolments_;
  // The instant record_failure() compares lock ends against and adds lock durations to.
  domain::Timestamp now_{};
};

}  // namespace kestro::testing_support
