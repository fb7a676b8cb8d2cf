/*
 * Declares the PostgreSQL implementation of app::SessionRepo, which works only through a pool
 * handle. Also declares the row decoder that the insert and both hash lookups share.
 */
#pragma once

#include "application/ports/session_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Console sessions over kestro.user_sessions. Holds only the pool handle.
class PgSessionRepo final : public app::SessionRepo {
 public:
  // The constructor takes the pool by value and moves it in; every call then runs on this handle.
  explicit PgSessionRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::SessionRepo
  app::Awaitable<SessionResult> insert(app::NewUserSession session) override;
  // Hash lookups match unrevoked sessions only, including expired ones.
  app::Awaitable<FindResult> find_by_access_hash(std::string access_token_hash) override;
  app::Awaitable<FindResult> find_by_refresh_hash(std::string refresh_token_hash) override;
  app::Awaitable<DoneResult> rotate_access(domain::SessionId id, std::string access_token_hash,
                                            domain::Timestamp expires_at,
                                            domain::Timestamp refresh_expires_at) override;
  app::Awaitable<DoneResult> touch(domain::SessionId id, domain::Timestamp at) override;
  app::Awaitable<DoneResult> revoke(domain::SessionId id) override;
  app::Awaitable<CountResult> revoke_all_for_user(domain::UserId user_id) override;

 private:
  pg::Pool pool_;
};

// One row of the session select list.
std::expected<domain::UserSession, app::RepositoryError> decode_user_session_row(const pg::Row& row);

}  // namespace kestro::infra
