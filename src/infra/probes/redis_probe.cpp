/*
 * Sends PING through a copy of the Redis client inside timed_check, then turns the reply into
 * nullopt or a failure message with ping_failure. The call fails on a transport error, on a reply
 * that is not text, or on text other than PONG.
 */
#include "infra/probes/redis_probe.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/debug_quote.hpp"

namespace kestro::infra::probes {
namespace redis_probe_local {
namespace {

// Folds only ASCII A to Z, by adding 32; lengths must match first.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Owns a copy of the client, so the check borrows nothing from the probe.
app::Awaitable<std::optional<std::string>> ping(redis::RedisClient client) {
  // The client is a by-value parameter, so this call runs on the frame's own copy.
  redis::RedisClient::Result reply = co_await client.command("PING");
  co_return ping_failure(reply);
}

}  // namespace
}  // namespace redis_probe_local

// nullopt means healthy; each failure returns one string that starts with "redis".
std::optional<std::string> ping_failure(const redis::RedisClient::Result& result) {
  if (!result) return "redis error: " + result.error().message();
  const auto text = result->as_text();
  if (!text) {
    return "redis error: " +
           redis::RedisError::unexpected_reply("expected text, got " +
                                               std::string(redis::reply_type_name(result->type)))
               .message();
  }
  // The match ignores case, so "pong" also passes; other text is quoted into the message.
  if (redis_probe_local::equals_ignoring_ascii_case(*text, "PONG")) return std::nullopt;
  return "redis PING devolvió " + common::quoted_debug(*text) + " en lugar de PONG";
}

app::Awaitable<app::ProbeOutcome> RedisProbe::check() const {
  return timed_check(name(), timeout_, redis_probe_local::ping(client_));
}

}  // namespace kestro::infra::probes
