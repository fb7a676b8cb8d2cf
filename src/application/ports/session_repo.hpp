#pragma once

// Console sessions, found by the hashes of their tokens. PgSessionRepo in production.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "domain/user.hpp"

namespace kestro::app {

struct NewUserSession {
  domain::UserId user_id;
  std::string access_token_hash;
  std::string refresh_token_hash;
  std::optional<std::string> user_agent{};
  std::optional<std::string> source_ip{};  // an IP address
  domain::Timestamp expires_at{};
  domain::Timestamp refresh_expires_at{};
};

class SessionRepo {
 public:
  using SessionResult = std::expected<domain::UserSession, RepositoryError>;
  using FindResult = std::expected<std::optional<domain::UserSession>, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using CountResult = std::expected<std::uint32_t, RepositoryError>;

  virtual ~SessionRepo() = default;

  virtual Awaitable<SessionResult> insert(NewUserSession session) = 0;
  // The unrevoked session with that access-token hash, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_access_hash(std::string access_token_hash) = 0;
  virtual Awaitable<FindResult> find_by_refresh_hash(std::string refresh_token_hash) = 0;
  // The next three give NotFound for an unknown or revoked session.
  virtual Awaitable<DoneResult> rotate_access(domain::SessionId id, std::string access_token_hash,
                                              domain::Timestamp expires_at,
                                              domain::Timestamp refresh_expires_at) = 0;
  virtual Awaitable<DoneResult> touch(domain::SessionId id, domain::Timestamp at) = 0;
  virtual Awaitable<DoneResult> revoke(domain::SessionId id) = 0;
  // How many sessions it revoked, 0 included; never NotFound.
  virtual Awaitable<CountResult> revoke_all_for_user(domain::UserId user_id) = 0;
};

}  // namespace kestro::app
