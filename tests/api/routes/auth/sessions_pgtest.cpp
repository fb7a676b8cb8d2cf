// POST /v1/auth/refresh and POST /v1/auth/logout through the router over PostgreSQL: who may
// refresh, and logout answering 204 whatever it was given.

#include <string>
#include <vector>

#include "api/routes/auth/auth_harness.hpp"

namespace kestro::api::auth_test {
namespace sessions_pgtest {
namespace {

// One AuthEnv is shared across the suite; each test seeds its own member.
class Sessions : public testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new AuthEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static AuthEnv* env_;

  // Sends only the JSON body and no bearer token; the refresh token alone identifies the session.
  static TestResponse refresh(const std::string& token) {
    return send(*env_, {.path = "/v1/auth/refresh",
                        .body = "{\"refresh_token\":" + json_text(token) + "}"});
  }
  // Counts this user's audit rows for one action through a SQL string built from the user id and
  // the action.
  static std::int64_t audited(const Seeded& who, std::string_view action) {
    return count_rows(*env_, "SELECT count(*) FROM kestro.audit_logs WHERE actor_principal_id = '" +
                                 who.user.str() + "' AND action = '" + std::string(action) + "'");
  }
};
AuthEnv* Sessions::env_ = nullptr;

TEST_F(Sessions, RefreshRefusals) {
  const Seeded active = run_blocking(testing_support::seed_member(env_->backend, {}));
  const Seeded invited = run_blocking(testing_support::seed_member_in(
      env_->backend, active.org, {.status = domain::UserStatus::Invited}));
  const Seeded deleted = run_blocking(
      testing_support::seed_member_in(env_->backend, active.org, {.deleted = true}));
  struct Case {
    std::string name;
    std::string token;
    std::string code;
    std::string reason;
  };
  // Each case names the reason expected in the security event's metadata.
  const std::vector<Case> cases = {
      {"Empty", "", "SESSION_INVALID", "no_session_match"},
      {"AccessTokenAsRefresh", active.token, "SESSION_INVALID", "no_session_match"},
      {"AnyText", "hello", "SESSION_INVALID", "no_session_match"},
      {"InvitedUser", invited.refresh_token, "SESSION_INVALID", "user_disabled"},
      {"DeletedUser", deleted.refresh_token, "SESSION_INVALID", "session_user_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = refresh(c.token);
    EXPECT_EQ(res.status, 401U) << res.body;
    EXPECT_EQ(error_code(res), c.code);
    // At least one, not exactly one: rows with the same reason from earlier cases and tests stay
    // in the shared table.
    EXPECT_GE(count_rows(*env_, "SELECT count(*) FROM kestro.security_events WHERE event_kind = "
                                "'session.refresh.invalid' AND request_id = 'req-auth' AND "
                                "metadata->>'reason' = '" + c.reason + "'"),
              1);
  }
  // A refresh window that has ended refuses.
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.user_sessions SET refresh_expires_at = now() - interval "
                     "'1 second' WHERE user_id = '" + active.user.str() + "'"));
  const auto expired = refresh(active.refresh_token);
  EXPECT_EQ(expired.status, 401U);
  EXPECT_EQ(error_code(expired), "SESSION_EXPIRED");
}

TEST_F(Sessions, RefreshOutlivesTheAccessToken) {
  const Seeded user = run_blocking(testing_support::seed_member(env_->backend, {}));
  // Only the access expiry is moved into the past; the refresh window is left alone.
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.user_sessions SET expires_at = now() - interval '1 day' "
                     "WHERE user_id = '" + user.user.str() + "'"));
  const auto first = refresh(user.refresh_token);
  ASSERT_EQ(first.status, 200U) << first.body;
  const auto second = refresh(user.refresh_token);
  ASSERT_EQ(second.status, 200U);
  // The refresh token comes back unchanged while a new access token is issued each time, and both
  // refreshes are audited.
  EXPECT_EQ(text_at(second, "refresh_token"), user.refresh_token);
  EXPECT_NE(text_at(second, "access_token"), text_at(first, "access_token"));
  EXPECT_EQ(audited(user, "session.refresh"), 2);
}

TEST_F(Sessions, LogoutAnswers204ToEveryTokenProblem) {
  const Seeded user = run_blocking(testing_support::seed_member(env_->backend, {}));
  // Each case pairs a name with the headers it sends; none carries a usable access token.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
      cases = {
          {"NoHeader", {}},
          {"BasicScheme", {{"authorization", "Basic " + user.token}}},
          {"SchemeInCapitals", {{"authorization", "BEARER " + user.token}}},
          {"BearerAndSpacesOnly", {{"authorization", "Bearer    "}}},
          {"ByteOutsideAscii", {{"authorization", "Bearer " + user.token + "\xc3\xa9"}}},
          {"RefreshTokenInstead", {{"authorization", "Bearer " + user.refresh_token}}},
      };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(send(*env_, {.path = "/v1/auth/logout", .headers = headers}).status, 204U);
  }
  // Nothing was revoked: the session still refreshes.
  EXPECT_EQ(refresh(user.refresh_token).status, 200U);
  EXPECT_EQ(audited(user, "session.revoked"), 0);
}

TEST_F(Sessions, LogoutTwiceAuditsOnce) {
  const Seeded user = run_blocking(testing_support::seed_member(env_->backend, {}));
  // An access token past its expiry still names the session to end.
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.user_sessions SET expires_at = now() - interval '1 hour' "
                     "WHERE user_id = '" + user.user.str() + "'"));
  EXPECT_EQ(send(*env_, {.path = "/v1/auth/logout", .token = user.token}).status, 204U);
  // The second logout still answers 204 but adds no second session.revoked row.
  EXPECT_EQ(send(*env_, {.path = "/v1/auth/logout", .token = user.token}).status, 204U);
  EXPECT_EQ(audited(user, "session.revoked"), 1);
  EXPECT_EQ(error_code(refresh(user.refresh_token)), "SESSION_INVALID");
}

TEST_F(Sessions, EnrolmentOfAnEmailWithAColonStoresNothing) {
  // Seeded without MFA, so the enrol call below is this user's first.
  const Seeded user = run_blocking(testing_support::seed_member(
      env_->backend, {.role = domain::Role::Viewer, .mfa = testing_support::Mfa::None}));
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.users SET email = 'a:b-" + testing_support::unique_suffix() +
                         "@example.test' WHERE id = '" + user.user.str() + "'"));
  const auto res = send(*env_, {.path = "/v1/auth/mfa/enroll", .body = "{}", .token = user.token});
  // Enrolment fails with 500 and leaves no user_mfa row behind.
  EXPECT_EQ(res.status, 500U);
  EXPECT_EQ(error_code(res), "INTERNAL_ERROR");
  EXPECT_EQ(count_rows(*env_, "SELECT count(*) FROM kestro.user_mfa WHERE user_id = '" +
                                  user.user.str() + "'"),
            0);
}

}  // namespace
}  // namespace sessions_pgtest
}  // namespace kestro::api::auth_test
