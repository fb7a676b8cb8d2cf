#pragma once

// In-memory chat admission: the claim of a FakeIdempotencyStore and the hit of a FakeRateLimiter,
// decided as the real script decides them (no claim without a hit, none kept for a hit over the
// limit or one that failed). Sharing the two fakes lets a test see and set up the entry and the
// counter, and make either step fail through its own fake; fail_next fails the call as a whole.
// Every call is counted, failed ones included.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/chat_admission_store.hpp"
#include "support/fakes/fail_switch.hpp"
#include "support/fakes/fake_idempotency_store.hpp"
#include "support/fakes/fake_rate_limiter.hpp"

namespace kestro::testing_support {

class FakeChatAdmissionStore final : public app::ChatAdmissionStore,
                                     public FailableFake<app::ChatAdmissionError> {
 public:
  FakeChatAdmissionStore(std::shared_ptr<FakeIdempotencyStore> claims,
                         std::shared_ptr<FakeRateLimiter> limiter)
      : claims_(std::move(claims)), limiter_(std::move(limiter)) {}

  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // app::ChatAdmissionStore
  app::Awaitable<Result> begin_and_hit(std::string key, std::string request_hash,
                                       std::uint32_t ttl_secs,
                                       std::optional<app::ChatRateHit> hit) override {
    std::optional<app::ChatAdmissionError> failure;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      failure = take_failure();
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    auto begun = co_await claims_->begin(key, request_hash, ttl_secs);
    if (!begun) co_return std::unexpected(app::ChatAdmissionError::of_claim(begun.error()));
    app::ChatAdmissionOutcome out{std::move(*begun)};
    if (out.begin.kind != app::IdempotencyBegin::Kind::Started) co_return out;
    if (!hit) {
      claims_->expire(key);  // nothing is written for a request refused anyway
      co_return out;
    }
    auto decision = co_await limiter_->hit(std::move(hit->key), hit->limit, hit->window_secs);
    if (!decision) {
      claims_->expire(key);
      co_return std::unexpected(app::ChatAdmissionError::of_rate_limit(decision.error()));
    }
    if (decision->limited()) claims_->expire(key);
    out.rate = *decision;
    co_return out;
  }

 private:
  std::shared_ptr<FakeIdempotencyStore> claims_;
  std::shared_ptr<FakeRateLimiter> limiter_;
  int calls_ = 0;
};

}  // namespace kestro::testing_support
