#pragma once

// Console user accounts. PgUserRepo in production.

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

namespace kestro::app {

struct User {
  domain::UserId id;
  domain::OrgId organization_id;
  std::string email{};
  std::string display_name{};
  std::string password_hash{};  // Argon2id PHC string
  domain::UserStatus status = domain::UserStatus::Active;
  std::optional<domain::Timestamp> last_login_at{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};

  friend bool operator==(const User&, const User&) = default;
};

// Stored as given: the caller normalises the e-mail and hashes the password.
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
  using FindResult = std::expected<std::optional<User>, RepositoryError>;
  using UserResult = std::expected<User, RepositoryError>;
  using ListResult = std::expected<std::vector<User>, RepositoryError>;
  using WriteResult = std::expected<void, RepositoryError>;

  virtual ~UserRepo() = default;

  // The live user with this id, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_by_id(domain::UserId id) = 0;
  // The organization's live user with this e-mail, ignoring letter case, or nullopt.
  virtual Awaitable<FindResult> find_by_email(domain::OrgId org, std::string email) = 0;
  // The live user with this e-mail in the whole instance, ignoring letter case; nullopt both
  // when there is none and when users of several organizations share it.
  virtual Awaitable<FindResult> find_by_email_any_org(std::string email) = 0;
  // A new active user under a fresh id. UniqueViolation "users_org_email_uidx" when a live user
  // of the organization has the e-mail.
  virtual Awaitable<UserResult> insert(NewUser user) = 0;
  // The same with the given status.
  virtual Awaitable<UserResult> insert_with_status(NewUser user, domain::UserStatus status) = 0;
  // NotFound when no live user has the id.
  virtual Awaitable<WriteResult> update_password_hash(domain::UserId id,
                                                      std::string password_hash) = 0;
  // Stamps the caller's time as the last login. NotFound when no live user has the id.
  virtual Awaitable<WriteResult> touch_last_login(domain::UserId id, domain::Timestamp at) = 0;
  // Applies the patch (always moving `updated_at`). NotFound when no live user has the id.
  virtual Awaitable<UserResult> update(domain::UserId id, UserPatch patch) = 0;
  // Marks the user deleted, again if it already was; memberships and sessions stay. NotFound
  // only when no row has the id.
  virtual Awaitable<WriteResult> soft_delete(domain::UserId id) = 0;
  // One page of the organization's live users in descending id order: those below `after` when
  // given, at most `limit` (clamped to 1..200).
  virtual Awaitable<ListResult> list_by_org(domain::OrgId org, std::optional<domain::UserId> after,
                                            std::uint32_t limit) = 0;
};

}  // namespace kestro::app
