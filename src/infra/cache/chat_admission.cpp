/*
 * Runs the chat admission decision as one Redis script call. begin_and_hit hands copies of its
 * inputs to run_admission, which evaluates admission_script with the claim key and the rate
 * counter key. The five-text reply is then split in two. The first three texts go to
 * idempotency_begin_from_reply for the claim outcome. The last two are parsed as integers and
 * passed to rate_limit_decision, but only for a started, counted request. A failed call or a reply
 * of the wrong shape counts as a claim failure; a counting failure reported by the script, or
 * unreadable count or TTL, counts as a rate-limit failure.
 */
#include "infra/cache/chat_admission.hpp"

#include <boost/asio/awaitable.hpp>
#include <charconv>
#include <utility>

#include "infra/cache/idempotency.hpp"
#include "infra/cache/rate_limiter.hpp"

namespace kestro::infra {
namespace chat_admission_local {
namespace {

using Store = app::ChatAdmissionStore;

// This must match the status text the script returns when one of its pcall'd counter commands
// fails.
constexpr std::string_view kRateLimitFailed = "rate_limit_failed";

std::unexpected<app::ChatAdmissionError> claim_failed(const redis::RedisError& e) {
  return std::unexpected(
      app::ChatAdmissionError::of_claim(app::IdempotencyStoreError::backend(e.adapter_text())));
}
std::unexpected<app::ChatAdmissionError> rate_limit_failed(const redis::RedisError& e) {
  return std::unexpected(
      app::ChatAdmissionError::of_rate_limit(app::RateLimiterError{e.adapter_text()}));
}

// Only a complete decimal int64 is accepted. For example, "-1" gives -1, while "12x", "" and
// out-of-range text give nullopt.
std::optional<std::int64_t> read_int(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

app::Awaitable<Store::Result> run_admission(redis::RedisClient client, std::string key,
                                            std::string request_hash, std::uint32_t ttl_secs,
                                            std::optional<app::ChatRateHit> hit) {
  const bool counting = hit.has_value();
  // Without a hit, the default-constructed limit and window are still sent as ARGV[4] and ARGV[5].
  // The script ignores them because ARGV[3] is "0".
  app::ChatRateHit h = counting ? std::move(*hit) : app::ChatRateHit{};
  // Without a hit the counter key is never touched; the claim key stands in for it.
  std::string counter = counting ? std::move(h.key) : key;
  // The key list always has two entries, so the script's KEYS[1] and KEYS[2] layout stays fixed
  // whether or not a hit is counted.
  redis::RedisClient::Result reply = co_await client.eval_script(
      RedisChatAdmissionStore::admission_script(), redis::keys(std::move(key), std::move(counter)),
      redis::args(std::move(request_hash), ttl_secs, counting ? "1" : "0", h.limit, h.window_secs));
  // A call that failed as a whole decided nothing; it counts as the claim's failure.
  if (!reply) co_return claim_failed(reply.error());
  // Any reply other than an array of exactly five elements is rejected before an element is
  // indexed.
  const auto shape_error = redis::RedisError::unexpected_reply("admission: expected five texts");
  if (reply->type != redis::Reply::Type::Array || reply->elements.size() != 5) {
    co_return claim_failed(shape_error);
  }
  // This status is checked only when counting, since the script can return it only after trying
  // INCR.
  if (counting && reply->elements[0].as_text() == kRateLimitFailed) {
    co_return rate_limit_failed(
        redis::RedisError::error_reply("admission: the rate counter refused the hit"));
  }
  // The first three elements form the {status, id, value} array that idempotency_begin_from_reply
  // reads.
  std::vector<redis::Reply> head(reply->elements.begin(), reply->elements.begin() + 3);
  auto begun = idempotency_begin_from_reply(redis::Reply::array(std::move(head)), ttl_secs);
  if (!begun) co_return claim_failed(begun.error());
  app::ChatAdmissionOutcome out{std::move(*begun)};
  // Conflict, completed and in-progress outcomes never touched the counter, so they return here
  // without a rate decision.
  if (out.begin.kind != app::IdempotencyBegin::Kind::Started || !counting) co_return out;
  const auto count_text = reply->elements[3].as_text();
  const auto ttl_text = reply->elements[4].as_text();
  const auto count = count_text ? read_int(*count_text) : std::nullopt;
  const auto ttl = ttl_text ? read_int(*ttl_text) : std::nullopt;
  if (!count || !ttl) co_return rate_limit_failed(shape_error);
  // Count and TTL are rebuilt as an integer array so the rate limiter's own decision logic judges
  // them. Example: limit 5, sixth hit in the window gives count 6.
  auto decision = rate_limit_decision(
      redis::Reply::array({redis::Reply::of_integer(*count), redis::Reply::of_integer(*ttl)}),
      h.limit, h.window_secs);
  if (!decision) co_return rate_limit_failed(decision.error());
  out.rate = *decision;
  co_return out;
}

}  // namespace
}  // namespace chat_admission_local

RedisChatAdmissionStore::RedisChatAdmissionStore(redis::RedisClient client)
    : client_(std::move(client)) {}

const redis::Script& RedisChatAdmissionStore::admission_script() {
  // A missing claim without a hit returns started. With a hit, INCR runs under pcall so counter
  // errors come back as rate_limit_failed. The first increment sets the window expiry; later ones
  // read TTL and reset the expiry if the key has none. The claim hash is written only when count
  // is within the limit, yet started is returned either way with the count. An existing claim
  // gives conflict on a hash mismatch, completed with the stored id and status (default '200'), or
  // otherwise in_progress with its TTL, restoring expiry if it is missing.
  static const redis::Script script(
      "\n"
      "if redis.call('EXISTS', KEYS[1]) == 0 then\n"
      "  if ARGV[3] ~= '1' then\n"
      "    return {'started', '', '0', '-1', '-1'}\n"
      "  end\n"
      "  -- The counting's own failure is answered as such, so the caller can tell it apart.\n"
      "  local failed = {'rate_limit_failed', '', '0', '-1', '-1'}\n"
      "  local count = redis.pcall('INCR', KEYS[2])\n"
      "  if type(count) == 'table' then\n"
      "    return failed\n"
      "  end\n"
      "  local ttl\n"
      "  if count == 1 then\n"
      "    if type(redis.pcall('EXPIRE', KEYS[2], ARGV[5])) == 'table' then\n"
      "      return failed\n"
      "    end\n"
      "    ttl = tonumber(ARGV[5])\n"
      "  else\n"
      "    ttl = redis.pcall('TTL', KEYS[2])\n"
      "    if type(ttl) == 'table' then\n"
      "      return failed\n"
      "    end\n"
      "    if ttl < 0 then\n"
      "      if type(redis.pcall('EXPIRE', KEYS[2], ARGV[5])) == 'table' then\n"
      "        return failed\n"
      "      end\n"
      "      ttl = tonumber(ARGV[5])\n"
      "    end\n"
      "  end\n"
      "  if count <= tonumber(ARGV[4]) then\n"
      "    redis.call('HSET', KEYS[1], 'request_hash', ARGV[1], 'state', 'in_flight')\n"
      "    redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
      "  end\n"
      "  return {'started', '', '0', tostring(count), tostring(ttl)}\n"
      "end\n"
      "\n"
      "local stored_hash = redis.call('HGET', KEYS[1], 'request_hash')\n"
      "if stored_hash ~= ARGV[1] then\n"
      "  return {'conflict', '', '0', '-1', '-1'}\n"
      "end\n"
      "\n"
      "local state = redis.call('HGET', KEYS[1], 'state')\n"
      "if state == 'completed' then\n"
      "  local original_request_id = redis.call('HGET', KEYS[1], 'original_request_id') or ''\n"
      "  local http_status = redis.call('HGET', KEYS[1], 'http_status') or '200'\n"
      "  return {'completed', original_request_id, http_status, '-1', '-1'}\n"
      "end\n"
      "\n"
      "local ttl = redis.call('TTL', KEYS[1])\n"
      "if ttl < 0 then\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
      "  ttl = tonumber(ARGV[2])\n"
      "end\n"
      "return {'in_progress', '', tostring(ttl), '-1', '-1'}\n");
  // The function-local static is built once on first use, so every call returns the same Script
  // object.
  return script;
}

app::Awaitable<app::ChatAdmissionStore::Result> RedisChatAdmissionStore::begin_and_hit(
    std::string key, std::string request_hash, std::uint32_t ttl_secs,
    std::optional<app::ChatRateHit> hit) {
  return chat_admission_local::run_admission(client_, std::move(key), std::move(request_hash),
                                             ttl_secs, std::move(hit));
}

}  // namespace kestro::infra
