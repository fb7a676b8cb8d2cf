/*
 * Implements the user administration service over repository ports. Each operation checks its
 * input, reads the target through find_member so that users outside the actor's organization or
 * without membership look missing, performs its writes, then records an audit entry whose result
 * is not checked. Repository errors pass through user_error_from_repository, which keeps NotFound
 * and wraps everything else as Repository. Follow-up steps after a committed write (session
 * revocation, security events, the compensating delete in create_user) only log their failures.
 * Role changes and ownership transfers end by invalidating the capability resolver's cached sets
 * for each affected user.
 */
#include "application/usecases/admin/users.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/audit_log_repo.hpp"
#include "application/ports/capability_resolver.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/org_member_repo.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/security_event_repo.hpp"
#include "application/ports/session_repo.hpp"
#include "application/ports/user_repo.hpp"
#include "application/usecases/admin/audit_recorders.hpp"
#include "application/usecases/admin/audit_values.hpp"
#include "application/usecases/admin/fail_soft_events.hpp"
#include "application/usecases/admin/generated_secrets.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::app {

UserAdminError user_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  // The switch names every declared RepositoryError kind, so each one returns; std::unreachable
  // after it makes any other value undefined behavior rather than a fallthrough.
  switch (error.kind) {
    case Kind::NotFound: return UserAdminError::of(UserAdminError::Kind::NotFound);
    // A unique violation is not turned into EmailTaken here; create_user checks the e-mail index
    // itself before calling this.
    case Kind::UniqueViolation:
    case Kind::PreconditionFailed:
    case Kind::Backend: return UserAdminError::from_repository(error);
  }
  std::unreachable();
}

namespace users_local {
namespace {

using Kind = UserAdminError::Kind;
// Used both as the audit action and as the security event kind of a transfer, so the two records
// carry the same name.
constexpr std::string_view kOwnershipTransferred = "organization.ownership_transferred";

UserAdminError fail(Kind kind) { return UserAdminError::of(kind); }

// Fills the fields every user audit entry shares from the actor; callers add new_value, and
// apply_user_update also replaces request_id.
NewAuditLogEntry user_entry(const AdminActorContext& actor, std::string action,
                            std::string resource_type, std::string resource_id) {
  return NewAuditLogEntry{.organization_id = actor.organization_id,
                          .actor_principal_id = actor.user_id.str(),
                          .actor_type = domain::AuditActorType::User,
                          .action = std::move(action),
                          .resource_type = std::move(resource_type),
                          .resource_id = std::move(resource_id),
                          .request_id = actor.request_id};
}

}  // namespace
}  // namespace users_local

// Two reads: the user row, then its role in the organization. No row, a row of another
// organization and a row without membership all yield the same NotFound, while store failures go
// through user_error_from_repository.
auto UserAdminService::find_member(domain::OrgId organization_id, domain::UserId user_id)
    -> Awaitable<Result<UserWithRole>> {
  auto found = co_await ports_.users->find_by_id(user_id);
  if (!found) co_return std::unexpected(user_error_from_repository(found.error()));
  // Another organization's user is answered exactly like a missing one.
  if (!*found || (*found)->organization_id != organization_id) {
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::NotFound));
  }
  // A user of the right organization but with no membership row is NotFound too, so read, update
  // and delete agree on who counts as a member.
  auto role = co_await ports_.members->role_of(std::move(organization_id), std::move(user_id));
  if (!role) co_return std::unexpected(user_error_from_repository(role.error()));
  if (!*role) co_return std::unexpected(users_local::fail(UserAdminError::Kind::NotFound));
  co_return UserWithRole{std::move(**found), **role};
}

