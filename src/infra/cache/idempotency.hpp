#pragma once

// Idempotency claims in Redis: one hash per key ("request_hash", "state", and once completed
// "original_request_id" and "http_status"), its time to live the claim's only lifetime. Each
// operation is one server-side script, so concurrent requests under one key are decided in Redis
// order across every process.

#include <cstdint>
#include <expected>
#include <string>

#include "application/ports/idempotency_store.hpp"
#include "infra/redis/redis_client.hpp"

namespace kestro::infra {

class RedisIdempotencyStore final : public app::IdempotencyStore {
 public:
  explicit RedisIdempotencyStore(redis::RedisClient client);

  // KEYS[1] the entry. begin: ARGV request_hash, ttl; replies {status, id, value}.
  static const redis::Script& begin_script();
  // ARGV request_hash, original_request_id, http_status, ttl; replies 1, 0 (no entry), -1 (hash).
  static const redis::Script& complete_script();
  // ARGV request_hash; replies DEL's count or 0.
  static const redis::Script& release_script();
  // ARGV request_hash, ttl; replies 1 when an in-flight entry of the hash got the new lifetime.
  static const redis::Script& renew_script();

  // app::IdempotencyStore
  app::Awaitable<BeginResult> begin(std::string key, std::string request_hash,
                                    std::uint32_t ttl_secs) override;
  app::Awaitable<Result> complete(std::string key, std::string request_hash,
                                  app::IdempotencyCompletion completion,
                                  std::uint32_t ttl_secs) override;
  app::Awaitable<Result> release(std::string key, std::string request_hash) override;
  app::Awaitable<RenewResult> renew(std::string key, std::string request_hash,
                                    std::uint32_t ttl_secs) override;

 private:
  redis::RedisClient client_;
};

// The begin script's reply as the port's answer; UnexpectedReply unless it is three texts.
std::expected<app::IdempotencyBegin, redis::RedisError> idempotency_begin_from_reply(
    const redis::Reply& reply, std::uint32_t ttl_secs);

// The complete script's reply: success, CompletionRowLost, CompletionHashConflict, or Backend.
std::expected<void, app::IdempotencyStoreError> idempotency_complete_from_reply(
    const redis::Reply& reply);

}  // namespace kestro::infra
