/*
 * Declares PgUserRepo, which implements app::UserRepo over kestro.users with coroutine methods
 * returning awaitable results. Also declares decode_user_row, the row decoder those methods share,
 * which any code reading the same select list can use.
 */
#pragma once

#include "application/ports/user_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Console users over kestro.users. Holds only the pool handle.
class PgUserRepo final : public app::UserRepo {
 public:
  explicit PgUserRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::UserRepo
  app::Awaitable<FindResult> find_by_id(domain::UserId id) override;
  // Matches the e-mail case-insensitively, and only inside org.
  app::Awaitable<FindResult> find_by_email(domain::OrgId org, std::string email) override;
  app::Awaitable<FindResult> find_by_email_any_org(std::string email) override;
  app::Awaitable<UserResult> insert(app::NewUser user) override;
  app::Awaitable<UserResult> insert_with_status(app::NewUser user,
                                                domain::UserStatus status) override;
  app::Awaitable<DoneResult> update_password_hash(domain::UserId id,
                                                   std::string password_hash) override;
  app::Awaitable<DoneResult> touch_last_login(domain::UserId id, domain::Timestamp at) override;
  // Patch fields left unset keep their stored values; set ones overwrite.
  app::Awaitable<UserResult> update(domain::UserId id, app::UserPatch patch) override;
  app::Awaitable<DoneResult> soft_delete(domain::UserId id) override;
  app::Awaitable<ListResult> list_by_org(domain::OrgId org, std::optional<domain::UserId> after,
                                         std::uint32_t limit) override;

 private:
  // Moved in by the constructor and used for every query.
  pg::Pool pool_;
};

// One row of the user select list.
std::expected<domain::User, app::RepositoryError> decode_user_row(const pg::Row& row);

}  // namespace kestro::infra
