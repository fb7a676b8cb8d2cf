#pragma once

// Console users. PgUserRepo in production. Reads see live (not deleted) users only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"
#include "domain/user.hpp"

namespace kestro::app {

struct NewUser {
  domain::OrgId organization_id;
  std::string email;
  std::string display_name;
  std::string password_hash;
};

// An absent field keeps the stored value.
struct UserPatch {
  std::optional<domain::UserStatus> status{};
  std::optional<std::string> display_name{};
};

class UserRepo {
 public:
  using FindResult = std::expected<std::optional<domain::User>, RepositoryError>;
  using UserResult = std::expected<domain::User, RepositoryError>;
  using DoneResult = std::expected<void, RepositoryError>;
  using ListResult = std::expected<std::vector<domain::User>, RepositoryError>;

  virtual ~UserRepo() = default;

  virtual Awaitable<FindResult> find_by_id(domain::UserId id) = 0;
  // E-mail compared without letter case.
  virtual Awaitable<FindResult> find_by_email(domain::OrgId organization_id, std::string email) = 0;
  // The one live user with that e-mail in any organization; nullopt for none or several.
  virtual Awaitable<FindResult> find_by_email_any_org(std::string email) = 0;
  // UniqueViolation "users_org_email_uidx" when a live user of the organization has the e-mail.
  virtual Awaitable<UserResult> insert(NewUser user) = 0;
  virtual Awaitable<UserResult> insert_with_status(NewUser user, domain::UserStatus status) = 0;
  // The next three give NotFound when no live user has the id.
  virtual Awaitable<DoneResult> update_password_hash(domain::UserId id,
                                                     std::string password_hash) = 0;
  virtual Awaitable<DoneResult> touch_last_login(domain::UserId id, domain::Timestamp at) = 0;
  virtual Awaitable<UserResult> update(domain::UserId id, UserPatch patch) = 0;
  // Live or already deleted alike; NotFound only for an id no row has.
  virtual Awaitable<DoneResult> soft_delete(domain::UserId id) = 0;
  virtual Awaitable<ListResult> list_by_org(domain::OrgId organization_id,
                                            std::optional<domain::UserId> cursor,
                                            std::uint32_t limit) = 0;
};

}  // namespace kestro::app
