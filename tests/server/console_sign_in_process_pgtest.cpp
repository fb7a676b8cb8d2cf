// The first owner signs in to the real executable: login, TOTP enrolment and verification, login
// with a challenge, refresh and logout, against the PostgreSQL and Redis of scripts/test. The
// process's own output must hold none of the secrets the flow handled.

#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http/test_client.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"
#include "support/totp_codes.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::server {
namespace console_sign_in_process_pgtest {
namespace {

namespace ts = testing_support;

// Fixed master key, handed to the server process only through its KESTRO_MASTER_KEY environment
// entry.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// Reads the whole file as raw bytes; if the file cannot be opened, the stream yields nothing and
// the result is an empty string, which the later non-empty assertion on the password catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Strips only trailing line endings, so "pw\r\n" becomes "pw" while spaces and inner characters
// are kept; the password file is compared byte for byte afterwards.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Parses the body as JSON and returns the named top-level member; at() and as_string() throw when
// the member is missing or not a string, which fails the test instead of yielding an empty value.
std::string field(const ts::TestResponse& res, std::string_view name) {
  return std::string(boost::json::parse(res.body).at(name).as_string());
}

// The steps depend on each other in order: the first login must come before enrolment,
// verification before the second login, and the challenge before any admin call or refresh.
TEST(ConsoleSignInProcess, FirstOwnerSignsInEnrolsAndPassesTheChallenge) {
  auto standin = ts::VectorStandin::start();
  ASSERT_TRUE(standin) << standin.error();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's path once
  // the call succeeds.
  char tmpl[] = "/tmp/kestro-sign-in.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::uint16_t port = ts::free_port();
  // Its own e-mail: the login windows of the shared Redis outlive the database.
  const std::string email = "owner-" + std::to_string(::getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now()
                                               .time_since_epoch()
                                               .count() %
                                           1000000) +
                            "@example.com";
  // The database arrives already migrated from create_migrated_database, so migration on boot is
  // switched off; no owner password is given, only the path where the test later reads it.
  ts::ServerProcess server(KESTRO_SERVER_BIN,
                           {"KESTRO_DATABASE_URL=" + ts::create_migrated_database(),
                            "KESTRO_REDIS_URL=" + ts::test_redis_url(),
                            "KESTRO_QDRANT_URL=" + (*standin)->url(),
                            "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port),
                            "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
                            "KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
                            "KESTRO_OWNER_EMAIL=" + email,
                            "KESTRO_OWNER_PASSWORD_FILE=" + dir + "/owner-password"});
  // The password file is read only after the listening line appears, so the server is expected to
  // have written it by then.
  ASSERT_TRUE(server.wait_for_output("kestro-server listening")) << server.out() << server.err();
  // Trailing line endings are removed before the password goes into the login body.
  const std::string password = trimmed(read_file(dir + "/owner-password"));
  ASSERT_FALSE(password.empty());

  auto client = ts::connect_client(ts::Protocol::Http1, port);
  // The Bearer header is added only for a non-empty token, so login, challenge and refresh calls
  // go out without authorization.
  const auto post = [&client](std::string path, std::string body,
                              std::string token = {}) -> ts::TestResponse {
    ts::TestRequest req{"POST", std::move(path), {{"content-type", "application/json"}},
                        std::move(body)};
    if (!token.empty()) req.headers.emplace_back("authorization", "Bearer " + token);
    return client->send(req);
  };
  // Returns only the status, which is all the token checks below compare.
  const auto admin_health = [&client](const std::string& token) {
    return client->send({"GET", "/v1/admin/health", {{"authorization", "Bearer " + token}}, {}})
        .status;
  };
  // One body serves both logins, so the second login differs from the first only by the MFA
  // enrolled in between.
  const std::string credentials =
      R"({"email":")" + email + R"(","password":")" + password + R"("})";

  // With no MFA enrolled yet, login answers 200 with an access token directly.
  const auto first = post("/v1/auth/login", credentials);
  ASSERT_EQ(first.status, 200U) << first.body;
  const std::string first_token = field(first, "access_token");
  // An owner without MFA reaches no administration route yet.
  const auto before_mfa =
      client->send({"GET", "/v1/admin/health", {{"authorization", "Bearer " + first_token}}, {}});
  EXPECT_EQ(before_mfa.status, 401U);
  EXPECT_NE(before_mfa.body.find("\"MFA_REQUIRED\""), std::string::npos) << before_mfa.body;

  // Enrolment is authorised by the token from the pre-MFA login and returns a provisioning URI
  // carrying the TOTP secret.
  const auto enrolled = post("/v1/auth/mfa/enroll", "{}", first_token);
  ASSERT_EQ(enrolled.status, 200U) << enrolled.body;
  const std::string uri = field(enrolled, "provisioning_uri");
  EXPECT_TRUE(uri.starts_with("otpauth://totp/Kestro%20AI:")) << uri;
  const auto secret = ts::secret_from_uri(uri);
  ASSERT_EQ(secret.size(), 20U);
  // The time step is taken from the wall clock, so the code matches what the server computes at
  // about the same moment.
  const auto step = ts::totp_step_of(std::chrono::system_clock::now());
  const std::string verify_code = ts::totp_code_at_step(secret, step);
  const auto verified =
      post("/v1/auth/mfa/verify", R"({"code":")" + verify_code + R"("})", first_token);
  ASSERT_EQ(verified.status, 204U) << verified.body;
  // Verifying MFA does not upgrade the earlier token: it still gets 401, so a fresh login is
  // needed.
  EXPECT_EQ(admin_health(first_token), 401U);

  const auto second = post("/v1/auth/login", credentials);
  // With MFA now enrolled, login answers 202 with a challenge token instead of access and refresh
  // tokens.
  ASSERT_EQ(second.status, 202U) << second.body;
  // Uses the next time step rather than the one spent at verification, so the server has to accept
  // a code one step ahead of the current time.
  const std::string challenge_code = ts::totp_code_at_step(secret, step + 1);
  const auto passed =
      post("/v1/auth/mfa/challenge", R"({"challenge_token":")" +
                                         field(second, "challenge_token") + R"(","code":")" +
                                         challenge_code + R"("})");
  ASSERT_EQ(passed.status, 200U) << passed.body;
  const std::string access = field(passed, "access_token");
  const std::string refresh = field(passed, "refresh_token");
  EXPECT_EQ(admin_health(access), 200U);

