/*
 * Keeps idempotency claims in Redis behind the app::IdempotencyStore port. Each public method
 * hands a copy of the client to a local coroutine, which runs one of four static Lua scripts
 * against the claim's key and turns the reply into the port's result. Transport failures and
 * malformed replies both come back as a backend error carrying the Redis adapter text. begin
 * creates or inspects a claim, renew extends an in-flight claim, complete stores the outcome, and
 * release deletes an in-flight claim; each script compares the caller's request hash before
 * changing anything.
 */
#include "infra/cache/idempotency.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra {
namespace idempotency_local {
namespace {

using app::IdempotencyBegin;
using app::IdempotencyStoreError;
using Store = app::IdempotencyStore;

// Only the adapter text of the Redis error reaches the store's error.
IdempotencyStoreError backend(const redis::RedisError& e) {
  return IdempotencyStoreError::backend(e.adapter_text());
}

// Plain decimal with one optional leading '+', at most `max`; nullopt for anything else.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  // Only one '+' is dropped, so "++5" fails on the second one; a lone "+" leaves nothing and
  // yields nullopt, as does "-5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit before value * 10 + digit can pass max: with max 65535 and "65536", value
    // 6553 exceeds (65535 - 6) / 10 = 6552, while "65535" compares 6553 with 6553 and is accepted.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Each coroutine owns copies of the client and the script, so a call borrows nothing from the
// store.
app::Awaitable<Store::BeginResult> run_begin(redis::RedisClient client, std::string key,
                                             std::string request_hash, std::uint32_t ttl_secs) {
  redis::RedisClient::Result reply = co_await client.eval_script(
      RedisIdempotencyStore::begin_script(), redis::keys(std::move(key)),
      redis::args(std::move(request_hash), ttl_secs));
  if (!reply) co_return std::unexpected(backend(reply.error()));
  auto begun = idempotency_begin_from_reply(*reply, ttl_secs);
  // A reply of the wrong shape is reported like a failed call, as a backend error.
  if (!begun) co_return std::unexpected(backend(begun.error()));
  co_return std::move(*begun);
}

app::Awaitable<Store::Result> run_complete(redis::RedisClient client, std::string key,
                                           std::string request_hash,
                                           app::IdempotencyCompletion completion,
                                           std::uint32_t ttl_secs) {
  // The completion's original request id and status become ARGV[2] and ARGV[3].
  redis::RedisClient::Result reply = co_await client.eval_script(
      RedisIdempotencyStore::complete_script(), redis::keys(std::move(key)),
      redis::args(std::move(request_hash), std::move(completion.original_request_id),
                  completion.http_status, ttl_secs));
  if (!reply) co_return std::unexpected(backend(reply.error()));
  // 1, 0 and -1 become success, a lost claim and a hash conflict; see
  // idempotency_complete_from_reply.
  co_return idempotency_complete_from_reply(*reply);
}

app::Awaitable<Store::Result> run_release(redis::RedisClient client, std::string key,
                                          std::string request_hash) {
  redis::RedisClient::Result reply = co_await client.eval_script(
      RedisIdempotencyStore::release_script(), redis::keys(std::move(key)),
      redis::args(std::move(request_hash)));
  // Whether an entry was deleted does not matter to the caller.
  if (!reply) co_return std::unexpected(backend(reply.error()));
  // Success also when the key was missing, held under another hash or already completed.
  co_return Store::Result{};
}

app::Awaitable<Store::RenewResult> run_renew(redis::RedisClient client, std::string key,
                                             std::string request_hash, std::uint32_t ttl_secs) {
  redis::RedisClient::Result reply = co_await client.eval_script(
      RedisIdempotencyStore::renew_script(), redis::keys(std::move(key)),
      redis::args(std::move(request_hash), ttl_secs));
  if (!reply) co_return std::unexpected(backend(reply.error()));
  const auto renewed = reply->as_integer();
  // Anything but the integers 0 or 1 is a malformed reply, so no odd answer is taken as a renewal.
  if (!renewed || (*renewed != 0 && *renewed != 1)) {
    co_return std::unexpected(
        backend(redis::RedisError::unexpected_reply("renew: expected 0 or 1")));
  }
  // false when the key is missing, belongs to another hash or is already completed, so the claim
  // is no longer the caller's to keep alive.
  co_return *renewed == 1;
}

}  // namespace
}  // namespace idempotency_local

