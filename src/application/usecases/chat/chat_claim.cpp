/*
 * Keys chat idempotency entries per API key, works out each key's rate-limit hit, and claims a
 * request with the claim and the hit in one store call, turning the store's answer into a fresh
 * start, a replay or a refusal. ChatClaim holds a started claim: start_renewal spawns a task on a
 * strand that extends the entry on a timer until stopped or told the entry is gone. release and
 * complete each stop that task first and act on the store only while the claim is held, so at most
 * one of them reaches the store.
 */
#include "application/usecases/chat/chat_claim.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "application/ports/idempotency_store.hpp"
#include "application/ports/store_keys.hpp"
#include "logging/log.hpp"
#include "logging/log_if_failed.hpp"

namespace kestro::app {

namespace asio = boost::asio;

namespace chat_claim_local {
namespace {
constexpr std::string_view kTarget = "chat.idempotency";
// Every chat rate-limit hit is counted over this window in seconds.
constexpr std::uint32_t kRateWindowSecs = 60;
// Used when the key sets no per-minute limit.
constexpr std::uint32_t kDefaultRpm = 60;
}  // namespace
}  // namespace chat_claim_local

// Scoped by key id, so the same header value from two keys names two entries.
std::string chat_idempotency_store_key(const domain::ApiKeyId& key_id,
                                       std::string_view header_value) {
  return idempotency_key(key_id.view(), kChatIdempotencyScope, header_value);
}

// A failed release is only logged; the caller gets no result.
Awaitable<void> release_idempotency(IdempotencyStore& store, std::string key,
                                    std::string request_hash) {
  auto released = co_await store.release(std::move(key), std::move(request_hash));
  if (!released) {
    logging::error(chat_claim_local::kTarget,
                   "release de idempotencia falló tras rechazo pre-provider",
                   {{"reason", released.error().display()}});
  }
}

// Returns false when the store fails, after logging, so the caller can tell whether the completion
// was stored.
Awaitable<bool> complete_idempotency(IdempotencyStore& store, std::string key,
                                     std::string request_hash, std::string request_id,
                                     std::uint16_t http_status, std::uint32_t ttl_secs) {
  IdempotencyCompletion completion{std::move(request_id), http_status};
  auto completed = co_await store.complete(std::move(key), std::move(request_hash),
                                           std::move(completion), ttl_secs);
  if (!completed) {
    logging::error(chat_claim_local::kTarget, "complete de idempotencia falló",
                   {{"reason", completed.error().display()}});
    co_return false;
  }
  co_return true;
}

// Requires `caller.key` to be set. A key's limit is floored at 1, so 0 or -5 gives 1; no limit
// gives 60.
ChatRateHit chat_rate_hit(const ChatCaller& caller) {
  const domain::ApiKey& key = *caller.key;
  const std::uint32_t limit = key.rate_limit_rpm
                                  ? static_cast<std::uint32_t>(std::max(1, *key.rate_limit_rpm))
                                  : chat_claim_local::kDefaultRpm;
  return ChatRateHit{auth_rate_limit_key("api_key", caller.key_id.str(), kChatIdempotencyScope),
                     limit, chat_claim_local::kRateWindowSecs};
}

Awaitable<std::expected<ChatBegin, ChatError>> claim_chat_request(ChatAdmissionStore& store,
                                                                  std::string key,
                                                                  std::string request_hash,
                                                                  std::uint32_t ttl_secs,
                                                                  std::optional<ChatRateHit> hit) {
  auto admitted = co_await store.begin_and_hit(std::move(key), std::move(request_hash), ttl_secs,
                                               std::move(hit));
  if (!admitted) {
    // A failure in the rate step becomes a backend stage error; any other store failure refuses
    // the request as idempotency unavailable rather than running it unclaimed.
    if (admitted.error().step == ChatAdmissionError::Step::RateLimit) {
      ChatStageError failed = ChatStageError::backend(ChatStageError::Kind::RateLimitBackend,
                                                      admitted.error().rate.message);
      log_stage_error(failed);
      co_return std::unexpected(ChatError::of_stage(std::move(failed)));
    }
    logging::error(chat_claim_local::kTarget, "begin de idempotencia falló (fail-closed)",
                   {{"reason", admitted.error().claim.display()}});
    co_return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyUnavailable));
  }
  using Kind = IdempotencyBegin::Kind;
  // Only Started continues: a completed entry replays its original request id and status, a
  // different hash conflicts, and an entry still held by another request returns its retry-after.
  switch (admitted->begin.kind) {
    case Kind::Started:
      break;
    case Kind::Completed:
      co_return ChatBegin{ChatBegin::Kind::Replay, std::move(admitted->begin.original_request_id),
                          admitted->begin.http_status};
    case Kind::Conflict:
      co_return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyConflict));
    case Kind::InProgress:
      co_return std::unexpected(ChatError::in_progress(admitted->begin.retry_after_secs));
  }
  // The limit is checked only after the claim started, so replays, conflicts and in-progress
  // answers are given even to a caller over its limit.
  if (admitted->rate && admitted->rate->limited()) {
    ChatStageError limited = ChatStageError::of(ChatStageError::Kind::RateLimited);
    limited.number = admitted->rate->retry_after_secs;
    co_return std::unexpected(ChatError::of_stage(std::move(limited)));
  }
  co_return ChatBegin{};
}

