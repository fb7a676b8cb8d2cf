/*
 * Keeps MFA challenges by key and, per user, the last TOTP step accepted. A challenge is stored,
 * overwritten or taken exactly once, and claim_totp_step() accepts only steps above the last
 * recorded one. Each port call takes the mutex and returns any pending injected failure before
 * changing either map. Tests inspect the maps through stored() and last_step(), and remove entries
 * with expire() and forget_steps().
 */
#pragma once

// In-memory MFA challenges and used TOTP steps, without time: a challenge lives until taken or
// expire(key), a recorded step until forget_steps(user). A failure stands for the store's error
// ("redis: ..." in production).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/mfa_challenge_store.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeMfaChallengeStore final : public app::MfaChallengeStore,
                                    public FailableFake<app::MfaChallengeStoreError> {
 public:
  // A challenge together with the lifetime it was stored with, comparable as a whole in
  // assertions.
  struct Stored {
    app::MfaChallenge challenge;
    std::uint32_t ttl_secs = 0;

    friend bool operator==(const Stored&, const Stored&) = default;
  };

  std::optional<Stored> stored(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(key);
    if (it == challenges_.end()) return std::nullopt;
    return it->second;
  }
  void expire(const std::string& key) {
    std::lock_guard lock(mu_);
    challenges_.erase(key);
  }
  std::optional<std::uint64_t> last_step(const domain::UserId& user) const {
    std::lock_guard lock(mu_);
    auto it = steps_.find(user.str());
    if (it == steps_.end()) return std::nullopt;
    return it->second;
  }
  // The recorded steps' lifetime runs out.
  void forget_steps(const domain::UserId& user) {
    std::lock_guard lock(mu_);
    steps_.erase(user.str());
  }

  // app::MfaChallengeStore
  app::Awaitable<StoreResult> store(std::string key, app::MfaChallenge challenge,
                                    std::uint32_t ttl_secs) override {
    // The coroutines delegate to plain helpers, so the lock is released before the co_return.
    co_return do_store(std::move(key), std::move(challenge), ttl_secs);
  }
  app::Awaitable<TakeResult> take(std::string key) override { co_return do_take(key); }
  app::Awaitable<ClaimResult> claim_totp_step(domain::UserId user_id, std::uint64_t step) override {
    co_return do_claim(user_id, step);
  }

 private:
  StoreResult do_store(std::string key, app::MfaChallenge challenge, std::uint32_t ttl_secs) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    // A repeated key replaces the earlier challenge and its lifetime.
    challenges_.insert_or_assign(std::move(key), Stored{std::move(challenge), ttl_secs});
    return {};
  }
  // One-shot: the challenge is removed as it is returned, so a second take of the same key gives
  // nullopt.
  TakeResult do_take(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = challenges_.find(key);
    if (it == challenges_.end()) return std::nullopt;
    app::MfaChallenge challenge = std::move(it->second.challenge);
    challenges_.erase(it);
    return challenge;
  }
  // The first step seen for a user is accepted. After that, only a strictly larger step is
  // accepted and recorded. With 100 stored, claiming 100 or 99 returns false and leaves 100, while
  // claiming 101 returns true and stores 101.
  ClaimResult do_claim(const domain::UserId& user, std::uint64_t step) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto [it, inserted] = steps_.try_emplace(user.str(), step);
    if (inserted) return true;
    if (step <= it->second) return false;
    it->second = step;
    return true;
  }

  std::map<std::string, Stored> challenges_;
  std::map<std::string, std::uint64_t> steps_;  // by user id
};

}  // namespace kestro::testing_support
