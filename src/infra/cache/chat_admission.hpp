#pragma once

// The chat admission step in Redis: the idempotency begin of RedisIdempotencyStore and the
// counting of RedisRateLimiter in one server-side script, so both decisions share a round trip
// and a claim is never written for a request the rate limit refuses.

#include "application/ports/chat_admission_store.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra {

class RedisChatAdmissionStore final : public app::ChatAdmissionStore {
 public:
  explicit RedisChatAdmissionStore(redis::RedisClient client);

  // KEYS[1] the claim, KEYS[2] the rate counter; ARGV request_hash, ttl, hit ("1" or "0"),
  // window. Replies {status, id, value, count, window ttl}; count and ttl are "-1" when no hit
  // was counted; status "rate_limit_failed" when counting the hit failed (nothing was claimed).
  static const redis::Script& admission_script();

  // app::ChatAdmissionStore
  app::Awaitable<Result> begin_and_hit(std::string key, std::string request_hash,
                                       std::uint32_t ttl_secs,
                                       std::optional<app::ChatRateHit> hit) override;

 private:
  redis::RedisClient client_;
};

}  // namespace kestro::infra
