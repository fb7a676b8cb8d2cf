#pragma once

// The chat pipeline's idempotency entry: the store key and request hash, the claim with the
// per-key rate-limit hit and its answers, and the release and completion the later stages call.
// A claimed entry is renewed while the request holds it, so a long request does not lose its
// claim and let a retry run (and pay) twice; renewal stops on release, completion, or when the
// holder is dropped, so an abandoned claim still lapses within its lifetime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/async.hpp"
#include "application/ports/chat_admission_store.hpp"
#include "application/usecases/chat/chat_completions_error.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

class IdempotencyStore;

inline constexpr std::string_view kChatIdempotencyScope = "chat.completions";

struct ChatClaimTiming {
  std::uint32_t claim_ttl_secs = 120;
  // A third of the claim's lifetime: two renewals may fail before the claim lapses.
  std::chrono::milliseconds renew_every{40'000};
  std::uint32_t completed_ttl_secs = 86'400;
};

// "kestro:idem:api_key:<key id>:chat.completions:<BLAKE3 hex of the header value>".
std::string chat_idempotency_store_key(const domain::ApiKeyId& key_id,
                                       std::string_view header_value);

// Frees the entry; a failure is logged (ERROR "chat.idempotency") and goes no further.
Awaitable<void> release_idempotency(IdempotencyStore& store, std::string key,
                                    std::string request_hash);

// Completes the entry with the request's id and final status for `ttl_secs`. True when the store
// confirmed it; any failure (store down, entry lost, other hash) is logged and gives false.
Awaitable<bool> complete_idempotency(IdempotencyStore& store, std::string key,
                                     std::string request_hash, std::string request_id,
                                     std::uint16_t http_status, std::uint32_t ttl_secs = 86'400);

// The entry while this request holds it. Movable, not copyable; dropping the last holder without
// release or completion stops the renewal and leaves the entry to lapse.
class ChatClaim {
 public:
  ChatClaim(std::shared_ptr<IdempotencyStore> store, std::string key, std::string request_hash,
            ChatClaimTiming timing);
  ChatClaim(ChatClaim&&) noexcept;
  ChatClaim& operator=(ChatClaim&&) noexcept;
  ChatClaim(const ChatClaim&) = delete;
  ChatClaim& operator=(const ChatClaim&) = delete;
  ~ChatClaim();

  const std::string& key() const { return key_; }
  const std::string& request_hash() const { return request_hash_; }
  bool is_held() const { return held_; }

  // Renews the claim every `renew_every` on a task of its own, on `executor`'s context.
  void start_renewal(const boost::asio::any_io_executor& executor);
  // Stops renewing without touching the entry.
  void stop_renewal();

  // Stop renewing, then release / complete the entry (see the free functions). Once only: later
  // calls do nothing (complete gives false).
  Awaitable<void> release();
  Awaitable<bool> complete(std::string request_id, std::uint16_t http_status);

 // The renewal task's shared state; defined with it.
  struct Renewal;

 private:
  std::shared_ptr<IdempotencyStore> store_;
  std::string key_;
  std::string request_hash_;
  ChatClaimTiming timing_;
  bool held_ = true;
  std::shared_ptr<Renewal> renewal_;
};

// The per-key hit counted with the claim: the key's own requests per minute (at least 1), else 60.
ChatRateHit chat_rate_hit(const ChatCaller& caller);

// What the claim found: this request now holds the entry (or would have, when no hit was asked),
// or an earlier one completed it.
struct ChatBegin {
  enum class Kind : std::uint8_t { Started, Replay };
  Kind kind = Kind::Started;
  std::optional<std::string> original_request_id;  // Replay
  std::uint16_t original_http_status = 0;           // Replay
};

// Claims `key` for `request_hash` with the claim lifetime and counts `hit` in one store call.
// Without a hit nothing is written (the request is refused anyway). Conflict, in-progress, a hit
// over the limit and a store failure come back as the request's refusal; a failure is logged
// under the step that failed: ERROR "chat.idempotency" for the claim, ERROR "chat.rate_limit"
// for the hit.
Awaitable<std::expected<ChatBegin, ChatError>> claim_chat_request(ChatAdmissionStore& store,
                                                                  std::string key,
                                                                  std::string request_hash,
                                                                  std::uint32_t ttl_secs,
                                                                  std::optional<ChatRateHit> hit);

}  // namespace kestro::app
