#pragma once

// Console sessions, found by the hashes of their access and refresh tokens (the tokens themselves
// are never stored). PgSessionRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct UserSession {
  domain::SessionId id;
  domain::UserId user_id;
  std::string access_token_hash{};
  std::string refresh_token_hash{};
  std::optional<std::string> user_agent{};
  std::optional<std::string> source_ip{};  // an address without prefix length
  domain::Timestamp expires_at{};          // end of the current access token
  domain::Timestamp refresh_expires_at{};  // end of the refresh token
  std::optional<domain::Timestamp> revoked_at{};
  std::optional<domain::Timestamp> last_used_at{};

  friend bool operator==(const UserSession&, const UserSession&) = default;
};

struct NewUserSession {
  domain::UserId user_id;
  std::string access_token_hash;
  std::string refresh_token_hash;
  std::optional<std::string> user_agent{};
  std::optional<std::string> source_ip{};  // an IP address; anything else is refused
  domain::Timestamp expires_at{};
  domain::Timestamp refresh_expires_at{};
};

class SessionRepo {
 public:
  using SessionResult = std::expected<UserSession, RepositoryError>;
  using FindResult = std::expected<std::optional<UserSession>, RepositoryError>;
  using WriteResult = std::expected<void, RepositoryError>;
  using CountResult = std::expected<std::uint32_t, RepositoryError>;

  virtual ~SessionRepo() = default;

  // A new live session under a fresh id. UniqueViolation
  // "user_sessions_access_token_hash_uidx" or "user_sessions_refresh_token_hash_uidx" when a
  // session, even a revoked one, already has the hash.
  virtual Awaitable<SessionResult> insert(NewUserSession session) = 0;
  // The unrevoked session with this access-token hash, expired or not, or nullopt.
  virtual Awaitable<FindResult> find_by_access_hash(std::string access_token_hash) = 0;
  // The unrevoked session with this refresh-token hash, expired or not, or nullopt.
  virtual Awaitable<FindResult> find_by_refresh_hash(std::string refresh_token_hash) = 0;
  // A new access token and both expiry times for an unrevoked session; NotFound otherwise.
  virtual Awaitable<WriteResult> rotate_access(domain::SessionId id, std::string access_token_hash,
                                               domain::Timestamp expires_at,
                                               domain::Timestamp refresh_expires_at) = 0;
  // Stamps the last use of an unrevoked session; NotFound otherwise.
  virtual Awaitable<WriteResult> touch(domain::SessionId id, domain::Timestamp at) = 0;
  // Revokes for good; NotFound when the session is unknown or already revoked.
  virtual Awaitable<WriteResult> revoke(domain::SessionId id) = 0;
  // Revokes every unrevoked session of the user; how many (0 included, saturated to 32 bits).
  virtual Awaitable<CountResult> revoke_all_for_user(domain::UserId user_id) = 0;
};

}  // namespace kestro::app
