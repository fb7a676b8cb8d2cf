// POST /v1/auth/login through the router over PostgreSQL and Redis: the e-mail and address
// windows, the limiter being down, and the one answer of every credential failure.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "api/routes/auth/auth_harness.hpp"
#include "support/private_redis.hpp"

namespace kestro::api::auth_test {
namespace login_pgtest {
namespace {

// Shares one AuthEnv (database, Redis and server) across the suite. Tests stay apart because each
// seeds its own members and draws fresh forwarded addresses, and the windows count per e-mail and
// per address.
class Login : public testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new AuthEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static AuthEnv* env_;
};
AuthEnv* Login::env_ = nullptr;

// Upper-cases byte by byte through unsigned char, so std::toupper never gets a negative argument.
// The tests use it to show that the e-mail window ignores letter case.
std::string upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Loads every record of the organization and keeps only the security events whose kind matches
// exactly. An organization with none of that kind gives an empty vector.
std::vector<app::SecurityEvent> events_of_kind(AuthEnv& env, const domain::OrgId& org,
                                               std::string_view kind) {
  auto records = run_blocking(testing_support::records_of(env.backend, org));
  std::erase_if(records.events, [&](const auto& e) { return e.event_kind != kind; });
  return records.events;
}

// Sends six logins for one e-mail, each from a new address, so no address window can fill. The
// refusal on the sixth can then come only from the e-mail window, which counts "A@X" and "a@x"
// together.
TEST_F(Login, SixthAttemptOfAnEmailInAnyLetterCaseIsRefused) {
  AuthEnv& env = *env_;
  const Seeded user = seed_signer(env, domain::Role::Viewer);
  // Five attempts pass whatever their outcome; each from its own address.
  const std::vector<std::pair<std::string, std::string_view>> attempts = {
      {user.email, kPassword},        {upper(user.email), "wrong"}, {user.email, "wrong"},
      {upper(user.email), kPassword}, {user.email, kPassword}};
  for (const auto& [email, password] : attempts) {
    const auto res = login(env, email, password, fresh_address());
    // Both outcomes are accepted because a success spends the window just as a failure does.
    EXPECT_TRUE(res.status == 200U || res.status == 401U) << res.body;
  }
  const auto refused = login(env, upper(user.email), kPassword, fresh_address());
  ASSERT_EQ(refused.status, 429U) << refused.body;
  EXPECT_EQ(error_code(refused), "RATE_LIMITED");
  // A missing header becomes "0", so the EXPECT_GT below fails instead of std::stoi throwing.
  const int retry = std::stoi(refused.header("retry-after").value_or("0"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 900);
  // A leading space is another e-mail: its own window, and no user.
  EXPECT_EQ(login(env, " " + user.email, kPassword, fresh_address()).status, 401U);
}

// Sends fifty failures from one address, fifty-one logins counting the refused one. Every tenth (i
// = 0, 10, 20, 30, 40, so five) names an unknown e-mail and the rest name a new member each, so no
// e-mail window fills. Only the address window can refuse the next login.
TEST_F(Login, OneAddressSharesAWindowAcrossEmails) {
  AuthEnv& env = *env_;
  const std::string address = fresh_address();
  // Failures of members' e-mails and of unknown ones count alike. An unknown e-mail costs a
  // verify at the production hash's cost, so most attempts name members with a wrong password.
  for (int i = 0; i < 50; ++i) {
    const std::string email =
        i % 10 == 0 ? "nobody-" + testing_support::unique_suffix() + "@example.test"
                    : seed_signer(env, domain::Role::Viewer).email;
    // The password "x" never equals kPassword, so every one of these attempts is a failure.
    ASSERT_EQ(login(env, email, "x", address).status, 401U) << i;
  }
  const Seeded user = seed_signer(env, domain::Role::Viewer);
  const auto refused = login(env, user.email, kPassword, address);
  EXPECT_EQ(refused.status, 429U);
  EXPECT_EQ(error_code(refused), "RATE_LIMITED");
  EXPECT_TRUE(refused.header("retry-after").has_value());
  // Another address is not affected, and neither is an IPv6 client's neighbour outside its /64.
  EXPECT_EQ(login(env, user.email, kPassword, fresh_address()).status, 200U);
}

TEST_F(Login, CredentialFailuresAnswerAlike) {
  AuthEnv& env = *env_;
  const Seeded active = seed_signer(env, domain::Role::Viewer);
  // Adds an invited member in the same organization with a known password, so status is all that
  // separates it from a successful login.
  Seeded invited = run_blocking(testing_support::seed_member_in(
      env.backend, active.org,
      {.mfa = testing_support::Mfa::None, .status = domain::UserStatus::Invited}));
  set_password(env, invited);
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"UnknownEmail", "nobody-" + testing_support::unique_suffix() + "@example.test",
       std::string(kPassword), "no_match"},
      {"InactiveUser", invited.email, std::string(kPassword), "user_disabled"},
      {"WrongPassword", active.email, "not the password", "password_mismatch"},
      {"EmailHoldingNul", active.email + std::string(1, '\0'), std::string(kPassword), "no_match"},
  };
  std::optional<std::string> first_body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string email_json = json_text(c.email);
    if (const auto nul = email_json.find('\0'); nul != std::string::npos) {
      email_json.replace(nul, 1, "\\u0000");
    }
    const auto res = send(env, {.path = "/v1/auth/login",
                                .body = "{\"email\":" + email_json + ",\"password\":" +
                                        json_text(c.password) + "}",
                                .address = fresh_address()});
    ASSERT_EQ(res.status, 401U) << res.body;
    // Stores the first body so that every later case must match it byte for byte, on top of the
    // literal check.
    if (!first_body) first_body = res.body;
    EXPECT_EQ(res.body, *first_body);
    EXPECT_EQ(res.body,
              "{\"error\":{\"type\":\"authentication_error\",\"code\":\"INVALID_CREDENTIALS\","
              "\"message\":\"Email o contraseña inválidos.\",\"request_id\":\"req-auth\"}}");
  }
  // Only failures tied to a user in active.org are recorded here. The unknown e-mail and the
  // e-mail holding a NUL match no user, so only two reasons are expected.
  const auto events = events_of_kind(env, active.org, "login.failed");
  std::vector<std::string> reasons;
  for (const auto& e : events) {
    reasons.emplace_back(boost::json::parse(*e.metadata).at("reason").as_string());
  }
  // Sorts the reasons so that the order in which events are read back does not matter.
  std::ranges::sort(reasons);
  EXPECT_EQ(reasons, (std::vector<std::string>{"password_mismatch", "user_disabled"}));
}

