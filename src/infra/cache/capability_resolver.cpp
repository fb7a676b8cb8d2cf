/*
 * Resolves a member's effective capability set through a Redis read-through cache. resolve tries
 * GET on the per-user, per-role key and parses a text reply. Otherwise it lists the active
 * overrides, applies them to the role's defaults and stores the result with SETEX for 60 seconds.
 * Redis failures there are only logged; the repository's failure is the only error resolve
 * returns. invalidate removes every role's key with a single DEL and returns its failure. The
 * class methods only hand copies of the client, repository and clock to free coroutines.
 */
#include "infra/cache/capability_resolver.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/capability_override.hpp"
#include "logging/log.hpp"

namespace kestro::infra {
namespace capability_resolver_local {
namespace {

// The TTL is in seconds, passed as the SETEX expiry, so a stale set outlives an override change by
// at most 60 seconds unless invalidate runs.
constexpr std::string_view kLogTarget = "kestro_infra::capability_resolver";
constexpr std::string_view kKeyPrefix = "kestro:capabilities:";
constexpr int kTtlSecs = 60;

// Log messages keep the connection failure apart from a command's own failure; both GET cases fall
// through to the database read.
constexpr std::string_view kGetNoConnection =
    "capability cache conexión falló; degradando a fetch DB";
constexpr std::string_view kGetFailed = "capability cache GET falló; degradando a fetch DB";
constexpr std::string_view kSetexFailed = "capability cache SETEX falló; respuesta sin caching";
constexpr std::string_view kInvalidateNoConnection = "capability cache invalidate conexión falló";
constexpr std::string_view kDelFailed = "capability cache DEL falló";

using ResolveResult = app::CapabilityResolver::ResolveResult;

// The client connects on demand, so a connection that cannot be opened shows up as the failure
// of the command that needed it.
bool no_connection(const redis::RedisError& e) {
  // Auth failures are grouped with Connection because either one means no command could run on
  // that connection.
  return e.kind == redis::RedisError::Kind::Connection || e.kind == redis::RedisError::Kind::Auth;
}

void log_failure(std::string_view message, const redis::RedisError& e) {
  logging::error(kLogTarget, message, {{"error", e.adapter_text()}});
}

// The frames own copies of what they use, so a call borrows nothing from the resolver.
app::Awaitable<ResolveResult> run_resolve(redis::RedisClient client,
                                          std::shared_ptr<app::CapabilityOverrideRepo> overrides,
                                          std::shared_ptr<const app::Clock> clock,
                                          domain::OrgId organization_id, domain::UserId user_id,
                                          domain::Role role) {
  // The organization is not part of the key, so one user's entry is shared across organizations
  // for the same role.
  const std::string key = capability_cache_key(user_id, role);

  // Only a String reply is a hit. Nil is a plain miss, and any other type is logged as an
  // unexpected reply before falling through.
  redis::RedisClient::Result cached = co_await client.command("GET", key);
  if (!cached) {
    log_failure(no_connection(cached.error()) ? kGetNoConnection : kGetFailed, cached.error());
  } else if (cached->type == redis::Reply::Type::String) {
    co_return parse_capability_cache_value(cached->text);
  } else if (!cached->is_nil()) {
    log_failure(kGetFailed, redis::RedisError::unexpected_reply(
                                "GET gave " + std::string(redis::reply_type_name(cached->type))));
  }

  // The overrides are filtered against the injected clock's now, which makes resolution testable
  // with a fixed time.
  auto active = co_await overrides->list_active(std::move(organization_id), user_id, clock->now());
  if (!active) {
    co_return std::unexpected(
        app::CapabilityResolverError::from_repository(std::move(active.error())));
  }
  const domain::CapabilitySet set =
      domain::apply_capability_overrides(role.default_capabilities(), *active);

  // The write happens after the set is computed, and its result never changes what is returned:
  // the set goes back even when SETEX fails.
  redis::RedisClient::Result written =
      co_await client.command("SETEX", key, kTtlSecs, capability_cache_value(set));
  // No connection for the write: the set goes back uncached, without an event of its own.
  if (!written && !no_connection(written.error())) log_failure(kSetexFailed, written.error());
  co_return set;
}

// The organization is ignored because the keys are per user and role only.
app::Awaitable<app::CapabilityResolver::InvalidateResult> run_invalidate(
    redis::RedisClient client, domain::UserId user_id) {
  // Every role's entry: the user may have been cached under a role they no longer hold.
  std::vector<std::string> argv{"DEL"};
  // Each role value from 0 to size()-1 adds one key, so the DEL carries size()+1 arguments.
  // Deleting keys that do not exist is not an error.
  for (std::size_t i = 0; i < domain::Role::size(); ++i) {
    argv.push_back(
        capability_cache_key(user_id, domain::Role(static_cast<domain::Role::Value>(i))));
  }
  redis::RedisClient::Result deleted = co_await client.command_argv(std::move(argv));
  if (!deleted) {
    log_failure(no_connection(deleted.error()) ? kInvalidateNoConnection : kDelFailed,
                deleted.error());
    // The failure is both logged and returned, so the caller can report whose set may stay stale
    // for up to the TTL.
    co_return std::unexpected(
        app::CapabilityResolverError::backend(deleted.error().adapter_text()));
  }
  co_return app::CapabilityResolver::InvalidateResult{};
}

}  // namespace
}  // namespace capability_resolver_local

CachedCapabilityResolver::CachedCapabilityResolver(
    redis::RedisClient client, std::shared_ptr<app::CapabilityOverrideRepo> overrides,
    std::shared_ptr<const app::Clock> clock)
    : client_(std::move(client)), overrides_(std::move(overrides)), clock_(std::move(clock)) {}

app::Awaitable<app::CapabilityResolver::ResolveResult> CachedCapabilityResolver::resolve(
    domain::OrgId organization_id, domain::UserId user_id, domain::Role role) {
  return capability_resolver_local::run_resolve(
      client_, overrides_, clock_, std::move(organization_id), std::move(user_id), role);
}

// The organization argument is unused because invalidation covers every key of the user.
app::Awaitable<app::CapabilityResolver::InvalidateResult> CachedCapabilityResolver::invalidate(
    domain::OrgId /*organization_id*/, domain::UserId user_id) {
  return capability_resolver_local::run_invalidate(client_, std::move(user_id));
}

// Example: user id "u1" with role text "<role>" gives "kestro:capabilities:u1:<role>".
std::string capability_cache_key(const domain::UserId& user_id, domain::Role role) {
  std::string key(capability_resolver_local::kKeyPrefix);
  key += user_id.view();
  key += ':';
  key += role.text();
  return key;
}

// The pieces are joined in the order capability_names yields them, with no trailing comma.
std::string capability_cache_value(const domain::CapabilitySet& set) {
  std::string value;
  for (const std::string& name : domain::capability_names(set)) {
    if (!value.empty()) value += ',';
    value += name;
  }
  return value;
}

// Parsing is lenient, so an entry written with names this build does not know still resolves to
// the names it does know.
domain::CapabilitySet parse_capability_cache_value(std::string_view value) {
  domain::CapabilitySet set;
  while (true) {
    // Trace of "a,,b": "a" is parsed and ",b" remains; then "" is parsed and "b" remains; then
    // find gives npos, "b" is parsed and the loop breaks.
    const std::size_t comma = value.find(',');
    if (auto capability = domain::Capability::parse(value.substr(0, comma))) {
      set.insert(*capability);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return set;
}

}  // namespace kestro::infra
