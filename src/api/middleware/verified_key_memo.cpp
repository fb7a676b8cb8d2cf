/*
 * Keeps a sharded, size-bounded, time-limited table of API-key secrets that passed verification,
 * keyed by key id. remember records an entry, remembers checks a presented secret against it,
 * forget drops it, and stamp_due throttles last-use writes per key. Each entry sits in its shard's
 * hash map and in that shard's recency list, holding its own list position, and both change
 * together under the shard mutex. Secrets are handled only as HMAC-SHA256 digests under a
 * per-instance random key, cleansed once no longer needed.
 */
#include "api/middleware/verified_key_memo.hpp"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kestro::api {

namespace verified_key_memo_local {
namespace {

// Two stamps of one key closer than this are written once.
constexpr auto kStampInterval = std::chrono::seconds(1);

}  // namespace
}  // namespace verified_key_memo_local

VerifiedKeyMemo::VerifiedKeyMemo() : VerifiedKeyMemo(Options{}) {}

VerifiedKeyMemo::VerifiedKeyMemo(Options options) : options_(std::move(options)) {
  // Clamping keeps at least one shard and one slot per shard: capacity 10 over 16 shards becomes
  // 16, one each; 100 over 16 gives 6 each by integer division, 96 in all.
  options_.shards = std::max<std::size_t>(options_.shards, 1);
  options_.capacity = std::max(options_.capacity, options_.shards);
  per_shard_capacity_ = options_.capacity / options_.shards;
  // Without a random key the memo stays empty: every request then pays the verify.
  usable_ = RAND_bytes(hmac_key_.data(), static_cast<int>(hmac_key_.size())) == 1;
  shards_.reserve(options_.shards);
  for (std::size_t i = 0; i < options_.shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

VerifiedKeyMemo::~VerifiedKeyMemo() {
  for (auto& shard : shards_) {
    const std::lock_guard lock(shard->mutex);
    for (auto& [id, entry] : shard->entries) wipe(entry);
    shard->entries.clear();
    shard->lru.clear();
  }
  OPENSSL_cleanse(hmac_key_.data(), hmac_key_.size());
}

// A key id always maps to the same shard, so every method finds the entry remember stored.
VerifiedKeyMemo::Shard& VerifiedKeyMemo::shard_for(std::string_view key_id) {
  return *shards_[std::hash<std::string_view>{}(key_id) % shards_.size()];
}

VerifiedKeyMemo::Digest VerifiedKeyMemo::digest_of(std::string_view secret) const {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
       reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), out.data(), &length);
  return out;
}

void VerifiedKeyMemo::wipe(Entry& entry) {
  OPENSSL_cleanse(entry.digest.data(), entry.digest.size());
}

std::optional<std::string> VerifiedKeyMemo::verify_name(std::string_view key_id,
                                                        std::string_view stored_hash,
                                                        std::string_view secret) const {
  if (!usable_) return std::nullopt;
  Digest digest = digest_of(secret);
  std::string name;
  name.reserve(key_id.size() + stored_hash.size() + digest.size() + 2);
  // The NUL separators keep the three parts apart; the digest makes only the same secret share a
  // name without the name holding the secret.
  name.append(key_id).append(1, '\0').append(stored_hash).append(1, '\0');
  name.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  OPENSSL_cleanse(digest.data(), digest.size());
  return name;
}

bool VerifiedKeyMemo::remembers(std::string_view key_id, std::string_view stored_hash,
                                std::string_view secret) {
  if (!usable_) return false;
  // The digest is worked out before the lock: the lock covers only the table.
  Digest presented = digest_of(secret);
  Shard& shard = shard_for(key_id);
  bool hit = false;
  {
    const std::lock_guard lock(shard.mutex);
    const auto found = shard.entries.find(std::string(key_id));
    if (found != shard.entries.end()) {
      Entry& entry = found->second;
      // Age counts from the last remember, not from hits: with a 300 s ttl, an entry remembered at
      // 0 s hits at 299 s and is erased by a lookup at 300 s, whatever secret is presented.
      if (options_.now() - entry.verified_at >= options_.ttl) {
        wipe(entry);
        shard.lru.erase(entry.lru);
        shard.entries.erase(found);
      } else if (entry.stored_hash == stored_hash &&
                 CRYPTO_memcmp(entry.digest.data(), presented.data(), presented.size()) == 0) {
        // Reached only when hash and digest match; a different stored hash (a rotation) or secret
        // misses and leaves the entry in place.
        shard.lru.splice(shard.lru.begin(), shard.lru, entry.lru);
        hit = true;
      }
    }
  }
  OPENSSL_cleanse(presented.data(), presented.size());
  return hit;
}

void VerifiedKeyMemo::remember(std::string_view key_id, std::string_view stored_hash,
                               std::string_view secret) {
  if (!usable_) return;
  Digest digest = digest_of(secret);
  const auto now = options_.now();
  Shard& shard = shard_for(key_id);
  {
    const std::lock_guard lock(shard.mutex);
    auto found = shard.entries.find(std::string(key_id));
    if (found == shard.entries.end()) {
      // Evicts from the back of the recency list until a slot is free: with 6 slots per shard, a
      // seventh key drops the least recently used one.
      while (shard.entries.size() >= per_shard_capacity_ && !shard.lru.empty()) {
        const auto oldest = shard.entries.find(shard.lru.back());
        wipe(oldest->second);
        shard.entries.erase(oldest);
        shard.lru.pop_back();
      }
      shard.lru.emplace_front(key_id);
      found = shard.entries.emplace(std::string(key_id), Entry{}).first;
      found->second.lru = shard.lru.begin();
    } else {
      // An existing entry moves to the front and takes the new hash, digest and time, keeping its
      // stamped_at.
      shard.lru.splice(shard.lru.begin(), shard.lru, found->second.lru);
    }
    Entry& entry = found->second;
    entry.stored_hash.assign(stored_hash);
    entry.digest = digest;
    entry.verified_at = now;
  }
  OPENSSL_cleanse(digest.data(), digest.size());
}

void VerifiedKeyMemo::forget(std::string_view key_id) {
  if (!usable_) return;
  Shard& shard = shard_for(key_id);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(std::string(key_id));
  if (found == shard.entries.end()) return;
  wipe(found->second);
  shard.lru.erase(found->second.lru);
  shard.entries.erase(found);
}

bool VerifiedKeyMemo::stamp_due(std::string_view key_id, domain::Timestamp now) {
  Shard& shard = shard_for(key_id);
  const std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(std::string(key_id));
  // An absent key is due but nothing is recorded, so every call for it answers true.
  if (found == shard.entries.end()) return true;
  // With a stamp at 10.0 s: 10.5 s is not due; 11.0 s is due and becomes the stamp; 9.0 s (clock
  // set back) is due and resets it.
  auto& stamped = found->second.stamped_at;
  // A clock set back counts as due: the stamp must never stick in the future.
  if (stamped && now >= *stamped && now - *stamped < verified_key_memo_local::kStampInterval)
    return false;
  stamped = now;
  return true;
}

std::size_t VerifiedKeyMemo::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    // Shards are locked one at a time, so under concurrent changes the total need not match any
    // single moment.
    const std::lock_guard lock(shard->mutex);
    total += shard->entries.size();
  }
  return total;
}

}  // namespace kestro::api