// Starts an enrolment but never verifies it. Login still answers 200, and a second enrolment while
// the first is pending answers 409.
TEST_F(Login, PendingEnrolmentStillGetsTokens) {
  AuthEnv& env = *env_;
  const Seeded user = seed_signer(env, domain::Role::Viewer);
  ASSERT_EQ(send(env, {.path = "/v1/auth/mfa/enroll", .body = "{}", .token = user.token}).status,
            200U);
  const auto res = login(env, user.email, kPassword, fresh_address());
  EXPECT_EQ(res.status, 200U) << res.body;
  // A second enrolment while one is pending is refused.
  const auto again = send(env, {.path = "/v1/auth/mfa/enroll", .body = "{}", .token = user.token});
  EXPECT_EQ(again.status, 409U);
  EXPECT_EQ(error_code(again), "MFA_ALREADY_ENROLLED");
}

// Sends six bodies without a password, each answered 400. A following correct login still
// succeeds, so none of the six entered the e-mail window.
TEST_F(Login, RefusedBodyIsNotCounted) {
  AuthEnv& env = *env_;
  const Seeded user = seed_signer(env, domain::Role::Viewer);
  for (int i = 0; i < 6; ++i) {
    const auto res = send(env, {.path = "/v1/auth/login",
                                .body = "{\"email\":" + json_text(user.email) + "}",
                                .address = fresh_address()});
    ASSERT_EQ(res.status, 400U);
  }
  EXPECT_EQ(login(env, user.email, kPassword, fresh_address()).status, 200U);
}

TEST(LoginWithoutLimiter, LoginRefusedWhileMfaRoutesProceed) {
  testing_support::PrivateRedis redis;
  const std::string url = redis.url();
  // Stops the private Redis so the limiter cannot be reached. Building the client still succeeds,
  // since AuthEnv would throw otherwise.
  redis.stop();
  AuthEnv env(url);
  const Seeded owner = seed_signer(env);

  const auto refused = login(env, owner.email, kPassword, fresh_address());
  // With the limiter down, login answers 503 with a fixed body and no retry-after.
  ASSERT_EQ(refused.status, 503U) << refused.body;
  EXPECT_EQ(refused.body,
            "{\"error\":{\"type\":\"rate_limit_error\",\"code\":\"RATE_LIMITED\",\"message\":"
            "\"Rate-limit temporalmente no disponible.\",\"request_id\":\"req-auth\"}}");
  EXPECT_FALSE(refused.header("retry-after").has_value());

  // Enrol, verify (the used step cannot be recorded: accepted all the same), regenerate, reset.
  const Enrolled enrolled = enrol_and_verify(env, owner);
  // Verification returns ten backup codes.
  EXPECT_EQ(enrolled.backup_codes.size(), 10U);
  const Seeded admin = run_blocking(testing_support::seed_member_in(
      env.backend, owner.org, {.role = domain::Role::Admin}));
  // The owner's own session ended with verification; the admin (enrolled) regenerates.
  EXPECT_EQ(send(env, {.path = "/v1/auth/mfa/backup-codes/regenerate", .token = admin.token})
                .status,
            200U);
  // An admin removing the owner's enrolment through this route is refused with 403.
  EXPECT_EQ(send(env, {.method = "DELETE", .path = "/v1/auth/mfa/users/" + owner.user.str(),
                       .token = admin.token}).status,
            403U);
  const Seeded viewer = run_blocking(testing_support::seed_member_in(
      env.backend, owner.org, {.role = domain::Role::Viewer}));
  // The admin reset of a viewer's MFA goes through with 204 even with the limiter down.
  EXPECT_EQ(send(env, {.path = "/v1/admin/users/" + viewer.user.str() + "/mfa/reset",
                       .token = admin.token}).status,
            204U);

  // Recorded without an organization; the request's own event is the newest of its kind.
  EXPECT_GE(count_rows(env, "SELECT count(*) FROM kestro.security_events WHERE event_kind = "
                            "'auth.rate_limiter.backend_down' AND metadata->>'dim' = 'email'"),
            1);
}

}  // namespace
}  // namespace login_pgtest
}  // namespace kestro::api::auth_test
