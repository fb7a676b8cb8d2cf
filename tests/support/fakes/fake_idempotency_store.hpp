/*
 * Keeps one entry per idempotency key with the request hash that claimed it, whether it finished,
 * its stored completion and the last lifetime given. A caller claims a key with begin(), then
 * either records the outcome with complete() or gives the claim up with release(), and may extend
 * an unfinished claim with renew(). Every call takes the mutex, returns any pending injected
 * failure before touching entries_, and only then reads or changes the map. Tests read entries
 * through entry() and end a lifetime with expire().
 */
#pragma once

// In-memory idempotency store with the real one's decisions, without time: an entry lives until
// expire(key). Lifetimes are recorded so tests can see them. A failure stands for the store's
// Backend error ("redis: ..." in production).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "application/ports/idempotency_store.hpp"
#include "support/fakes/fail_switch.hpp"

namespace kestro::testing_support {

class FakeIdempotencyStore final : public app::IdempotencyStore,
                                   public FailableFake<app::IdempotencyStoreError> {
 public:
  // One key's state. Defaulted equality lets a test compare a whole expected entry in one
  // assertion.
  struct Entry {
    std::string request_hash;
    bool completed = false;
    app::IdempotencyCompletion completion;
    std::uint32_t ttl_secs = 0;  // the lifetime last given

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Returns a copy, so the caller's value does not follow later changes to the store.
  std::optional<Entry> entry(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // The entry's lifetime runs out.
  void expire(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  // app::IdempotencyStore
  app::Awaitable<BeginResult> begin(std::string key, std::string request_hash,
                                    std::uint32_t ttl_secs) override {
    // Each coroutine hands off to a plain do_ helper, so the lock is taken and released inside
    // that call and is never held across the co_return.
    co_return do_begin(std::move(key), std::move(request_hash), ttl_secs);
  }
  app::Awaitable<Result> complete(std::string key, std::string request_hash,
                                  app::IdempotencyCompletion completion,
                                  std::uint32_t ttl_secs) override {
    co_return do_complete(key, request_hash, std::move(completion), ttl_secs);
  }
  app::Awaitable<Result> release(std::string key, std::string request_hash) override {
    co_return do_release(key, request_hash);
  }
  app::Awaitable<RenewResult> renew(std::string key, std::string request_hash,
                                    std::uint32_t ttl_secs) override {
    co_return do_renew(key, request_hash, ttl_secs);
  }

 private:
  // Checks run in this order: injected failure, then a free key is claimed, then a hash mismatch
  // is a conflict. Because the mismatch comes before the completed check, a different request
  // never sees another request's stored result.
  BeginResult do_begin(std::string key, std::string request_hash, std::uint32_t ttl_secs) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(std::move(key), Entry{std::move(request_hash), false, {}, ttl_secs});
      return app::IdempotencyBegin::started();
    }
    const Entry& e = it->second;
    if (e.request_hash != request_hash) return app::IdempotencyBegin::conflict();
    if (e.completed) {
      std::optional<std::string> id;
      // An empty original request id is reported as no id at all.
      if (!e.completion.original_request_id.empty()) id = e.completion.original_request_id;
      return app::IdempotencyBegin::completed(std::move(id), e.completion.http_status);
    }
    // An unfinished claim reports its lifetime, raised to at least 1. For example, begin with ttl
    // 0 followed by a second begin gives in_progress(1), while ttl 30 gives in_progress(30).
    return app::IdempotencyBegin::in_progress(e.ttl_secs == 0 ? 1 : e.ttl_secs);
  }
  // Fails with completion_row_lost when the key is gone (expired or released) and with
  // completion_hash_conflict when another request holds it. Otherwise it marks the entry done,
  // overwriting any earlier completion and its lifetime.
  Result do_complete(const std::string& key, const std::string& request_hash,
                     app::IdempotencyCompletion completion, std::uint32_t ttl_secs) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return std::unexpected(app::IdempotencyStoreError::completion_row_lost());
    }
    if (it->second.request_hash != request_hash) {
      return std::unexpected(app::IdempotencyStoreError::completion_hash_conflict());
    }
    it->second.completed = true;
    it->second.completion = std::move(completion);
    it->second.ttl_secs = ttl_secs;
    return {};
  }
  // Removes the entry only when this request holds it and it is unfinished. A missing, foreign or
  // completed entry is left alone, and the call still succeeds.
  Result do_release(const std::string& key, const std::string& request_hash) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.request_hash == request_hash && !it->second.completed) {
      entries_.erase(it);
    }
    return {};
  }
  // Returns false without changes when the key is missing, held by another hash or already
  // completed. Otherwise it records the new lifetime and returns true.
  RenewResult do_renew(const std::string& key, const std::string& request_hash,
                       std::uint32_t ttl_secs) {
    std::lock_guard lock(mu_);
    if (auto e = take_failure()) return std::unexpected(std::move(*e));
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.request_hash != request_hash || it->second.completed) {
      return false;
    }
    it->second.ttl_secs = ttl_secs;
    return true;
  }

  std::map<std::string, Entry> entries_;
};

}  // namespace kestro::testing_support
