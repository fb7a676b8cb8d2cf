#pragma once

// API-key administration: creation and rotation (the only places a key's secret exists, once, in
// memory), revocation and the update of a key's label, scopes, allow-list, tier, limit and
// status. Every store call carries the acting organization, so another organization's key is
// simply not found. Audit entries are written after the change and never change the outcome.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/api_key_repo.hpp"
#include "application/ports/async.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/repository_error.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "domain/api_key.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::runtime {
class CpuPool;
}

namespace kestro::app {

struct ApiKeyAdminError {
  enum class Kind {
    NotFound,
    EmptyPatch,
    StatusNotAllowed,
    PrefixCollision,
    SecretHash,
    RandomSource,
    Backend,
  };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the repository error's display text

  static ApiKeyAdminError not_found() { return {Kind::NotFound, {}}; }
  static ApiKeyAdminError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static ApiKeyAdminError of(Kind kind) { return {kind, {}}; }

  friend bool operator==(const ApiKeyAdminError&, const ApiKeyAdminError&) = default;
};

// Log target of the use cases' own warnings.
inline constexpr std::string_view kApiKeyUseCaseTarget =
    "kestro_application::usecases::admin::api_keys";

// How many times a fresh prefix is drawn after a unique violation, at creation and rotation.
inline constexpr int kApiKeyPrefixRetries = 5;

struct ApiKeyAdminPorts {
  ApiKeyRepo& api_keys;
  AuditLogRepo& audit_log;
  const PasswordHasher& secret_hasher;
  const Clock& clock;
  runtime::CpuPool* cpu_pool = nullptr;  // where hashing runs; inline when null
};

struct CreateApiKeyCommand {
  AdminActorContext actor;
  std::string label{};  // as sent
  std::vector<std::string> scopes{};
  std::vector<std::string> ip_allowlist{};
  std::optional<std::string> max_tier{};  // the canonical tier word
  std::optional<std::int32_t> rpm_limit{};
  std::optional<domain::Timestamp> expires_at{};
  std::int32_t expires_offset_seconds = 0;  // the offset the expiry was sent with
  std::optional<domain::RoutingMode> mode{};
};

// A new or rotated key and its token, "<prefix>.<secret>", in wiping memory.
struct IssuedApiKey {
  domain::ApiKey key;
  SecretBytes token;
};

Awaitable<std::expected<IssuedApiKey, ApiKeyAdminError>> create_api_key(ApiKeyAdminPorts ports,
                                                                         CreateApiKeyCommand cmd);

Awaitable<std::expected<IssuedApiKey, ApiKeyAdminError>> rotate_api_key(ApiKeyAdminPorts ports,
                                                                         AdminActorContext actor,
                                                                         domain::ApiKeyId id);

Awaitable<std::expected<void, ApiKeyAdminError>> revoke_api_key(ApiKeyAdminPorts ports,
                                                                 AdminActorContext actor,
                                                                 domain::ApiKeyId id);

// EmptyPatch when no member is present; StatusNotAllowed for revoked or expired; then the key is
// read (the audit's previous value), updated and audited.
Awaitable<std::expected<domain::ApiKey, ApiKeyAdminError>> apply_api_key_update(
    ApiKeyAdminPorts ports, AdminActorContext actor, domain::ApiKeyId id, ApiKeyPatch patch);

// The nine numbers year, day of the year, hour, minute, second, nanosecond and offset hours,
// minutes, seconds of `at` seen in the given offset, as a JSON array.
std::string ordinal_time_json(domain::Timestamp at, std::int32_t offset_seconds);

}  // namespace kestro::app