// The renewal task and its holder share this. The timer is only touched on the strand; `stopped`
// may be set from anywhere.
struct ChatClaim::Renewal {
  // The timer is bound to the strand, so its waits and the posted cancel run one at a time.
  explicit Renewal(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}

  // The posted handler keeps the state alive: the holder may drop its share at once.
  static void stop(const std::shared_ptr<Renewal>& self) {
    // Only the first stop posts a cancel; later calls return at once.
    if (self->stopped.exchange(true)) return;
    // Cancelling on the strand keeps the timer touched only there; the captured share keeps it
    // alive until the handler runs.
    asio::post(self->strand, [self]() { self->timer.cancel(); });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

namespace chat_claim_local {
namespace {

// Renews until stopped, or until the store says the entry is no longer this request's.
Awaitable<void> renew_claim(std::shared_ptr<ChatClaim::Renewal> renewal,
                            std::shared_ptr<IdempotencyStore> store, std::string key,
                            std::string request_hash, ChatClaimTiming timing);

}  // namespace
}  // namespace chat_claim_local

ChatClaim::ChatClaim(std::shared_ptr<IdempotencyStore> store, std::string key,
                     std::string request_hash, ChatClaimTiming timing)
    : store_(std::move(store)),
      key_(std::move(key)),
      request_hash_(std::move(request_hash)),
      timing_(timing) {}

// The source is left not held, so only one object can release or complete the entry.
ChatClaim::ChatClaim(ChatClaim&& other) noexcept
    : store_(std::move(other.store_)),
      key_(std::move(other.key_)),
      request_hash_(std::move(other.request_hash_)),
      timing_(other.timing_),
      held_(std::exchange(other.held_, false)),
      renewal_(std::move(other.renewal_)) {}

ChatClaim& ChatClaim::operator=(ChatClaim&& other) noexcept {
  if (this != &other) {
    // The task renewing this object's current claim is stopped before that claim is replaced.
    stop_renewal();
    store_ = std::move(other.store_);
    key_ = std::move(other.key_);
    request_hash_ = std::move(other.request_hash_);
    timing_ = other.timing_;
    held_ = std::exchange(other.held_, false);
    renewal_ = std::move(other.renewal_);
  }
  return *this;
}

// Stops renewal only; a claim still held is neither released nor completed here.
ChatClaim::~ChatClaim() { stop_renewal(); }

void ChatClaim::start_renewal(const asio::any_io_executor& executor) {
  // Does nothing when the claim is not held, renewal already runs, or the period is zero or
  // negative.
  if (!held_ || renewal_ || timing_.renew_every.count() <= 0) return;
  renewal_ = std::make_shared<Renewal>(executor);
  // The task gets its own shares of the state and store and copies of the key and hash, so it
  // outlives this object.
  asio::co_spawn(
      renewal_->strand,
      chat_claim_local::renew_claim(renewal_, store_, key_, request_hash_, timing_),
      logging::log_if_failed(chat_claim_local::kTarget));
}

void ChatClaim::stop_renewal() {
  if (renewal_) {
    Renewal::stop(renewal_);
    // Drops only this object's share; the task and any posted cancel keep the state.
    renewal_.reset();
  }
}

Awaitable<void> ChatClaim::release() {
  stop_renewal();
  // Clearing `held_` first makes a second release, or a release after complete, a no-op.
  if (!std::exchange(held_, false)) co_return;
  co_await release_idempotency(*store_, key_, request_hash_);
}

Awaitable<bool> ChatClaim::complete(std::string request_id, std::uint16_t http_status) {
  stop_renewal();
  // Not held yields false without a store call; a completed entry is kept for
  // `completed_ttl_secs`.
  if (!std::exchange(held_, false)) co_return false;
  const bool done = co_await complete_idempotency(*store_, key_, request_hash_,
                                                  std::move(request_id), http_status,
                                                  timing_.completed_ttl_secs);
  co_return done;
}

namespace chat_claim_local {
namespace {

Awaitable<void> renew_claim(std::shared_ptr<ChatClaim::Renewal> renewal,
                            std::shared_ptr<IdempotencyStore> store, std::string key,
                            std::string request_hash, ChatClaimTiming timing) {
  while (!renewal->stopped.load()) {
    // Each renewal waits a full period from the previous one's end.
    renewal->timer.expires_after(timing.renew_every);
    auto [ec] = co_await renewal->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Checked after every wake, so a stop that cancelled the wait, or arrived during it, ends the
    // task before another renewal.
    if (renewal->stopped.load()) co_return;
    if (ec) continue;  // a cancel not meant as a stop cannot happen; wait again
    // Extends the entry by `claim_ttl_secs` only if it is still this key and hash's.
    auto renewed = co_await store->renew(key, request_hash, timing.claim_ttl_secs);
    if (!renewed) {
      // The claim keeps what lifetime it has left; the next tick tries again.
      logging::error(kTarget, "renovación de idempotencia falló",
                     {{"reason", renewed.error().display()}});
      continue;
    }
    // A false answer means the entry is no longer this request's, so there is nothing left to
    // renew.
    if (!*renewed) co_return;  // released, completed or expired meanwhile
  }
}

}  // namespace
}  // namespace chat_claim_local

}  // namespace kestro::app
