#pragma once

// Remembers API-key secrets that passed the Argon2 verify, so a key's next requests skip it.
// API-key secrets are long random values, not passwords: a keyed digest of a secret that already
// verified protects as much per request as a second verify, at a millionth of the cost. Nothing
// else is cached: the caller still reads the key row on every request, so status, expiry,
// allow-list, scopes and limits act on the very next one.
//
// An entry holds the key id, the stored hash it was verified against (a rotation misses) and
// HMAC-SHA256 of the secret under a key drawn at construction; never the secret. Failed verifies
// are never remembered, so a wrong secret always pays the full verify. Entries live `ttl`; the
// table holds at most `capacity`, least recently used out, split over shards so concurrent
// requests rarely meet on one lock. Everything is wiped on destruction.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/time.hpp"

namespace kestro::api {

class VerifiedKeyMemo {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    std::size_t capacity = 100'000;
    std::chrono::seconds ttl{300};
    std::size_t shards = 16;
    SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  };

  VerifiedKeyMemo();
  explicit VerifiedKeyMemo(Options options);
  ~VerifiedKeyMemo();
  VerifiedKeyMemo(const VerifiedKeyMemo&) = delete;
  VerifiedKeyMemo& operator=(const VerifiedKeyMemo&) = delete;

  // True when `secret` verified for `key_id` against this very `stored_hash` within the ttl.
  bool remembers(std::string_view key_id, std::string_view stored_hash, std::string_view secret);

  // Records a successful verify.
  void remember(std::string_view key_id, std::string_view stored_hash, std::string_view secret);

  // The name of a verify of `secret` for `key_id` against `stored_hash`, holding no secret (the
  // keyed digest stands in for it): concurrent first requests presenting one secret share one
  // verify under it. Empty when the memo is not usable.
  std::optional<std::string> verify_name(std::string_view key_id, std::string_view stored_hash,
                                         std::string_view secret) const;

  // Drops what is remembered of the key: administration calls it when a key is rotated, revoked
  // or changes status, so the next request verifies against the row as it now stands.
  void forget(std::string_view key_id);

  // Whether the last-use stamp of a remembered key is due: none written in the last second.
  // Marks it written when due. A key not in the table is always due.
  bool stamp_due(std::string_view key_id, domain::Timestamp now);

  std::size_t size() const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    std::string stored_hash;
    Digest digest{};
    std::chrono::steady_clock::time_point verified_at;
    std::optional<domain::Timestamp> stamped_at;
    std::list<std::string>::iterator lru;  // position of the key id, most recent first
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::list<std::string> lru;
  };

  Shard& shard_for(std::string_view key_id);
  Digest digest_of(std::string_view secret) const;
  static void wipe(Entry& entry);

  Options options_;
  std::size_t per_shard_capacity_;
  bool usable_ = false;
  std::array<std::uint8_t, 32> hmac_key_{};
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace kestro::api
