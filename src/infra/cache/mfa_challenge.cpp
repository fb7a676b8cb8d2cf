/*
 * Stores MFA login challenges and used TOTP steps in Redis behind app::MfaChallengeStore. Each
 * method hands a copy of the client to a local coroutine that issues one command or script:
 * storing writes "<user id>|<organization id>" with SETEX, taking reads and deletes it with GETDEL
 * and parses it back, and claiming a step runs the step script under the user's key. Redis
 * failures and malformed replies come back as backend errors.
 */
#include "infra/cache/mfa_challenge.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

namespace kestro::infra {
namespace mfa_challenge_local {
namespace {

using app::MfaChallengeStoreError;
using Store = app::MfaChallengeStore;

MfaChallengeStoreError backend(const redis::RedisError& e) {
  return MfaChallengeStoreError::backend(e.adapter_text());
}

app::Awaitable<Store::StoreResult> run_store(redis::RedisClient client, std::string key,
                                             app::MfaChallenge challenge, std::uint32_t ttl_secs) {
  // A later store under the same key replaces the earlier challenge and restarts its lifetime, as
  // SETEX overwrites.
  std::string value = std::move(challenge.user_id).str();
  value.push_back('|');
  value.append(challenge.organization_id.view());
  redis::RedisClient::Result reply = co_await client.command(
      "SETEX", std::string(kMfaChallengeKeyPrefix) + key, ttl_secs, std::move(value));
  if (!reply) co_return std::unexpected(backend(reply.error()));
  co_return Store::StoreResult{};
}

app::Awaitable<Store::TakeResult> run_take(redis::RedisClient client, std::string key) {
  redis::RedisClient::Result reply =
      co_await client.command("GETDEL", std::string(kMfaChallengeKeyPrefix) + key);
  if (!reply) co_return std::unexpected(backend(reply.error()));
  // Nil covers a key never stored, expired or already taken.
  if (reply->is_nil()) co_return std::nullopt;
  if (reply->type != redis::Reply::Type::String) {
    co_return std::unexpected(backend(redis::RedisError::unexpected_reply("GETDEL: not a text")));
  }
  // GETDEL has already deleted the value, so a malformed one is gone and only reported.
  auto challenge = parse_mfa_challenge_value(reply->text);
  if (!challenge) co_return std::unexpected(MfaChallengeStoreError::backend(challenge.error()));
  co_return std::move(*challenge);
}

app::Awaitable<Store::ClaimResult> run_claim(redis::RedisClient client, domain::UserId user_id,
                                             std::uint64_t step) {
  redis::RedisClient::Result reply =
      co_await client.eval_script(RedisMfaChallengeStore::claim_step_script(),
                                  redis::keys(std::string(kMfaTotpStepKeyPrefix) + user_id.str()),
                                  redis::args(step, app::kTotpStepMemorySecs));
  if (!reply) co_return std::unexpected(backend(reply.error()));
  const auto claimed = reply->as_integer();
  if (!claimed || (*claimed != 0 && *claimed != 1)) {
    co_return std::unexpected(
        backend(redis::RedisError::unexpected_reply("claim step: expected 0 or 1")));
  }
  // true when the step was above the stored one; false for a step already used or older.
  co_return *claimed == 1;
}

}  // namespace
}  // namespace mfa_challenge_local

RedisMfaChallengeStore::RedisMfaChallengeStore(redis::RedisClient client)
    : client_(std::move(client)) {}

// Steps are compared as numbers (exact in Lua's doubles far beyond any real clock). A stored value
// that is not a number cannot stand for a used step, so it is replaced.
const redis::Script& RedisMfaChallengeStore::claim_step_script() {
  // With 100 stored, step 100 or 99 returns 0 and step 101 is stored and returns 1; a missing key
  // reads as '', which tonumber turns into nil, so the first step is always claimed.
  static const redis::Script script(
      "\n"
      "local stored = tonumber(redis.call('GET', KEYS[1]) or '')\n"
      "if stored ~= nil and stored >= tonumber(ARGV[1]) then\n"
      "  return 0\n"
      "end\n"
      "redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])\n"
      "return 1\n");
  return script;
}

app::Awaitable<app::MfaChallengeStore::StoreResult> RedisMfaChallengeStore::store(
    std::string key, app::MfaChallenge challenge, std::uint32_t ttl_secs) {
  return mfa_challenge_local::run_store(client_, std::move(key), std::move(challenge), ttl_secs);
}

app::Awaitable<app::MfaChallengeStore::TakeResult> RedisMfaChallengeStore::take(
    std::string key) {
  return mfa_challenge_local::run_take(client_, std::move(key));
}

app::Awaitable<app::MfaChallengeStore::ClaimResult> RedisMfaChallengeStore::claim_totp_step(
    domain::UserId user_id, std::uint64_t step) {
  return mfa_challenge_local::run_claim(client_, std::move(user_id), step);
}

std::expected<app::MfaChallenge, std::string> parse_mfa_challenge_value(std::string_view value) {
  // Splits at the first '|': "u|o" gives "u" and "o"; any later '|' stays in the organization part
  // and is left to OrgId::parse.
  const auto bar = value.find('|');
  if (bar == std::string_view::npos)
    return std::unexpected("challenge value malformado: falta separador");
  auto user = domain::UserId::parse(value.substr(0, bar));
  if (!user) return std::unexpected("challenge value malformado: user_id");
  auto org = domain::OrgId::parse(value.substr(bar + 1));
  if (!org) return std::unexpected("challenge value malformado: organization_id");
  return app::MfaChallenge{std::move(*user), std::move(*org)};
}

}  // namespace kestro::infra
