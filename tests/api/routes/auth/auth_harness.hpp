#pragma once

// The whole router on a real socket over PostgreSQL and Redis, with every port the console
// authentication routes use: the real TOTP adapter, MFA cipher, challenge store and rate limiter,
// and a clock that follows the system's (the database decides lock ends on its own clock) and can
// be pushed forward. Login windows count per address, so every test signs in from its own
// forwarded address.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/mfa_challenge_store.hpp"
#include "application/ports/password_hasher.hpp"
#include "application/ports/token_issuer.hpp"
#include "application/ports/user_repo.hpp"
#include "infra/cache/mfa_challenge.hpp"
#include "infra/cache/rate_limiter.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/secrets/local_envelope_cipher.hpp"
#include "infra/totp/totp_adapter.hpp"
#include "support/console_fixture.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"
#include "support/totp_codes.hpp"

namespace kestro::api::auth_test {

using testing_support::ConsoleBackend;
using testing_support::MemberSpec;
using testing_support::Seeded;
using testing_support::TestResponse;
using testing_support::run_blocking;

class ShiftedClock final : public app::Clock {
 public:
  domain::Timestamp now() const override {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) + std::chrono::seconds(offset_.load());
  }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

inline constexpr std::string_view kPassword = "correct horse battery staple";

struct AuthEnv {
  explicit AuthEnv(std::optional<std::string> redis_url = std::nullopt)
      : backend(testing_support::create_migrated_database()),
        clock(std::make_shared<ShiftedClock>()) {
    state = std::make_shared<AppState>(backend.state);
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}), 4);
    auto redis = infra::redis::build_redis_client(
        server->io_context().get_executor(), redis_url.value_or(testing_support::test_redis_url()));
    if (!redis) throw std::runtime_error(redis.error().cause);
    auto cipher = infra::LocalEnvelopeCipher::ephemeral();
    if (!cipher) throw std::runtime_error(cipher.error());
    state->auth.clock = clock;
    state->auth.totp = std::make_shared<infra::TotpAdapter>(std::string(infra::kTotpIssuer), clock);
    state->auth.mfa_cipher = std::make_shared<infra::LocalEnvelopeCipher>(std::move(*cipher));
    state->auth.mfa_challenges = std::make_shared<infra::RedisMfaChallengeStore>(*redis);
    state->auth.rate_limiter = std::make_shared<infra::RedisRateLimiter>(std::move(*redis));
    state->console_policy.trusted_proxy_hops = 1;
  }
  ~AuthEnv() {
    state.reset();
    server.reset();
  }

  ConsoleBackend backend;
  std::shared_ptr<ShiftedClock> clock;
  std::shared_ptr<AppState> state;
  std::unique_ptr<testing_support::TestServer> server;
};

// A fresh forwarded address per caller, so login windows of tests never meet. Every test program
// shares one Redis for the whole run, so the address is drawn at random over 10.0.0.0/8 rather
// than counted from a start each process repeats.
inline std::string fresh_address() {
  static std::mutex mutex;
  static std::mt19937 draw{std::random_device{}()};
  std::uint32_t n = 0;
  {
    const std::lock_guard lock(mutex);
    n = draw() & 0xFFFFFFU;
  }
  return "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 0xFF) + "." +
         std::to_string(n & 0xFF);
}