RedisIdempotencyStore::RedisIdempotencyStore(redis::RedisClient client)
    : client_(std::move(client)) {}

const redis::Script& RedisIdempotencyStore::begin_script() {
  // An absent key is claimed as in_flight under the hash; a different stored hash is a conflict; a
  // completed entry replays its id and status, with '' and '200' for missing fields; otherwise the
  // claim is still running and its remaining TTL is returned, and a key found without expiry (TTL
  // -1) gets the full lifetime so it cannot stay forever.
  static const redis::Script script(
      "\n"
      "local exists = redis.call('EXISTS', KEYS[1])\n"
      "if exists == 0 then\n"
      "  redis.call('HSET', KEYS[1], 'request_hash', ARGV[1], 'state', "
      "'in_flight')\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
      "  return {'started', '', '0'}\n"
      "end\n"
      "\n"
      "local stored_hash = redis.call('HGET', KEYS[1], 'request_hash')\n"
      "if stored_hash ~= ARGV[1] then\n"
      "  return {'conflict', '', '0'}\n"
      "end\n"
      "\n"
      "local state = redis.call('HGET', KEYS[1], 'state')\n"
      "if state == 'completed' then\n"
      "  local original_request_id = redis.call('HGET', KEYS[1], "
      "'original_request_id') or ''\n"
      "  local http_status = redis.call('HGET', KEYS[1], 'http_status') or "
      "'200'\n"
      "  return {'completed', original_request_id, http_status}\n"
      "end\n"
      "\n"
      "local ttl = redis.call('TTL', KEYS[1])\n"
      "if ttl < 0 then\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
      "  ttl = tonumber(ARGV[2])\n"
      "end\n"
      "return {'in_progress', '', tostring(ttl)}\n");
  return script;
}

const redis::Script& RedisIdempotencyStore::complete_script() {
  // State is not checked, so completing an already completed entry under the same hash rewrites
  // its id and status and restarts its lifetime from ARGV[4].
  static const redis::Script script(
      "\n"
      "local exists = redis.call('EXISTS', KEYS[1])\n"
      "if exists == 0 then\n"
      "  return 0\n"
      "end\n"
      "\n"
      "local stored_hash = redis.call('HGET', KEYS[1], 'request_hash')\n"
      "if stored_hash ~= ARGV[1] then\n"
      "  return -1\n"
      "end\n"
      "\n"
      "redis.call('HSET', KEYS[1], 'state', 'completed', "
      "'original_request_id', ARGV[2], "
      "'http_status', ARGV[3])\n"
      "redis.call('EXPIRE', KEYS[1], ARGV[4])\n"
      "return 1\n");
  return script;
}

const redis::Script& RedisIdempotencyStore::release_script() {
  // Only an in-flight claim of the caller's hash is deleted, so a completed outcome survives a
  // release and a key taken by another request is left alone.
  static const redis::Script script(
      "\n"
      "local exists = redis.call('EXISTS', KEYS[1])\n"
      "if exists == 0 then\n"
      "  return 0\n"
      "end\n"
      "\n"
      "local stored_hash = redis.call('HGET', KEYS[1], 'request_hash')\n"
      "local state = redis.call('HGET', KEYS[1], 'state')\n"
      "if stored_hash == ARGV[1] and state == 'in_flight' then\n"
      "  return redis.call('DEL', KEYS[1])\n"
      "end\n"
      "return 0\n");
  return script;
}

// Renewing only what is in flight under the caller's hash: a completed entry keeps its day, and a
// key taken over by another request after expiry is not the caller's to extend.
const redis::Script& RedisIdempotencyStore::renew_script() {
  // HGET on a missing key gives false, which matches no hash, so a vanished claim returns 0 and is
  // not recreated.
  static const redis::Script script(
      "\n"
      "local stored_hash = redis.call('HGET', KEYS[1], 'request_hash')\n"
      "local state = redis.call('HGET', KEYS[1], 'state')\n"
      "if stored_hash == ARGV[1] and state == 'in_flight' then\n"
      "  redis.call('EXPIRE', KEYS[1], ARGV[2])\n"
      "  return 1\n"
      "end\n"
      "return 0\n");
  return script;
}