auto UserAdminService::create_user(AdminActorContext actor, std::string email, domain::Role role)
    -> Awaitable<Result<CreatedUser>> {
  // Owner is handed out only by transfer_ownership, and it is refused before any password work is
  // spent.
  if (role == domain::Role::Owner)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnerRoleChange));

  auto password = generate_temporary_password();
  if (!password)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::TemporaryPasswordGeneration));

  const PasswordHasher& hasher = *ports_.password_hasher;
  const SecretBytes& secret = *password;
  PasswordHasher::HashResult hashed;
  // The lambda captures references; secret refers to password, which lives in this coroutine's
  // frame and is kept while the coroutine waits at co_await.
  if (ports_.cpu_pool) {
    // Argon2 takes tens of MiB and many milliseconds: off the I/O threads.
    auto hash_it = [&hasher, &secret] { return hasher.hash(secret.view()); };
    hashed = co_await runtime::run_on(*ports_.cpu_pool, std::move(hash_it));
  } else {
    hashed = hasher.hash(secret.view());
  }
  // The reason is logged here because the returned kind carries no detail.
  if (!hashed) {
    logging::error("admin.users", "temporary password hash failed",
                   {{"reason", hashed.error().display()}});
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::TemporaryPasswordHash));
  }

  NewUser new_user{actor.organization_id, email, email, std::move(*hashed)};
  auto inserted =
      co_await ports_.users->insert_with_status(std::move(new_user), domain::UserStatus::Invited);
  if (!inserted) {
    // Only a violation of the e-mail index becomes EmailTaken; any other unique violation becomes
    // a Repository error.
    if (inserted.error().is_unique_violation(kUserEmailIndex)) {
      co_return std::unexpected(users_local::fail(UserAdminError::Kind::EmailTaken));
    }
    co_return std::unexpected(user_error_from_repository(inserted.error()));
  }
  domain::User user = std::move(*inserted);

  domain::OrgMember membership{actor.organization_id, user.id, role};
  auto member = co_await ports_.members->upsert(std::move(membership));
  if (!member) {
    // Without a membership the user is unreachable; deleting it frees its e-mail again.
    auto undone = co_await ports_.users->soft_delete(user.id);
    // A failed rollback is only logged; the caller still gets the membership error.
    if (!undone) log_user_create_failure(undone.error(), user.id.view());
    // from_repository is used directly, so even a NotFound from the upsert stays a Repository
    // error instead of becoming NotFound.
    co_return std::unexpected(UserAdminError::from_repository(member.error()));
  }

  // The audit value holds the e-mail and role; the temporary password goes only into the returned
  // CreatedUser.
  NewAuditLogEntry entry = users_local::user_entry(actor, "user.invited", "user", user.id.str());
  entry.new_value = user_audit_json(user.email, role);
  co_await record_user_audit(*ports_.audit, std::move(entry));
  co_return CreatedUser{std::move(user), role, std::move(*password)};
}

auto UserAdminService::list_users(domain::OrgId organization_id,
                                  std::optional<domain::UserId> cursor, std::uint32_t limit)
    -> Awaitable<Result<UserPage>> {
  // One row more than the page tells whether another page follows.
  auto listed = co_await ports_.users->list_by_org(organization_id, std::move(cursor), limit + 1);
  if (!listed) co_return std::unexpected(user_error_from_repository(listed.error()));
  std::vector<domain::User> rows = std::move(*listed);
  UserPage page;
  // Example with limit 2: up to 3 rows come back; if 3 do, the third is dropped, next_cursor
  // becomes the second row's id, and the next call lists below it.
  if (rows.size() > limit) {
    rows.pop_back();
    page.next_cursor = rows.back().id;
  }

  // Roles for the whole page come from one call instead of one role_of per user.
  std::vector<domain::UserId> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  auto roles = co_await ports_.members->roles_for_users(std::move(organization_id), std::move(ids));
  if (!roles) co_return std::unexpected(user_error_from_repository(roles.error()));
  // Keyed by each id's string form, so rows are matched to roles through str().
  std::unordered_map<std::string, domain::Role> role_of;
  for (auto& [id, role] : *roles) role_of.emplace(id.str(), role);

  // Skipping users without a role can leave fewer than limit users while next_cursor is still set;
  // the cursor follows the last fetched row, not the last shown one.
  page.users.reserve(rows.size());
  for (auto& row : rows) {
    auto it = role_of.find(row.id.str());
    if (it == role_of.end()) continue;  // no membership: not a member to show
    page.users.push_back(UserWithRole{std::move(row), it->second});
  }
  co_return page;
}

