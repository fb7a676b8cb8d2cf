/*
 * Signs the owner in through the HTTP routes: reads the password file, logs in, enrols and
 * verifies TOTP, logs in again to get an MFA challenge and answers it with the next code. Each
 * status is checked with EXPECT_EQ, which records a failure but carries on, so after a failed step
 * the fields read from its answer are empty and the returned token can end up empty.
 */
#include "support/owner_sign_in.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/totp_codes.hpp"

namespace kestro::testing_support {

namespace {

// Gives the named string field of a JSON object body, or empty text when the body is not valid
// JSON, not an object, or has no string under that name.
std::string member(const TestResponse& res, const char* name) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(res.body, ec);
  if (ec || !v.is_object()) return {};
  const auto* found = v.as_object().if_contains(name);
  return found && found->is_string() ? std::string(found->as_string()) : std::string();
}

}  // namespace

std::string sign_in_owner_with_totp(TestClient& client, const std::string& email,
                                    const std::string& password_file,
                                    const std::string& forwarded_for) {
  std::ifstream in(password_file);
  std::stringstream read;
  read << in.rdbuf();
  std::string password = read.str();
  // Strips trailing line endings, so "secret\r\n" becomes "secret".
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  // Sends a bearer token only when one is given, and X-Forwarded-For on every request when set,
  // both logins included.
  const auto post = [&](const char* target, const std::string& body, const std::string& token) {
    TestRequest req{"POST", target, {{"content-type", "application/json"}}, body};
    if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
    if (!forwarded_for.empty()) req.headers.emplace_back("x-forwarded-for", forwarded_for);
    return client.send(req);
  };
  // The email and password are spliced into the JSON unescaped, so they must hold no quote or
  // backslash.
  const std::string credentials =
      R"({"email":")" + email + R"(","password":")" + password + R"("})";
  const auto first = post("/v1/auth/login", credentials, "");
  EXPECT_EQ(first.status, 200U) << first.body;
  const std::string token = member(first, "access_token");
  const auto enrolled = post("/v1/auth/mfa/enroll", "{}", token);
  EXPECT_EQ(enrolled.status, 200U) << enrolled.body;
  const auto secret = secret_from_uri(member(enrolled, "provisioning_uri"));
  // One time step serves both codes: `step` for the enrolment check and `step + 1` for the
  // challenge.
  const auto step = totp_step_of(std::chrono::system_clock::now());
  const auto verified = post("/v1/auth/mfa/verify",
                             R"({"code":")" + totp_code_at_step(secret, step) + R"("})", token);
  EXPECT_EQ(verified.status, 204U) << verified.body;
  // With MFA now verified, the login answers 202 and a challenge token instead of an access token.
  const auto second = post("/v1/auth/login", credentials, "");
  EXPECT_EQ(second.status, 202U) << second.body;
  // The next step's code: the one just used for the enrolment cannot be used twice.
  const auto passed = post("/v1/auth/mfa/challenge",
                           R"({"challenge_token":")" + member(second, "challenge_token") +
                               R"(","code":")" + totp_code_at_step(secret, step + 1) + R"("})",
                           "");
  EXPECT_EQ(passed.status, 200U) << passed.body;
  return member(passed, "access_token");
}

}  // namespace kestro::testing_support