app::Awaitable<app::IdempotencyStore::BeginResult> RedisIdempotencyStore::begin(
    std::string key, std::string request_hash, std::uint32_t ttl_secs) {
  // client_ is passed by value, so the coroutine keeps its own client for as long as it runs.
  return idempotency_local::run_begin(client_, std::move(key), std::move(request_hash), ttl_secs);
}

app::Awaitable<app::IdempotencyStore::Result> RedisIdempotencyStore::complete(
    std::string key, std::string request_hash, app::IdempotencyCompletion completion,
    std::uint32_t ttl_secs) {
  return idempotency_local::run_complete(client_, std::move(key), std::move(request_hash),
                                         std::move(completion), ttl_secs);
}

app::Awaitable<app::IdempotencyStore::Result> RedisIdempotencyStore::release(
    std::string key, std::string request_hash) {
  return idempotency_local::run_release(client_, std::move(key), std::move(request_hash));
}

app::Awaitable<app::IdempotencyStore::RenewResult> RedisIdempotencyStore::renew(
    std::string key, std::string request_hash, std::uint32_t ttl_secs) {
  return idempotency_local::run_renew(client_, std::move(key), std::move(request_hash), ttl_secs);
}

std::expected<app::IdempotencyBegin, redis::RedisError> idempotency_begin_from_reply(
    const redis::Reply& reply, std::uint32_t ttl_secs) {
  // Every branch of begin_script returns exactly three strings; any other shape is malformed.
  if (reply.type != redis::Reply::Type::Array || reply.elements.size() != 3) {
    return std::unexpected(redis::RedisError::unexpected_reply("begin: expected three texts"));
  }
  const auto status = reply.elements[0].as_text();
  const auto id = reply.elements[1].as_text();
  const auto value = reply.elements[2].as_text();
  if (!status || !id || !value) {
    return std::unexpected(redis::RedisError::unexpected_reply("begin: expected three texts"));
  }
  if (*status == "started") return app::IdempotencyBegin::started();
  if (*status == "conflict") return app::IdempotencyBegin::conflict();
  if (*status == "completed") {
    std::optional<std::string> original;
    if (!id->empty()) original = std::string(*id);
    // A status that is not a decimal up to 65535 falls back to 200, the same default the script
    // uses for a missing field.
    const auto http_status = idempotency_local::read_decimal(*value, 65535).value_or(200);
    return app::IdempotencyBegin::completed(std::move(original),
                                                          static_cast<std::uint16_t>(http_status));
  }
  if (*status == "in_progress") {
    // "17" gives 17; text that is not a decimal up to the 32-bit maximum gives the full ttl_secs;
    // "0" is raised to 1 below, so the reported wait is never zero.
    const auto ttl = idempotency_local::read_decimal(*value, 4294967295u).value_or(ttl_secs);
    return app::IdempotencyBegin::in_progress(
        ttl == 0 ? 1 : static_cast<std::uint32_t>(ttl));
  }
  // A status no script of ours gives: treat the key as busy for a whole claim.
  return app::IdempotencyBegin::in_progress(ttl_secs);
}

std::expected<void, app::IdempotencyStoreError> idempotency_complete_from_reply(
    const redis::Reply& reply) {
  const auto code = reply.as_integer();
  if (!code) {
    return std::unexpected(idempotency_local::backend(
        redis::RedisError::unexpected_reply("complete: expected an integer")));
  }
  // 0 means the key no longer existed when completing; -1 means it is held under another request's
  // hash.
  switch (*code) {
    case 1: return {};
    case 0:
      return std::unexpected(app::IdempotencyStoreError::completion_row_lost());
    case -1:
      return std::unexpected(app::IdempotencyStoreError::completion_hash_conflict());
    default:
      // Any other integer is reported with its value in the error text.
      return std::unexpected(app::IdempotencyStoreError::backend(
          "redis complete returned unexpected code " + std::to_string(*code)));
  }
}

}  // namespace kestro::infra
