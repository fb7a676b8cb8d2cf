/*
 * Implements the API-key administration use cases. Creation and rotation first draw a secret and a
 * prefix. The secret is hashed once, on the CPU pool when one is given and inline otherwise. They
 * then write through the repository scoped to the actor's organization, redrawing only the prefix
 * after a unique violation. An audit entry is awaited only after the store accepts the change,
 * with its JSON value built by hand here, and its outcome never changes the result. The plaintext
 * secret leaves only inside the "<prefix>.<secret>" token of the returned IssuedApiKey.
 */
#include "application/usecases/admin/api_keys.hpp"

#include <chrono>
#include <cstring>
#include <utility>

#include "application/usecases/admin/admin_error_mapping.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/generated_secrets.hpp"
#include "common/json_text.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::app {

namespace api_keys_local {
namespace {

// The lambda captures hasher and secret by reference. Those references stay valid because this
// coroutine awaits run_on before it returns. With no pool, the hash runs on the calling
// coroutine's thread.
Awaitable<PasswordHasher::HashResult> hash_secret(const ApiKeyAdminPorts& ports,
                                                  const SecretBytes& secret) {
  const PasswordHasher& hasher = ports.secret_hasher;
  auto hash_it = [&hasher, &secret] { return hasher.hash(secret.view()); };
  if (!ports.cpu_pool) co_return hash_it();
  auto hashed = co_await runtime::run_on(*ports.cpu_pool, std::move(hash_it));
  co_return hashed;
}

// Builds the token directly in SecretBytes, sized prefix + 1 + secret, so the secret never passes
// through an ordinary string. For example, a 4-byte prefix and an 8-byte secret give 13 bytes,
// with '.' at index 4.
SecretBytes token_of(std::string_view prefix, const SecretBytes& secret) {
  SecretBytes token(prefix.size() + 1 + secret.size());
  auto out = token.bytes();
  std::memcpy(out.data(), prefix.data(), prefix.size());
  out[prefix.size()] = '.';
  std::memcpy(out.data() + prefix.size() + 1, secret.bytes().data(), secret.size());
  return token;
}

// Any unique violation counts, whatever index raised it. Create and rotate treat every such
// violation as a prefix clash and retry.
bool is_unique_violation(const RepositoryError& e) {
  return e.kind == RepositoryError::Kind::UniqueViolation;
}

// Absent optionals are written as JSON null rather than omitted. "status" is fixed to "active",
// matching the status create_api_key inserts.
std::string created_audit_value(const CreateApiKeyCommand& cmd) {
  // Members in sorted order, as the audit readers expect them.
  std::string out = "{\"expires_at\":";
  if (cmd.expires_at) {
    // The expiry is rendered in the offset it was sent with, so the audit keeps the caller's local
    // time fields.
    out += ordinal_time_json(*cmd.expires_at, cmd.expires_offset_seconds);
  } else {
    out += "null";
  }
  out += ",\"ip_allowlist\":[";
  for (std::size_t i = 0; i < cmd.ip_allowlist.size(); ++i) {
    if (i > 0) out.push_back(',');
    common::append_json_string(out, cmd.ip_allowlist[i]);
  }
  out += "],\"label\":";
  common::append_json_string(out, cmd.label);
  out += ",\"max_tier\":";
  if (cmd.max_tier) {
    common::append_json_string(out, *cmd.max_tier);
  } else {
    out += "null";
  }
  out += ",\"rate_limit_rpm\":";
  if (cmd.rpm_limit) {
    common::append_json_int(out, *cmd.rpm_limit);
  } else {
    out += "null";
  }
  out += ",\"scopes\":[";
  for (std::size_t i = 0; i < cmd.scopes.size(); ++i) {
    if (i > 0) out.push_back(',');
    common::append_json_string(out, cmd.scopes[i]);
  }
  out += "],\"status\":\"active\"}";
  return out;
}

}  // namespace
}  // namespace api_keys_local