// A plain delegation, so reading a user follows exactly the NotFound rules of find_member.
auto UserAdminService::get_user(domain::OrgId organization_id, domain::UserId user_id)
    -> Awaitable<Result<UserWithRole>> {
  auto found = co_await find_member(std::move(organization_id), std::move(user_id));
  co_return found;
}

auto UserAdminService::apply_user_update(UserUpdateCommand command)
    -> Awaitable<Result<UserWithRole>> {
  // These checks need no store access, so they run first: an actor may not update itself, and no
  // one may be made Owner here.
  if (command.user_id == command.actor_user_id) {
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::SelfModification));
  }
  if (command.role == domain::Role::Owner)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnerRoleChange));

  auto found = co_await find_member(command.organization_id, command.user_id);
  if (!found) co_return std::unexpected(found.error());
  UserWithRole target = std::move(*found);
  // An owner keeps its role and may only be set Active. Example: status Disabled for the owner
  // gives OwnerStatusChange; status Active is allowed and written.
  if (target.role == domain::Role::Owner) {
    if (command.role)
      co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnerRoleChange));
    if (command.status && *command.status != domain::UserStatus::Active) {
      co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnerStatusChange));
    }
  }

  // Lists the requested fields for the audit entry, even when a value equals the stored one.
  std::vector<std::string> changed;
  if (command.status) {
    changed.emplace_back("status");
    UserPatch patch{.status = *command.status};
    auto updated = co_await ports_.users->update(command.user_id, std::move(patch));
    if (!updated) co_return std::unexpected(user_error_from_repository(updated.error()));
    target.user = std::move(*updated);
  }
  if (command.role) {
    changed.emplace_back("role");
    auto set = co_await ports_.members->set_role(command.organization_id, command.user_id,
                                                 *command.role);
    // If the role write fails, the status write above is not undone here and the error is
    // returned.
    if (!set) co_return std::unexpected(user_error_from_repository(set.error()));
    target.role = *command.role;
    // A set cached under the new role may predate overrides made since; forget every role's.
    co_await ports_.capability_resolver->invalidate(command.organization_id, command.user_id);
  }
  // Sessions are revoked only on a move to Disabled; a failed revocation is logged and the update
  // still succeeds.
  if (command.status == domain::UserStatus::Disabled) {
    auto revoked = co_await ports_.sessions->revoke_all_for_user(command.user_id);
    if (!revoked) log_user_update_revoke_failure(revoked.error(), command.user_id.view());
  }

  if (!changed.empty()) {
    // The actor context needs a string, so an absent request id becomes empty here;
    // entry.request_id is then set back to the optional so an absent id stays absent in the entry.
    const AdminActorContext actor{command.organization_id, command.actor_user_id,
                                  command.request_id.value_or(std::string())};
    NewAuditLogEntry entry =
        users_local::user_entry(actor, "user.updated", "user", command.user_id.str());
    entry.request_id = command.request_id;
    entry.new_value = changed_fields_json(changed);
    co_await record_user_audit(*ports_.audit, std::move(entry));
  }
  co_return target;
}

auto UserAdminService::delete_user(AdminActorContext actor, domain::UserId user_id)
    -> Awaitable<Result<void>> {
  // Self-deletion is refused before any read; the owner check below needs the role that
  // find_member returns.
  if (user_id == actor.user_id)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::SelfModification));
  auto found = co_await find_member(actor.organization_id, user_id);
  if (!found) co_return std::unexpected(found.error());
  // The owner leaves the role only through a transfer.
  if (found->role == domain::Role::Owner)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnerDeletion));

  // Sessions are revoked after the soft delete; if revocation fails the delete stands and only a
  // log line records it.
  auto deleted = co_await ports_.users->soft_delete(user_id);
  if (!deleted) co_return std::unexpected(user_error_from_repository(deleted.error()));
  auto revoked = co_await ports_.sessions->revoke_all_for_user(user_id);
  if (!revoked) log_user_delete_revoke_failure(revoked.error(), user_id.view());

  NewAuditLogEntry entry = users_local::user_entry(actor, "user.deleted", "user", user_id.str());
  co_await record_user_audit(*ports_.audit, std::move(entry));
  co_return Result<void>{};
}

