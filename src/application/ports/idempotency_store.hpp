#pragma once

// Claims on a client's idempotency key, so a retried chat request is answered once. The first
// request under a key claims it; a retry of the same request learns that it runs or how it ended;
// another request under the same key is a conflict. RedisIdempotencyStore in production; every
// decision is atomic across processes. Callers refuse the request when the store fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/async.hpp"
#include "application/ports/idempotency_store_error.hpp"

namespace kestro::app {

// What begin found under the key.
struct IdempotencyBegin {
  enum class Kind { Started, Completed, Conflict, InProgress };

  Kind kind = Kind::Started;
  // Completed: the request that completed the entry (absent when it stored none) and its status.
  std::optional<std::string> original_request_id;
  std::uint16_t http_status = 0;
  // InProgress: seconds until the running claim expires, at least 1.
  std::uint32_t retry_after_secs = 0;

  static IdempotencyBegin started() { return {}; }
  static IdempotencyBegin completed(std::optional<std::string> id, std::uint16_t status) {
    return {Kind::Completed, std::move(id), status, 0};
  }
  static IdempotencyBegin conflict() { return {Kind::Conflict, std::nullopt, 0, 0}; }
  static IdempotencyBegin in_progress(std::uint32_t retry_after_secs) {
    return {Kind::InProgress, std::nullopt, 0, retry_after_secs};
  }

  friend bool operator==(const IdempotencyBegin&, const IdempotencyBegin&) = default;
};

// How the request that owned the key ended.
struct IdempotencyCompletion {
  std::string original_request_id;
  std::uint16_t http_status = 0;

  friend bool operator==(const IdempotencyCompletion&, const IdempotencyCompletion&) = default;
};

class IdempotencyStore {
 public:
  using BeginResult = std::expected<IdempotencyBegin, IdempotencyStoreError>;
  using Result = std::expected<void, IdempotencyStoreError>;
  using RenewResult = std::expected<bool, IdempotencyStoreError>;

  virtual ~IdempotencyStore() = default;

  // Claims `key` for `request_hash` for `ttl_secs` when nothing holds it (Started). Otherwise
  // reports the entry: Conflict for another hash, Completed or InProgress for the same one. An
  // in-flight entry found without a lifetime gets `ttl_secs` again. Backend on store failure.
  virtual Awaitable<BeginResult> begin(std::string key, std::string request_hash,
                                       std::uint32_t ttl_secs) = 0;

  // Marks the entry of `request_hash` completed with `completion`, living `ttl_secs` from now;
  // completing twice overwrites. CompletionRowLost when the entry is gone (expired or released),
  // CompletionHashConflict when another hash holds it; neither changes anything.
  virtual Awaitable<Result> complete(std::string key, std::string request_hash,
                                     IdempotencyCompletion completion, std::uint32_t ttl_secs) = 0;

  // Frees the key when it holds an in-flight entry of `request_hash`; anything else (no entry, a
  // completed one, another hash) is left alone and is still success.
  virtual Awaitable<Result> release(std::string key, std::string request_hash) = 0;

  // Gives an in-flight entry of `request_hash` `ttl_secs` more from now, so a long request keeps
  // its claim; true when it did. Completed entries and other hashes are left alone (false).
  virtual Awaitable<RenewResult> renew(std::string key, std::string request_hash,
                                       std::uint32_t ttl_secs) = 0;
};

}  // namespace kestro::app
