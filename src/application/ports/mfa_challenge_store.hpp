#pragma once

// Pending MFA login challenges and the TOTP steps already used, both short-lived.
// RedisMfaChallengeStore in production. Every failure is MfaChallengeStoreError; the login refuses
// when the store fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/mfa_challenge_store_error.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// Whose login a challenge continues.
struct MfaChallenge {
  domain::UserId user_id;
  domain::OrgId organization_id;

  friend bool operator==(const MfaChallenge&, const MfaChallenge&) = default;
};

// How long a used TOTP step stays recorded: longer than the 90 seconds a code is accepted.
inline constexpr std::uint32_t kTotpStepMemorySecs = 120;

class MfaChallengeStore {
 public:
  using StoreResult = std::expected<void, MfaChallengeStoreError>;
  using TakeResult = std::expected<std::optional<MfaChallenge>, MfaChallengeStoreError>;
  using ClaimResult = std::expected<bool, MfaChallengeStoreError>;

  virtual ~MfaChallengeStore() = default;

  // Keeps `challenge` under `key` for `ttl_secs`, replacing any challenge stored there.
  virtual Awaitable<StoreResult> store(std::string key, MfaChallenge challenge,
                                       std::uint32_t ttl_secs) = 0;

  // The challenge under `key`, removed in the same step, so it is handed out at most once; nullopt
  // when none is stored (never stored, taken, expired). A stored value that does not read as a
  // challenge fails, and is removed all the same.
  virtual Awaitable<TakeResult> take(std::string key) = 0;

  // Records that the user's TOTP code of `step` was used: true when `step` is above every step
  // recorded for the user in the last kTotpStepMemorySecs (the code may be accepted), false for a
  // replay of that step or an older one. A code is accepted only after a true claim.
  virtual Awaitable<ClaimResult> claim_totp_step(domain::UserId user_id, std::uint64_t step) = 0;
};

}  // namespace kestro::app