// Shifts `at` by the offset, then splits the result into an ordinal date and a time of day. For
// example, local 01:00:30 on the first of February at offset 3600 gives [year,32,1,0,30,0,1,0,0].
std::string ordinal_time_json(domain::Timestamp at, std::int32_t offset_seconds) {
  using namespace std::chrono;
  const auto local = at + seconds(offset_seconds);
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  // Days since January 1 of the same year, plus one, so January 1 is day 1.
  const auto day_of_year = (day - sys_days(date.year() / January / 1)).count() + 1;
  const auto since_midnight = local - day;
  const auto secs = duration_cast<seconds>(since_midnight).count();
  // Division truncates toward zero, so a negative offset carries its sign in every part. For
  // example, -5400 gives hours -1, minutes -30, seconds 0. The sixth field is the sub-second
  // remainder of since_midnight, in nanoseconds.
  const std::int64_t fields[] = {static_cast<int>(date.year()),
                                 day_of_year,
                                 secs / 3600,
                                 secs / 60 % 60,
                                 secs % 60,
                                 duration_cast<nanoseconds>(since_midnight % seconds(1)).count(),
                                 offset_seconds / 3600,
                                 offset_seconds / 60 % 60,
                                 offset_seconds % 60};
  std::string out = "[";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i != 0) out.push_back(',');
    common::append_json_int(out, fields[i]);
  }
  out.push_back(']');
  return out;
}

// The secret is generated and hashed once, before the loop. Only the prefix is redrawn after a
// collision, so retries never repeat the hash. On a hash failure only the hasher's reason is
// logged, never the secret.
Awaitable<std::expected<IssuedApiKey, ApiKeyAdminError>> create_api_key(ApiKeyAdminPorts ports,
                                                                         CreateApiKeyCommand cmd) {
  using Kind = ApiKeyAdminError::Kind;
  auto secret = generate_hex_secret();
  if (!secret) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));
  auto hashed = co_await api_keys_local::hash_secret(ports, *secret);
  if (!hashed) {
    logging::warn(kApiKeyUseCaseTarget, "fallo al hashear secret de API key",
                  {{"reason", hashed.error().display()}});
    co_return std::unexpected(ApiKeyAdminError::of(Kind::SecretHash));
  }
  auto prefix = generate_api_key_prefix();
  if (!prefix) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));

  std::optional<domain::ApiKey> key;
  // retries runs from 0 to kApiKeyPrefixRetries, so with 5 there are at most six inserts before
  // PrefixCollision.
  for (int retries = 0;; ++retries) {
    // Each attempt takes a fresh id and created_at. allowed_modes holds the single requested mode,
    // Auto when none was sent, and allowed_ks starts empty.
    key = domain::ApiKey{.id = domain::ApiKeyId::new_id(),
                         .organization_id = cmd.actor.organization_id,
                         .owner_user_id = cmd.actor.user_id,
                         .label = cmd.label,
                         .prefix = *prefix,
                         .secret_hash = *hashed,
                         .scopes = cmd.scopes,
                         .allowed_modes = {cmd.mode.value_or(domain::RoutingMode::Auto)},
                         .allowed_ks = {},
                         .ip_allowlist = cmd.ip_allowlist,
                         .rate_limit_rpm = cmd.rpm_limit,
                         .max_tier = cmd.max_tier,
                         .status = domain::ApiKeyStatus::Active,
                         .expires_at = cmd.expires_at,
                         .last_used_at = std::nullopt,
                         .created_at = ports.clock.now()};
    // The copy is what gets inserted, so `key` keeps the stored value for the audit id and for the
    // returned result.
    domain::ApiKey to_insert = *key;
    auto inserted = co_await ports.api_keys.insert(std::move(to_insert));
    if (inserted) break;
    // Any other repository failure ends the call with no audit entry and no token.
    if (!api_keys_local::is_unique_violation(inserted.error())) {
      co_return std::unexpected(
          admin_error_from_repository<ApiKeyAdminError>(inserted.error()));
    }
    if (retries == kApiKeyPrefixRetries) {
      co_return std::unexpected(ApiKeyAdminError::of(Kind::PrefixCollision));
    }
    prefix = generate_api_key_prefix();
    if (!prefix) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));
  }

  // The audit value is built from the command rather than the stored key, with no previous value.
  co_await record_api_key_audit(ports.audit_log, cmd.actor, "api_key.created", key->id.str(),
                                std::nullopt, api_keys_local::created_audit_value(cmd));
  // The token is assembled only after the store and the audit, so no failure path ever produces
  // one.
  SecretBytes token = api_keys_local::token_of(key->prefix, *secret);
  co_return IssuedApiKey{std::move(*key), std::move(token)};
}

