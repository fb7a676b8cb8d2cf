// The MFA reset of a member, on both of its paths, through the router over PostgreSQL and Redis:
// who may reset whom, what a reset removes and records, and what is not counted.

#include <string>
#include <vector>

#include "api/routes/auth/auth_harness.hpp"
#include "application/ports/mfa_repo.hpp"

namespace kestro::api::auth_test {
namespace mfa_reset_pgtest {
namespace {

using domain::Role;

// Only Owner, Admin, SecondAdmin, Viewer and OtherOrg name a seeded member; Malformed and Unknown
// change only the id that is sent.
enum class Who { Owner, Admin, SecondAdmin, Viewer, OtherOrg, Malformed, Unknown };
enum class Path { Auth, Admin };

// An empty code skips the error-code check; counted says whether the actor's rate-limit key exists
// in Redis after the request.
struct ResetCase {
  std::string name;
  Who actor;
  Who target;
  unsigned status;
  std::string code{};
  bool counted = true;  // reaches the actor's rate-limit window
};

// Every case runs on both paths, so nine cases give eighteen tests.
const std::vector<ResetCase> kCases = {
    {"OwnerOnAdmin", Who::Owner, Who::Admin, 204},
    {"OwnerOnViewer", Who::Owner, Who::Viewer, 204},
    {"AdminOnAdmin", Who::Admin, Who::SecondAdmin, 204},
    {"AdminOnOwner", Who::Admin, Who::Owner, 403, "ROLE_DENIED"},
    {"Self", Who::Owner, Who::Owner, 409, "RESOURCE_CONFLICT", false},
    {"OtherOrganization", Who::Owner, Who::OtherOrg, 404, "RESOURCE_NOT_FOUND"},
    {"UnknownUser", Who::Owner, Who::Unknown, 404, "RESOURCE_NOT_FOUND"},
    {"MalformedId", Who::Owner, Who::Malformed, 404, "RESOURCE_NOT_FOUND", false},
    {"ViewerLacksTheCapability", Who::Viewer, Who::Admin, 403, "SCOPE_DENIED", false},
};

class MfaReset : public testing::TestWithParam<std::tuple<ResetCase, Path>> {
 protected:
  static void SetUpTestSuite() { env_ = new AuthEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static AuthEnv* env_;
};
AuthEnv* MfaReset::env_ = nullptr;

// Seeds a new organization for each test, so audit counts start at zero even though the
// environment is shared.
TEST_P(MfaReset, RemovesTheEnrolmentAndEndsSessions) {
  const auto& [c, path] = GetParam();
  AuthEnv& env = *env_;
  auto seed_in = [&](const domain::OrgId& org, Role role) {
    return run_blocking(testing_support::seed_member_in(env.backend, org, {.role = role}));
  };
  const Seeded owner = run_blocking(testing_support::seed_member(env.backend, {.role = Role::Owner}));
  const Seeded admin = seed_in(owner.org, Role::Admin);
  const Seeded second_admin = seed_in(owner.org, Role::Admin);
  const Seeded viewer = seed_in(owner.org, Role::Viewer);
  const Seeded other = run_blocking(testing_support::seed_member(env.backend, {.role = Role::Admin}));
  // OtherOrg, Malformed and Unknown all fall through to the member of the other organization.
  auto member = [&](Who who) -> const Seeded& {
    switch (who) {
      case Who::Owner: return owner;
      case Who::Admin: return admin;
      case Who::SecondAdmin: return second_admin;
      case Who::Viewer: return viewer;
      default: return other;
    }
  };
  std::string target_id = member(c.target).user.str();
  // Malformed sends the organization's id where a user id belongs; Unknown sends a freshly made
  // user id that was never stored.
  if (c.target == Who::Malformed) target_id = owner.org.str();
  if (c.target == Who::Unknown) target_id = domain::UserId::new_id().str();
  const Seeded& actor = member(c.actor);

  const auto res = path == Path::Auth
                       ? send(env, {.method = "DELETE", .path = "/v1/auth/mfa/users/" + target_id,
                                    .token = actor.token})
                       : send(env, {.path = "/v1/admin/users/" + target_id + "/mfa/reset",
                                    .token = actor.token});
  ASSERT_EQ(res.status, c.status) << res.body;
  if (!c.code.empty()) {
    EXPECT_EQ(error_code(res), c.code);
  }

  // The actor's rate-limit key; EXISTS answers 1 when the request reached the window and 0 when it
  // was refused before that.
  const std::string window =
      "kestro:auth:rl:user:" + actor.user.str() + ":auth.mfa.admin_reset";
  auto exists = run_blocking(env.backend.redis->command("EXISTS", window));
  ASSERT_TRUE(exists.has_value());
  EXPECT_EQ(exists->as_integer().value_or(-1), c.counted ? 1 : 0);

  // For Malformed and Unknown this is the other organization's member, which is why the enrolment
  // check below skips them.
  const Seeded& target = member(c.target);
  auto enrolment = run_blocking(env.state->auth.mfa_repo->find(target.org, target.user));
  // The outer optional is the lookup's success; the inner one says whether an enrolment is
  // present.
  ASSERT_TRUE(enrolment.has_value());
  const auto records = run_blocking(testing_support::records_of(env.backend, owner.org));
  const auto audited = std::ranges::count_if(
      records.audit, [](const auto& a) { return a.action == "mfa.admin_reset"; });
  // A refused reset leaves the enrolment in place and writes no audit row.
  if (c.status != 204) {
    if (c.target != Who::Malformed && c.target != Who::Unknown) {
      EXPECT_TRUE(enrolment->has_value());
    }
    EXPECT_EQ(audited, 0);
    return;
  }
  EXPECT_FALSE(enrolment->has_value());
  // The target's session is gone; the actor's stays.
  EXPECT_EQ(send(env, {.method = "GET", .path = "/v1/admin/users", .token = target.token}).status,
            401U);
  EXPECT_EQ(send(env, {.method = "GET", .path = "/v1/admin/users", .token = actor.token}).status,
            200U);
  EXPECT_EQ(audited, 1);
  bool evented = false;
  // The last matching event decides: it must name the target, with high severity, an allow
  // decision and the harness request id.
  for (const auto& e : records.events) {
    if (e.event_kind == "mfa.admin_reset") {
      evented = e.user_id == target.user && e.severity == domain::Severity::High &&
                e.decision == domain::SecurityDecision::Allow && e.request_id == "req-auth";
    }
  }
  EXPECT_TRUE(evented);
}

INSTANTIATE_TEST_SUITE_P(
    BothPaths, MfaReset,
    testing::Combine(testing::ValuesIn(kCases), testing::Values(Path::Auth, Path::Admin)),
    [](const auto& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == Path::Auth ? "_Auth" : "_Admin");
    });

}  // namespace
}  // namespace mfa_reset_pgtest
}  // namespace kestro::api::auth_test
