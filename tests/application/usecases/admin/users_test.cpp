// The user administration use case over in-memory fakes: the failures a real database rarely
// gives on demand. A failed membership write undoes the new user; failed bookkeeping (audit,
// session revocation, security event) never undoes or fails the change; store errors keep their
// kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "application/ports/clock.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/usecases/admin/users.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_capability_resolver.hpp"
#include "support/fakes/fake_org_member_repo.hpp"
#include "support/fakes/fake_security_event_repo.hpp"
#include "support/fakes/fake_session_repo.hpp"
#include "support/fakes/fake_user_repo.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace users_test {
namespace {

using domain::Role;
using testing_support::run_blocking;
using Kind = UserAdminError::Kind;

// Hashes by prefixing "plain$", so a test can derive the expected stored hash from the returned
// temporary password. verify checks the same form.
class PlainHasher final : public PasswordHasher {
 public:
  HashResult hash(std::string_view secret) const override { return "plain$" + std::string(secret); }
  VerifyResult verify(std::string_view secret, std::string_view stored) const override {
    return stored == "plain$" + std::string(secret);
  }
};

// Always reports seven seconds after the epoch, so every timestamp the service writes is fixed.
class StoppedClock final : public Clock {
 public:
  domain::Timestamp now() const override { return domain::Timestamp{std::chrono::seconds(7)}; }
};

// The service holds the same shared fakes as the fixture. Tests can therefore arm failures on, and
// inspect the state of, exactly the objects the service uses.
struct Fixture {
  std::shared_ptr<testing_support::FakeUserRepo> users =
      std::make_shared<testing_support::FakeUserRepo>();
  std::shared_ptr<testing_support::FakeOrgMemberRepo> members =
      std::make_shared<testing_support::FakeOrgMemberRepo>();
  std::shared_ptr<testing_support::FakeSessionRepo> sessions =
      std::make_shared<testing_support::FakeSessionRepo>();
  std::shared_ptr<testing_support::FakeAuditLogRepo> audit =
      std::make_shared<testing_support::FakeAuditLogRepo>();
  std::shared_ptr<testing_support::FakeSecurityEventRepo> events =
      std::make_shared<testing_support::FakeSecurityEventRepo>();
  std::shared_ptr<testing_support::FakeCapabilityResolver> resolver =
      std::make_shared<testing_support::FakeCapabilityResolver>();
  UserAdminService service{{users, members, sessions, audit, events,
                            std::make_shared<PlainHasher>(), std::make_shared<StoppedClock>(),
                            resolver, nullptr}};
  domain::OrgId org = domain::OrgId::new_id();

  // Writes the user and its membership straight into the fakes, bypassing the service, so setup
  // leaves no audit entries. A fresh id in the email keeps addresses unique, and the membership
  // upsert is checked so that a role is always present.
  domain::UserId add(Role role, domain::UserStatus status = domain::UserStatus::Active) {
    domain::User user{.id = domain::UserId::new_id(), .organization_id = org,
                      .email = "m-" + std::string(domain::UserId::new_id().view()) + "@x.test",
                      .status = status};
    const domain::UserId id = user.id;
    users->put(std::move(user));
    EXPECT_TRUE(run_blocking(members->upsert({org, id, role})).has_value());
    return id;
  }
  AdminActorContext actor(const domain::UserId& id) { return {org, id, "req-1"}; }
};

// With the membership write armed to fail, create_user must report Repository. It must also leave
// no live row with the new email; a row marked deleted is allowed, hence the !row.deleted filter.
// No audit entry may exist for a change that never happened.
TEST(UserAdminService, FailedMembershipWriteUndoesTheNewUser) {
  Fixture f;
  const auto admin = f.add(Role::Admin);
  f.members->fail_next(RepositoryError::backend("down"));
  auto created = run_blocking(f.service.create_user(f.actor(admin), "new@x.test", Role::Viewer));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind, Kind::Repository);
  int live_new = 0;
  for (const auto& row : f.users->all()) {
    if (row.user.email == "new@x.test" && !row.deleted) ++live_new;
  }
  EXPECT_EQ(live_new, 0);
  EXPECT_TRUE(f.audit->appended().empty());
}

