#pragma once

// The chat request's idempotency claim and its rate-limit hit in one atomic step (one Redis
// round trip on the hot path). The request does its routing and money checks first; only when
// the claim is new and they passed is the hit counted, and a hit over the limit frees the claim
// at once. A claim is thus never left behind by a request refused before the provider call.
// RedisChatAdmissionStore in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/idempotency_store.hpp"
#include "application/ports/idempotency_store_error.hpp"
#include "application/ports/rate_limiter.hpp"

namespace kestro::app {

struct ChatRateHit {
  std::string key;
  std::uint32_t limit = 60;
  std::uint32_t window_secs = 60;
};

struct ChatAdmissionOutcome {
  IdempotencyBegin begin;
  // Present when begin is Started and a hit was asked: the rate decision. The claim is held
  // exactly when begin is Started, a hit was asked and the decision allows.
  std::optional<RateLimitDecision> rate{};

  bool claimed() const {
    return begin.kind == IdempotencyBegin::Kind::Started && rate && !rate->limited();
  }
};

class ChatAdmissionStore {
 public:
  using Result = std::expected<ChatAdmissionOutcome, IdempotencyStoreError>;

  virtual ~ChatAdmissionStore() = default;

  // Begins the claim of `key` for `request_hash` as IdempotencyStore::begin does. When begin
  // answers Started: without `hit` nothing is written (the request is refused anyway); with it,
  // the hit is counted and the claim kept only if the window allows. Backend on store failure.
  virtual Awaitable<Result> begin_and_hit(std::string key, std::string request_hash,
                                          std::uint32_t ttl_secs,
                                          std::optional<ChatRateHit> hit) = 0;
};

}  // namespace kestro::app
