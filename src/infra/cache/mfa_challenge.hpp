#pragma once

// MFA login challenges in Redis: "kestro:mfa_challenge:<key>" holds "<user id>|<organization id>"
// for the challenge's lifetime and is read and deleted in one GETDEL, so a challenge is answered
// once. Used TOTP steps live under "kestro:mfa_totp_step:<user id>", raised only upward by one
// script, so a code cannot be accepted twice.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/mfa_challenge_store.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra {

inline constexpr std::string_view kMfaChallengeKeyPrefix = "kestro:mfa_challenge:";
inline constexpr std::string_view kMfaTotpStepKeyPrefix = "kestro:mfa_totp_step:";

class RedisMfaChallengeStore final : public app::MfaChallengeStore {
 public:
  explicit RedisMfaChallengeStore(redis::RedisClient client);

  // KEYS[1] the user's step key, ARGV step and lifetime; replies 1 when the step was stored.
  static const redis::Script& claim_step_script();

  // app::MfaChallengeStore
  app::Awaitable<StoreResult> store(std::string key, app::MfaChallenge challenge,
                                    std::uint32_t ttl_secs) override;
  app::Awaitable<TakeResult> take(std::string key) override;
  app::Awaitable<ClaimResult> claim_totp_step(domain::UserId user_id, std::uint64_t step) override;

 private:
  redis::RedisClient client_;
};

// The stored value read back as a challenge, or the text saying which part is malformed.
std::expected<app::MfaChallenge, std::string> parse_mfa_challenge_value(std::string_view value);

}  // namespace kestro::infra