// The 24-character temporary password is returned only once. The stored hash equals "plain$" plus
// that password, proving the hasher was used. The single audit entry records just the email and
// role.
TEST(UserAdminService, CreatedPasswordIsHashedNeverAudited) {
  Fixture f;
  const auto admin = f.add(Role::Admin);
  auto created = run_blocking(f.service.create_user(f.actor(admin), "new@x.test", Role::Developer));
  ASSERT_TRUE(created.has_value());
  const std::string password(created->temporary_password.view());
  EXPECT_EQ(password.size(), 24U);
  EXPECT_EQ(created->user.password_hash, "plain$" + password);
  EXPECT_EQ(created->user.status, domain::UserStatus::Invited);
  ASSERT_EQ(f.audit->appended().size(), 1U);
  EXPECT_EQ(f.audit->appended().front().new_value, R"({"email":"new@x.test","role":"developer"})");
}

// Deleting with sessions and audit failing, then transferring ownership with security events
// failing, must both succeed. The transfer swaps the roles: the owner becomes Admin and the admin
// becomes Owner. Each failed bookkeeping step must leave its fail-soft log line.
TEST(UserAdminService, BookkeepingFailuresKeepTheChange) {
  Fixture f;
  const auto owner = f.add(Role::Owner);
  const auto admin = f.add(Role::Admin);
  const auto developer = f.add(Role::Developer);

  // Created before any failing call, so its events include every fail-soft warning.
  testing_support::LogCapture logs;
  f.sessions->fail_next(RepositoryError::backend("sessions down"));
  f.audit->fail_next(RepositoryError::backend("audit down"));
  EXPECT_TRUE(run_blocking(f.service.delete_user(f.actor(admin), developer)).has_value());

  f.events->fail_next(RepositoryError::backend("events down"));
  auto moved = run_blocking(f.service.transfer_ownership(f.actor(owner), admin));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(run_blocking(f.members->role_of(f.org, admin)).value(), Role::Owner);
  EXPECT_EQ(run_blocking(f.members->role_of(f.org, owner)).value(), Role::Admin);
  // Both users' cached sets are dropped after a transfer.
  EXPECT_EQ(f.resolver->invalidations().size(), 2U);

  // Flattens each log event to "target: message" so the exact lines can be searched for.
  std::vector<std::string> messages;
  for (const auto& e : logs.events()) messages.push_back(e.target + ": " + e.message);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "admin.users: revoke_all_for_user failed during delete (fail-soft)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "admin.users.audit: audit log emission failed (fail-soft)"),
            messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "admin.users.security: security event emission failed (fail-soft)"),
            messages.end());
}

// get_user keeps not_found as NotFound, while backend and precondition failures both become
// Repository. A new fixture per row means the armed failure hits the lookup and not an earlier
// call.
TEST(UserAdminService, StoreErrorsKeepTheirKind) {
  struct Case {
    std::string name;
    RepositoryError error;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"NotFound", RepositoryError::not_found(), Kind::NotFound},
      {"Backend", RepositoryError::backend("down"), Kind::Repository},
      {"Precondition", RepositoryError::precondition_failed("no"), Kind::Repository},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto developer = f.add(Role::Developer);
    f.users->fail_next(c.error);
    auto found = run_blocking(f.service.get_user(f.org, developer));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind, c.kind);
  }
}

// The admin acts on the developer. An update that changes only the status must not invalidate
// anything. A role change invalidates exactly once, and the second element of the recorded pair is
// the changed user.
TEST(UserAdminService, RoleChangeDropsTheCachedSets) {
  Fixture f;
  const auto admin = f.add(Role::Admin);
  const auto developer = f.add(Role::Developer);
  UserUpdateCommand status_only{f.org, admin, developer, domain::UserStatus::Active};
  ASSERT_TRUE(run_blocking(f.service.apply_user_update(status_only)).has_value());
  EXPECT_TRUE(f.resolver->invalidations().empty());
  UserUpdateCommand role{f.org, admin, developer, std::nullopt, Role::Operator};
  auto updated = run_blocking(f.service.apply_user_update(role));
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->role, Role::Operator);
  ASSERT_EQ(f.resolver->invalidations().size(), 1U);
  EXPECT_EQ(f.resolver->invalidations().front().second, developer);
}

}  // namespace
}  // namespace users_test
}  // namespace kestro::app