struct Call {
  std::string method = "POST";
  std::string path;
  std::optional<std::string> body{};
  std::optional<std::string> token{};
  std::optional<std::string> address{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

inline TestResponse send(const AuthEnv& env, Call c) {
  testing_support::TestRequest req{c.method, c.path, {{"x-request-id", "req-auth"}}, c.body};
  if (c.body) req.headers.emplace_back("content-type", "application/json");
  if (c.token) req.headers.emplace_back("authorization", "Bearer " + *c.token);
  if (c.address) req.headers.emplace_back("x-forwarded-for", *c.address);
  for (auto& h : c.headers) req.headers.push_back(std::move(h));
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

inline std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    } else if (static_cast<unsigned char>(c) < 0x20) {
      const char* hex = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[(c >> 4) & 0xF]);
      out.push_back(hex[c & 0xF]);
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

inline TestResponse login(const AuthEnv& env, std::string_view email, std::string_view password,
                          const std::string& address) {
  return send(env, {.path = "/v1/auth/login",
                    .body = "{\"email\":" + json_text(email) + ",\"password\":" +
                            json_text(password) + "}",
                    .address = address});
}

inline TestResponse challenge(const AuthEnv& env, std::string_view token, std::string_view code) {
  return send(env, {.path = "/v1/auth/mfa/challenge",
                    .body = "{\"challenge_token\":" + json_text(token) + ",\"code\":" +
                            json_text(code) + "}"});
}

inline boost::json::value json_of(const TestResponse& res) { return boost::json::parse(res.body); }

inline std::string error_code(const TestResponse& res) {
  if (res.body.empty()) return {};
  const auto body = json_of(res);
  return std::string(body.at("error").at("code").as_string());
}

inline std::string text_at(const TestResponse& res, std::string_view member) {
  return std::string(json_of(res).at(member).as_string());
}

// The member's password set to kPassword (hashed as the console hasher does).
inline void set_password(AuthEnv& env, const Seeded& who) {
  auto hash = env.state->auth.password_hasher->hash(kPassword);
  if (!hash) throw std::runtime_error("hash");
  testing_support::must(
      run_blocking(env.state->auth.user_repo->update_password_hash(who.user, std::move(*hash))),
      "set password");
}

// An active member of its own organization with a known password and no enrolment.
inline Seeded seed_signer(AuthEnv& env, domain::Role role = domain::Role::Owner) {
  Seeded s = run_blocking(testing_support::seed_member(
      env.backend, {.role = role, .mfa = testing_support::Mfa::None}));
  set_password(env, s);
  return s;
}

struct Enrolled {
  std::vector<std::uint8_t> secret;
  std::vector<std::string> backup_codes;
};

// Enrols through the route with the member's session and verifies with the current step's code.
inline Enrolled enrol_and_verify(AuthEnv& env, const Seeded& who) {
  const auto res =
      send(env, {.path = "/v1/auth/mfa/enroll", .body = "{}", .token = who.token});
  if (res.status != 200) throw std::runtime_error("enroll: " + res.body);
  const auto body = json_of(res);
  Enrolled e;
  e.secret = testing_support::secret_from_uri(body.at("provisioning_uri").as_string());
  for (const auto& c : body.at("backup_codes").as_array()) {
    e.backup_codes.emplace_back(c.as_string());
  }
  const std::string code = testing_support::totp_code_at_step(
      e.secret, testing_support::totp_step_of(env.clock->now()));
  const auto verified = send(env, {.path = "/v1/auth/mfa/verify",
                                   .body = "{\"code\":\"" + code + "\"}", .token = who.token});
  if (verified.status != 204) throw std::runtime_error("verify: " + verified.body);
  return e;
}

// The code of the step after the current one: later than any step a verify just used.
inline std::string next_step_code(const AuthEnv& env, const Enrolled& e, int ahead = 1) {
  return testing_support::totp_code_at_step(
      e.secret, testing_support::totp_step_of(env.clock->now()) + static_cast<unsigned>(ahead));
}

// A challenge stored as a login would store it, without spending a login.
inline std::string stored_challenge(AuthEnv& env, const Seeded& who) {
  auto issued = env.state->auth.token_issuer->issue_challenge();
  app::MfaChallenge pending{who.user, who.org};
  std::string key = issued.hash;
  auto stored = run_blocking(env.state->auth.mfa_challenges->store(std::move(key), pending, 300));
  if (!stored) throw std::runtime_error("store challenge");
  return std::string(issued.token.view());
}

inline boost::asio::awaitable<std::int64_t> count_rows_async(infra::pg::Pool& pool,
                                                             std::string sql) {
  const infra::pg::Statement statement{.sql = sql};
  auto row = co_await pool.query_one(statement);
  if (!row) throw std::runtime_error(sql + ": " + row.error().describe());
  co_return row->get<std::int64_t>(0).value_or(-1);
}

// The single number a query gives.
inline std::int64_t count_rows(AuthEnv& env, std::string sql) {
  return run_blocking(count_rows_async(env.backend.pool(), std::move(sql)));
}

}  // namespace kestro::api::auth_test
