#pragma once

// User administration of one organization: create (with a temporary password), list, read,
// update role or status, delete, and hand the owner role to another member. Every operation is
// confined to the actor's organization: a user of another organization, a deleted user and a
// user without membership are all NotFound. Audit entries and session revocations after a change
// are fail-soft; the change stays and the answer does not move.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/secret_bytes.hpp"
#include "application/usecases/admin/actor_context.hpp"
#include "application/usecases/admin/user_admin_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/role.hpp"
#include "domain/time.hpp"
#include "domain/user.hpp"

namespace kestro::runtime {
class CpuPool;
}  // namespace kestro::runtime

namespace kestro::app {

class AuditLogRepo;
class CapabilityResolver;
class Clock;
class OrgMemberRepo;
class PasswordHasher;
class SecurityEventRepo;
class SessionRepo;
class UserRepo;

struct UserWithRole {
  domain::User user;
  domain::Role role;
};

// The new user and the password it first signs in with; the password exists nowhere else.
struct CreatedUser {
  domain::User user;
  domain::Role role;
  SecretBytes temporary_password;
};

struct UserPage {
  std::vector<UserWithRole> users;
  std::optional<domain::UserId> next_cursor;  // the last listed id when more may follow
};

struct UserUpdateCommand {
  domain::OrgId organization_id;
  domain::UserId actor_user_id;
  domain::UserId user_id;
  std::optional<domain::UserStatus> status{};
  std::optional<domain::Role> role{};
  std::optional<std::string> request_id{};
};

struct OwnershipTransfer {
  domain::UserId previous_owner_id;
  domain::UserId new_owner_id;
  domain::Timestamp transferred_at;
};

class UserAdminService {
 public:
  // `password_hasher` is the console hasher; its work runs on `cpu_pool` (inline when null).
  // `capability_resolver` forgets cached sets after role changes.
  struct Ports {
    std::shared_ptr<UserRepo> users;
    std::shared_ptr<OrgMemberRepo> members;
    std::shared_ptr<SessionRepo> sessions;
    std::shared_ptr<AuditLogRepo> audit;
    std::shared_ptr<SecurityEventRepo> security_events;
    std::shared_ptr<const PasswordHasher> password_hasher;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<CapabilityResolver> capability_resolver;
    std::shared_ptr<runtime::CpuPool> cpu_pool;
  };

  template <typename T>
  using Result = std::expected<T, UserAdminError>;

  explicit UserAdminService(Ports ports) : ports_(std::move(ports)) {}

  // `email` is already checked. Owner is refused; the user starts invited, with the role as its
  // membership; a failed membership write soft-deletes the new user again.
  Awaitable<Result<CreatedUser>> create_user(AdminActorContext actor, std::string email,
                                             domain::Role role);
  // Newest first, below `cursor`; `limit` is already within 1..200. Users without membership
  // are left out of the page.
  Awaitable<Result<UserPage>> list_users(domain::OrgId organization_id,
                                         std::optional<domain::UserId> cursor,
                                         std::uint32_t limit);
  Awaitable<Result<UserWithRole>> get_user(domain::OrgId organization_id, domain::UserId user_id);
  // Changes status, then role. Disabling revokes the user's sessions; a role change forgets the
  // user's cached capabilities. The answer's role is the requested one.
  Awaitable<Result<UserWithRole>> apply_user_update(UserUpdateCommand command);
  // Soft-deletes a member other than the actor and the owner, and revokes its sessions.
  Awaitable<Result<void>> delete_user(AdminActorContext actor, domain::UserId user_id);
  // The actor (the owner) and `new_owner` swap roles in one transaction; both users' cached
  // capabilities are forgotten.
  Awaitable<Result<OwnershipTransfer>> transfer_ownership(AdminActorContext actor,
                                                          domain::UserId new_owner);

 private:
  Awaitable<Result<UserWithRole>> find_member(domain::OrgId organization_id,
                                              domain::UserId user_id);

  Ports ports_;
};

}  // namespace kestro::app