// Uses the same hash-once, redraw-prefix loop as creation. rotated_at is read once, so every
// attempt and the audit value share the same instant.
Awaitable<std::expected<IssuedApiKey, ApiKeyAdminError>> rotate_api_key(ApiKeyAdminPorts ports,
                                                                         AdminActorContext actor,
                                                                         domain::ApiKeyId id) {
  using Kind = ApiKeyAdminError::Kind;
  auto secret = generate_hex_secret();
  if (!secret) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));
  auto hashed = co_await api_keys_local::hash_secret(ports, *secret);
  if (!hashed) {
    logging::warn(kApiKeyUseCaseTarget, "fallo al hashear secret rotado de API key",
                  {{"reason", hashed.error().display()}});
    co_return std::unexpected(ApiKeyAdminError::of(Kind::SecretHash));
  }
  auto prefix = generate_api_key_prefix();
  if (!prefix) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));
  const domain::Timestamp rotated_at = ports.clock.now();

  std::optional<domain::ApiKey> rotated;
  for (int retries = 0;; ++retries) {
    auto result = co_await ports.api_keys.rotate(actor.organization_id, id, *prefix, *hashed,
                                                 rotated_at);
    if (result) {
      // A successful call that found no key in the actor's organization is reported as not found,
      // not retried.
      if (!*result) co_return std::unexpected(ApiKeyAdminError::not_found());
      rotated = std::move(**result);
      break;
    }
    if (!api_keys_local::is_unique_violation(result.error())) {
      co_return std::unexpected(admin_error_from_repository<ApiKeyAdminError>(result.error()));
    }
    if (retries == kApiKeyPrefixRetries) {
      co_return std::unexpected(ApiKeyAdminError::of(Kind::PrefixCollision));
    }
    prefix = generate_api_key_prefix();
    if (!prefix) co_return std::unexpected(ApiKeyAdminError::of(Kind::RandomSource));
  }

  // The audit records only the new prefix and rotated_at, rendered at offset 0.
  std::string value = "{\"prefix\":";
  common::append_json_string(value, rotated->prefix);
  value += ",\"rotated_at\":" + ordinal_time_json(rotated_at, 0) + "}";
  co_await record_api_key_audit(ports.audit_log, actor, "api_key.rotated", rotated->id.str(),
                                std::nullopt, std::move(value));
  SecretBytes token = api_keys_local::token_of(rotated->prefix, *secret);
  co_return IssuedApiKey{std::move(*rotated), std::move(token)};
}

// No lookup happens first, so a missing key surfaces through admin_error_from_repository. The
// audit entry carries neither a previous nor a new value.
Awaitable<std::expected<void, ApiKeyAdminError>> revoke_api_key(ApiKeyAdminPorts ports,
                                                                 AdminActorContext actor,
                                                                 domain::ApiKeyId id) {
  auto revoked = co_await ports.api_keys.revoke(actor.organization_id, id);
  if (!revoked) {
    co_return std::unexpected(admin_error_from_repository<ApiKeyAdminError>(revoked.error()));
  }
  co_await record_api_key_audit(ports.audit_log, actor, "api_key.revoked", id.str(),
                                std::nullopt, std::nullopt);
  co_return std::expected<void, ApiKeyAdminError>{};
}

Awaitable<std::expected<domain::ApiKey, ApiKeyAdminError>> apply_api_key_update(
    ApiKeyAdminPorts ports, AdminActorContext actor, domain::ApiKeyId id, ApiKeyPatch patch) {
  using Kind = ApiKeyAdminError::Kind;
  // An empty patch is rejected before any store access.
  if (!patch.label && !patch.scopes && !patch.ip_allowlist && !patch.max_tier &&
      !patch.rate_limit_rpm && !patch.status) {
    co_return std::unexpected(ApiKeyAdminError::of(Kind::EmptyPatch));
  }
  // Only Active or Disabled may be set; any other status is refused before the key is read.
  if (patch.status && *patch.status != domain::ApiKeyStatus::Active &&
      *patch.status != domain::ApiKeyStatus::Disabled) {
    co_return std::unexpected(ApiKeyAdminError::of(Kind::StatusNotAllowed));
  }
  // The key is read first only to supply the audit's previous value. A missing key ends the call
  // before any update.
  auto found = co_await ports.api_keys.find(actor.organization_id, id);
  if (!found) {
    co_return std::unexpected(admin_error_from_repository<ApiKeyAdminError>(found.error()));
  }
  if (!*found) co_return std::unexpected(ApiKeyAdminError::not_found());
  const domain::ApiKey before = std::move(**found);

  auto updated = co_await ports.api_keys.update(actor.organization_id, id, std::move(patch));
  if (!updated) {
    co_return std::unexpected(admin_error_from_repository<ApiKeyAdminError>(updated.error()));
  }
  // The update can also find no key, which is reported as not found without an audit entry.
  if (!*updated) co_return std::unexpected(ApiKeyAdminError::not_found());
  domain::ApiKey after = std::move(**updated);
  co_await record_api_key_audit(ports.audit_log, actor, "api_key.updated", after.id.str(),
                                api_key_audit_value(before), api_key_audit_value(after));
  co_return after;
}

}  // namespace kestro::app