  // Signed in this way, the owner sets up what a chat completion needs: provider, credential,
  // priced model, preferences ranking it, and an API key that the gateway then takes.
  const auto call = [&client, &access](std::string method, std::string path,
                                       std::optional<std::string> body = std::nullopt,
                                       std::string token = {}) -> ts::TestResponse {
    ts::TestRequest req{std::move(method), std::move(path),
                        {{"authorization", "Bearer " + (token.empty() ? access : token)}},
                        std::move(body)};
    if (req.body) req.headers.emplace_back("content-type", "application/json");
    return client->send(req);
  };
  const auto provider = call("POST", "/v1/admin/providers",
                             R"({"name":"Local","kind":"openai_compatible",)"
                             R"("base_url":"http://127.0.0.1:9"})");
  ASSERT_EQ(provider.status, 201U) << provider.body;
  const std::string provider_id = field(provider, "id");
  const auto credential = call("POST", "/v1/admin/credentials",
                               R"({"provider_id":")" + provider_id +
                                   R"(","label":"main","secret":"sk-process"})");
  ASSERT_EQ(credential.status, 201U) << credential.body;
  // The credential's secret must not come back in the creation response.
  EXPECT_EQ(credential.body.find("sk-process"), std::string::npos);
  const auto model = call("POST", "/v1/admin/models",
                          R"({"provider_id":")" + provider_id +
                              R"(","external_name":"llama","display_name":"Llama",)"
                              R"("locality":"local","pricing":{"input_usd_per_million_tokens":3,)"
                              R"("output_usd_per_million_tokens":15}})");
  ASSERT_EQ(model.status, 201U) << model.body;
  const std::string model_id = field(model, "id");
  const auto preferences = call("PUT", "/v1/admin/model-preferences",
                                R"({"default_mode":"local","ranking":[")" + model_id + R"("]})");
  ASSERT_EQ(preferences.status, 200U) << preferences.body;
  const auto key = call("POST", "/v1/admin/api-keys", R"({"label":"app","scopes":["chat:write"]})");
  ASSERT_EQ(key.status, 201U) << key.body;
  // The key's id is nested under "api_key", while its plain secret is a top-level field.
  const std::string key_id(boost::json::parse(key.body).at("api_key").at("id").as_string());
  const std::string key_token = field(key, "secret");
  // 422 shows that the request got through key checking, while 401 shows that the key was refused.
  const auto gateway = [&call](const std::string& token) {
    return call("POST", "/v1/images/generations", R"({"prompt":"x"})", token).status;
  };
  EXPECT_EQ(gateway(key_token), 422U);  // past the key layer
  const auto rotated = call("POST", "/v1/admin/api-keys/" + key_id + "/rotate");
  ASSERT_EQ(rotated.status, 200U) << rotated.body;
  const std::string rotated_token = field(rotated, "secret");
  // Rotation invalidates the old secret at once.
  EXPECT_EQ(gateway(key_token), 401U);
  EXPECT_EQ(gateway(rotated_token), 422U);
  EXPECT_EQ(call("DELETE", "/v1/admin/api-keys/" + key_id).status, 204U);
  // Deleting the key also revokes its rotated secret.
  EXPECT_EQ(gateway(rotated_token), 401U);

  const std::string refresh_body = R"({"refresh_token":")" + refresh + R"("})";
  const auto refreshed = post("/v1/auth/refresh", refresh_body);
  ASSERT_EQ(refreshed.status, 200U) << refreshed.body;
  // Refresh returns the same refresh token, not a new one.
  EXPECT_EQ(field(refreshed, "refresh_token"), refresh);
  const std::string renewed = field(refreshed, "access_token");
  // Refreshing invalidates the earlier access token, so only the renewed one still reaches admin
  // routes.
  EXPECT_EQ(admin_health(access), 401U);
  EXPECT_EQ(admin_health(renewed), 200U);

  EXPECT_EQ(post("/v1/auth/logout", "{}", renewed).status, 204U);
  // Logout with the renewed access token also revokes the refresh token.
  EXPECT_EQ(post("/v1/auth/refresh", refresh_body).status, 401U);

  server.signal(SIGTERM);
  // A clean exit on SIGTERM means the process's output is complete before it is searched.
  ASSERT_EQ(server.wait_exit(), 0) << server.err();
  const std::string output = server.out() + server.err();
  // (Six-digit codes are left out: any timestamp may hold those digits.)
  for (const std::string& s : {password, first_token, uri, access, refresh, renewed, key_token,
                               rotated_token, std::string("sk-process"),
                               field(second, "challenge_token")}) {
    // Each secret the flow handled is searched for in stdout and stderr combined.
    EXPECT_EQ(output.find(s), std::string::npos) << "leaked: " << s;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace console_sign_in_process_pgtest
}  // namespace kestro::server
