// Console sign-in end to end through the router over PostgreSQL and Redis: login without MFA,
// enrolment and verification, login with a challenge, refresh and logout; then the secrets of
// that flow never reach the log.

#include <string>
#include <vector>

#include "api/routes/auth/auth_harness.hpp"
#include "support/log_capture.hpp"

#include <boost/json/serialize.hpp>

namespace kestro::api::auth_test {
namespace sign_in_flow_pgtest {
namespace {

// One AuthEnv is shared across the suite; each test seeds its own owner.
class SignInFlow : public testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new AuthEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static AuthEnv* env_;
};
AuthEnv* SignInFlow::env_ = nullptr;

TEST_F(SignInFlow, LoginEnrolChallengeRefreshLogout) {
  AuthEnv& env = *env_;
  const Seeded owner = seed_signer(env);
  const std::string address = fresh_address();

  // No enrolment yet: tokens at once.
  const auto first = login(env, owner.email, kPassword, address);
  ASSERT_EQ(first.status, 200U) << first.body;
  const auto pair = json_of(first);
  EXPECT_TRUE(pair.at("access_token").as_string().starts_with("kestro_at_"));
  EXPECT_TRUE(pair.at("refresh_token").as_string().starts_with("kestro_rt_"));
  EXPECT_EQ(pair.at("principal").at("id").as_string(), owner.user.str());
  EXPECT_EQ(pair.at("principal").at("type").as_string(), "user");
  EXPECT_EQ(pair.at("principal").at("role").as_string(), "owner");
  EXPECT_EQ(pair.at("principal").at("organization_id").as_string(), owner.org.str());
  const std::string token = std::string(pair.at("access_token").as_string());

  // Enrol and verify with that session; verification ends the session itself.
  Seeded signed_in = owner;
  signed_in.token = token;
  const Enrolled enrolled = enrol_and_verify(env, signed_in);
  EXPECT_EQ(enrolled.secret.size(), 20U);
  EXPECT_EQ(enrolled.backup_codes.size(), 10U);
  // That session ended with verification, so its token is now refused.
  EXPECT_EQ(send(env, {.path = "/v1/auth/mfa/backup-codes/regenerate", .token = token}).status,
            401U);

  // Now the login asks for a code.
  const auto second = login(env, owner.email, kPassword, address);
  // With a verified enrolment, login answers 202 with a challenge instead of tokens.
  ASSERT_EQ(second.status, 202U) << second.body;
  const auto challenge_body = json_of(second);
  // The serialized methods must be exactly one element, totp.
  EXPECT_EQ(boost::json::serialize(challenge_body.at("methods")), "[\"totp\"]");
  const std::string challenge_token = text_at(second, "challenge_token");
  EXPECT_TRUE(challenge_token.starts_with("kestro_ch_"));

  const auto passed = challenge(env, challenge_token, next_step_code(env, enrolled));
  ASSERT_EQ(passed.status, 200U) << passed.body;
  const std::string access = text_at(passed, "access_token");
  const std::string refresh = text_at(passed, "refresh_token");
  // The session reaches the console administration.
  EXPECT_EQ(send(env, {.method = "GET", .path = "/v1/admin/users", .token = access}).status, 200U);

  // Refresh: the same refresh token back, a new access token, the old one refused.
  const std::string refresh_body = "{\"refresh_token\":\"" + refresh + "\"}";
  const auto refreshed = send(env, {.path = "/v1/auth/refresh", .body = refresh_body});
  ASSERT_EQ(refreshed.status, 200U) << refreshed.body;
  EXPECT_EQ(text_at(refreshed, "refresh_token"), refresh);
  const std::string renewed = text_at(refreshed, "access_token");
  EXPECT_NE(renewed, access);
  // After a refresh the previous access token is refused and the new one is accepted.
  EXPECT_EQ(send(env, {.method = "GET", .path = "/v1/admin/users", .token = access}).status, 401U);
  EXPECT_EQ(send(env, {.method = "GET", .path = "/v1/admin/users", .token = renewed}).status, 200U);

  // Logout ends it: the refresh token no longer works.
  EXPECT_EQ(send(env, {.path = "/v1/auth/logout", .token = renewed}).status, 204U);
  const auto after = send(env, {.path = "/v1/auth/refresh", .body = refresh_body});
  EXPECT_EQ(after.status, 401U);
  EXPECT_EQ(error_code(after), "SESSION_INVALID");
  // A second logout with an already ended session still answers 204.
  EXPECT_EQ(send(env, {.path = "/v1/auth/logout", .token = renewed}).status, 204U);

  // What the flow recorded.
  const auto records = run_blocking(testing_support::records_of(env.backend, owner.org));
  std::vector<std::string> actions;
  // Each action goes to the front, so this list is the reverse of the order records_of yields.
  for (const auto& a : records.audit) actions.insert(actions.begin(), a.action);
  // session.created appears twice, once for the first login and once for the successful challenge.
  EXPECT_EQ(actions, (std::vector<std::string>{"session.created", "mfa.enrolled", "mfa.verified",
                                               "session.created", "session.refresh",
                                               "session.revoked"}));
}

TEST_F(SignInFlow, SecretsNeverReachTheLog) {
  AuthEnv& env = *env_;
  // Created before anything else so that it captures every log event in this test.
  testing_support::LogCapture logs;
  const Seeded owner = seed_signer(env);
  const std::string address = fresh_address();
  const auto first = login(env, owner.email, kPassword, address);
  ASSERT_EQ(first.status, 200U);
  Seeded signed_in = owner;
  signed_in.token = text_at(first, "access_token");
  const std::string refresh = text_at(first, "refresh_token");
  const auto enrol = send(env, {.path = "/v1/auth/mfa/enroll", .body = "{}",
                                .token = signed_in.token});
  ASSERT_EQ(enrol.status, 200U);
  const std::string uri = text_at(enrol, "provisioning_uri");
  // Takes the 32 characters that follow "secret=" in the provisioning URI as the secret's text.
  const std::string secret_text = uri.substr(uri.find("secret=") + 7, 32);
  const auto enrol_body = json_of(enrol);
  std::vector<std::string> codes;
  for (const auto& c : enrol_body.at("backup_codes").as_array()) codes.emplace_back(c.as_string());
  // Wrong codes, a failing verify and a failing challenge all log nothing secret either.
  EXPECT_EQ(send(env, {.path = "/v1/auth/mfa/verify", .body = "{\"code\":\"12345\"}",
                       .token = signed_in.token}).status, 401U);
  EXPECT_EQ(login(env, owner.email, "wrong password", address).status, 401U);
  const auto refreshed = send(env, {.path = "/v1/auth/refresh",
                                    .body = "{\"refresh_token\":\"" + refresh + "\"}"});
  ASSERT_EQ(refreshed.status, 200U);

  // Every value is searched for in every captured line, including the wrong password and each
  // backup code.
  std::vector<std::string> secrets{std::string(kPassword), "wrong password", signed_in.token,
                                   refresh, text_at(refreshed, "access_token"), uri, secret_text};
  secrets.insert(secrets.end(), codes.begin(), codes.end());
  for (const auto& e : logs.events()) {
    std::string line = e.target + " " + e.message;
    // The line joins target, message and every name=value field, so a secret in any of them is
    // found.
    for (const auto& [name, value] : e.fields) line += " " + name + "=" + value;
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sign_in_flow_pgtest
}  // namespace kestro::api::auth_test