auto UserAdminService::transfer_ownership(AdminActorContext actor, domain::UserId new_owner)
    -> Awaitable<Result<OwnershipTransfer>> {
  if (new_owner == actor.user_id)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::SelfModification));

  // Exactly one owner must exist: zero, or two or more, both give OwnershipInvariantBroken before
  // anything is changed.
  auto owners = co_await ports_.members->count_owners(actor.organization_id);
  if (!owners) co_return std::unexpected(user_error_from_repository(owners.error()));
  if (*owners != 1)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnershipInvariantBroken));

  // The actor must itself hold Owner; an actor without membership is NotFound and any other role
  // is RoleDenied.
  auto actor_role = co_await ports_.members->role_of(actor.organization_id, actor.user_id);
  if (!actor_role) co_return std::unexpected(user_error_from_repository(actor_role.error()));
  if (!*actor_role) co_return std::unexpected(users_local::fail(UserAdminError::Kind::NotFound));
  if (**actor_role != domain::Role::Owner)
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::RoleDenied));

  // The target is checked in order: same organization, Active status, then membership, each
  // failure with its own kind.
  auto target = co_await ports_.users->find_by_id(new_owner);
  if (!target) co_return std::unexpected(user_error_from_repository(target.error()));
  if (!*target || (*target)->organization_id != actor.organization_id) {
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::NotFound));
  }
  if ((*target)->status != domain::UserStatus::Active) {
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::TransferTargetInactive));
  }
  // The target's current role is handed to the repository and to the audit record, so the actor
  // can take it over in the swap.
  auto former = co_await ports_.members->role_of(actor.organization_id, new_owner);
  if (!former) co_return std::unexpected(user_error_from_repository(former.error()));
  if (!*former) co_return std::unexpected(users_local::fail(UserAdminError::Kind::NotFound));
  const domain::Role former_role = **former;
  // With exactly one owner and the actor holding Owner, a target that also holds Owner means the
  // stored roles disagree with the count.
  if (former_role == domain::Role::Owner) {
    co_return std::unexpected(users_local::fail(UserAdminError::Kind::OwnershipInvariantBroken));
  }

  // Conditional updates in one transaction: of two racing transfers one commits, the other
  // finds no row and is NotFound.
  auto swapped = co_await ports_.members->transfer_ownership(actor.organization_id, actor.user_id,
                                                             new_owner, former_role);
  if (!swapped) co_return std::unexpected(user_error_from_repository(swapped.error()));
  // Read only after the swap has committed, so a failed swap records no time.
  const domain::Timestamp transferred_at = ports_.clock->now();
  // The same JSON serves as the audit value and as the security event metadata.
  const std::string record = ownership_transfer_json(actor.user_id, new_owner, former_role);

  NewAuditLogEntry entry =
      users_local::user_entry(actor, std::string(users_local::kOwnershipTransferred),
                              "organization", actor.organization_id.str());
  entry.new_value = record;
  co_await record_user_audit(*ports_.audit, std::move(entry));

  // The event is filed under the new owner with High severity; a failure to record it is only
  // logged.
  NewSecurityEvent event;
  event.organization_id = actor.organization_id;
  event.request_id = actor.request_id;
  event.user_id = new_owner;
  event.event_kind = std::string(users_local::kOwnershipTransferred);
  event.severity = domain::Severity::High;
  event.decision = domain::SecurityDecision::Allow;
  event.metadata = record;
  auto recorded = co_await ports_.security_events->record(std::move(event));
  if (!recorded)
    log_user_security_event_failure(recorded.error(), users_local::kOwnershipTransferred);

  // Both roles changed: neither user may keep a set cached under its old role.
  co_await ports_.capability_resolver->invalidate(actor.organization_id, actor.user_id);
  co_await ports_.capability_resolver->invalidate(actor.organization_id, new_owner);
  co_return OwnershipTransfer{actor.user_id, std::move(new_owner), transferred_at};
}

}  // namespace kestro::app
