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
#include <utility>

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

// A failure of the one call, with the step that failed: the claim (which includes a call that
// reached no decision at all) or the counting of the hit. Nothing is left claimed either way.
struct ChatAdmissionError {
  enum class Step : std::uint8_t { Claim, RateLimit };
  Step step = Step::Claim;
  IdempotencyStoreError claim{};  // Claim
  RateLimiterError rate{};        // RateLimit: "redis: ..."

  static ChatAdmissionError of_claim(IdempotencyStoreError e) {
    return {Step::Claim, std::move(e), {}};
  }
  static ChatAdmissionError of_rate_limit(RateLimiterError e) {
    return {Step::RateLimit, {}, std::move(e)};
  }

  friend bool operator==(const ChatAdmissionError&, const ChatAdmissionError&) = default;
};

class ChatAdmissionStore {
 public:
  using Result = std::expected<ChatAdmissionOutcome, ChatAdmissionError>;

  virtual ~ChatAdmissionStore() = default;

  // Begins the claim of `key` for `request_hash` as IdempotencyStore::begin does. When begin
  // answers Started: without `hit` nothing is written (the request is refused anyway); with it,
  // the hit is counted and the claim kept only if the window allows. A failure names its step.
  virtual Awaitable<Result> begin_and_hit(std::string key, std::string request_hash,
                                          std::uint32_t ttl_secs,
                                          std::optional<ChatRateHit> hit) = 0;
};

}  // namespace kestro::app
