/*
 * Builds one test server per suite from the full API router, with the budget, financial cap,
 * usage, request log and feedback repositories on the migrated database's pool, and gives tests
 * helpers to call it and check its answers. Every request goes through call(), which opens a fresh
 * HTTP/1 connection each time. expect_answer() checks the status and, for errors, the error object
 * field by field. The seeding helpers write usage records and their request logs with two
 * array-based INSERTs, and write API keys, providers and models one row at a time.
 */
#pragma once

// The whole router on a real socket over PostgreSQL and Redis, with the money, log and feedback
// stores wired, for the console's money and log routes. Each test seeds an organization of its
// own with an owner (every capability, verified MFA).

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/role.hpp"
#include "infra/repos/pg_budget_repo.hpp"
#include "infra/repos/pg_feedback_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"
#include "support/console_fixture.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::api::money_test {

using testing_support::ConsoleBackend;
using testing_support::run_blocking;
using testing_support::Seeded;
using testing_support::TestResponse;

// Sent as x-request-id on every call, and expect_answer requires each error body's request_id to
// echo it.
inline constexpr std::string_view kRequestId = "req-money";

struct MoneyEnv {
  // The money, log and feedback stores are replaced by PostgreSQL repositories on the backend's
  // own pool before the router is built, so the routes read the same database the seeding helpers
  // write to.
  MoneyEnv() : backend(testing_support::create_migrated_database()) {
    auto state = std::make_shared<AppState>(backend.state);
    infra::pg::Pool& pool = backend.pool();
    state->budgets = std::make_shared<infra::PgBudgetRepo>(pool);
    state->financial_caps = std::make_shared<infra::PgFinancialCapRepo>(pool);
    state->usage_records = std::make_shared<infra::PgUsageRecordRepo>(pool);
    state->request_logs = std::make_shared<infra::PgRequestLogRepo>(pool);
    state->feedback = std::make_shared<infra::PgFeedbackRepo>(pool);
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  // Declared before server because members are destroyed in reverse order, which gives the stop
  // order noted below.
  ConsoleBackend backend;
  std::unique_ptr<testing_support::TestServer> server;  // stops before the backend goes
};

// Opens a new HTTP/1 connection for each request, so calls share no connection state. The content
// type is added only when a body is given, so a GET carries just the request id and the bearer
// token.
inline TestResponse call(const MoneyEnv& env, std::string method, std::string target,
                         const std::string& token, std::optional<std::string> body = std::nullopt) {
  testing_support::TestRequest req{std::move(method), std::move(target),
                                   {{"x-request-id", std::string(kRequestId)},
                                    {"authorization", "Bearer " + token}},
                                   std::move(body)};
  if (req.body) req.headers.emplace_back("content-type", "application/json");
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

// What a row expects of an answer; empty texts are not checked.
struct Expect {
  // Expected HTTP status, and the only thing checked for answers below 400.
  unsigned status = 200;
  std::string code{};
  std::string message{};
  // Unlike the texts, a missing param is still checked: with nullopt the error must carry no param
  // field at all.
  std::optional<std::string> param{};
};

inline boost::json::value json_of(const TestResponse& res) { return boost::json::parse(res.body); }

inline void expect_answer(const TestResponse& res, const Expect& e) {
  // On a mismatch, ASSERT ends only this helper, and the calling test keeps running.
  ASSERT_EQ(res.status, e.status) << res.body;
  // A success status, or an Expect with no code, stops the check at the status, so the body need
  // not be JSON.
  if (e.status < 400 || e.code.empty()) return;
  const auto body = json_of(res);
  const auto& error = body.at("error").as_object();
  EXPECT_EQ(error.at("code").as_string(), e.code) << res.body;
  if (!e.message.empty()) {
    EXPECT_EQ(error.at("message").as_string(), e.message) << res.body;
  }
  if (e.param) {
    ASSERT_TRUE(error.contains("param")) << res.body;
    EXPECT_EQ(error.at("param").as_string(), *e.param);
  } else {
    EXPECT_FALSE(error.contains("param")) << res.body;
  }
  // Checked on every error answer, which is why call() always sends kRequestId.
  EXPECT_EQ(error.at("request_id").as_string(), kRequestId);
}

// A field-level 400 that names the offending query or body parameter in param.
inline Expect invalid(std::string param, std::string message) {
  return Expect{400, "INVALID_FIELD", std::move(message), std::move(param)};
}
// Has no param, so expect_answer also requires the answer to leave it out.
inline const Expect kNotFound{404, "RESOURCE_NOT_FOUND", "Recurso no encontrado."};
inline const Expect kInvalidJson{400, "INVALID_JSON",
                                 "Body JSON inválido o no coincide con el esquema."};

// One environment per test suite.
class MoneyRouteTest : public testing::Test {
 protected:
  // One MoneyEnv, and so one database, is shared by every test in the suite; tests stay apart only
  // because each one seeds its own organization through owner().
  static void SetUpTestSuite() { env_ = new MoneyEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Each call seeds a new organization with an owner, so two calls in one test give two unrelated
  // organizations.
  static Seeded owner() {
    return run_blocking(testing_support::seed_member(env_->backend, {.role = domain::Role::Owner}));
  }
  // Runs a raw SQL statement against the suite's database and blocks until it finishes.
  static void sql(const std::string& statement) {
    run_blocking(testing_support::execute(env_->backend, statement));
  }
  // Sends a GET with the member's bearer token; the target carries any query string.
  static TestResponse get(const Seeded& who, std::string target) {
    return call(*env_, "GET", std::move(target), who.token);
  }
  static inline MoneyEnv* env_ = nullptr;
};

// Joins the suite fixture with a parameter, so TEST_P tables can reach env_ and the helpers.
template <typename Param>
class MoneyRouteTableTest : public MoneyRouteTest, public testing::WithParamInterface<Param> {};

// Names each instantiated case by its name field; gtest requires these names to be unique and made
// of letters, digits and underscores.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// One usage record to seed; empty key texts are NULL columns.
struct UsageSeed {
  std::string api_key_id{};
  std::string provider_id{};
  std::string model_id{};
  std::int64_t tokens_input = 0;
  std::int64_t tokens_output = 0;
  std::int64_t cost_micros = 0;
  // Stored as cost_estimated, and sent as 1 or 0 because the column vectors carry it as an int8
  // array.
  bool estimated = false;
  // Microseconds since the Unix epoch in UTC, turned into a timestamptz in SQL.
  std::int64_t occurred_unix_us = 0;
};

// The columns of seeded usage records, one vector each.
struct UsageColumns {
  // Parallel arrays: position i in every vector is one record, which is how unnest zips them into
  // rows.
  std::vector<std::string> log_ids, usage_ids, keys, providers, models, costs;
  std::vector<std::int64_t> tokens_in, tokens_out, estimated, at_us;
};

// The parameters are taken by value so the arrays live in the coroutine frame across both awaits.
// Any failure is thrown with the database's description and ends the seeding.
inline boost::asio::awaitable<void> insert_usage(infra::pg::Pool& pool, domain::OrgId org,
                                                 UsageColumns c) {
  // One success log per record, with request_id set to 'corr-' followed by its id. These go in
  // first because each usage row carries a log id in its request_id.
  const infra::pg::Statement logs{
      .sql = "INSERT INTO kestro.request_logs (id, request_id, organization_id, status, "
             "http_status, started_at) SELECT id, 'corr-' || id, $2, 'success', 200, now() "
             "FROM unnest($1::text[]) AS id"};
  // unnest zips ten arrays by position. NULLIF turns empty key texts into NULL, the cost text is
  // cast to numeric, and est becomes a boolean. at_us is added to the epoch as microseconds, so
  // 1000000 gives one second past 1970-01-01 UTC.
  const infra::pg::Statement usage{
      .sql = "INSERT INTO kestro.usage_records (id, organization_id, api_key_id, request_id, "
             "model_id, provider_id, tokens_input, tokens_output, cost_usd, cost_estimated, "
             "occurred_at) "
             "SELECT u.id, $2, NULLIF(u.k, ''), u.log, NULLIF(u.m, ''), NULLIF(u.p, ''), u.ti, "
             "u.tout, u.cost::numeric, u.est <> 0, "
             "timestamptz 'epoch' + u.at_us * interval '1 microsecond' "
             "FROM unnest($1::text[], $3::text[], $4::text[], $5::text[], $6::text[], "
             "$7::int8[], $8::int8[], $9::text[], $10::int8[], $11::int8[]) "
             "AS u(id, log, k, p, m, ti, tout, cost, est, at_us)"};
  auto done = co_await pool.execute(logs, c.log_ids, org);
  if (!done) throw std::runtime_error(done.error().describe());
  // The arguments follow the $ numbers: $3 is the log ids, so each record points at the log row
  // inserted above at the same position.
  auto stored = co_await pool.execute(usage, c.usage_ids, org, c.log_ids, c.keys, c.providers,
                                      c.models, c.tokens_in, c.tokens_out, c.costs, c.estimated,
                                      c.at_us);
  if (!stored) throw std::runtime_error(stored.error().describe());
}

// Their request log rows and the records, in two statements however many there are.
inline void seed_usage(MoneyEnv& env, const domain::OrgId& org, const std::vector<UsageSeed>& rows) {
  UsageColumns c;
  for (const auto& r : rows) {
    // Fresh ids for every row, so seeding the same rows twice adds new records.
    c.log_ids.push_back(domain::RequestLogId::new_id().str());
    c.usage_ids.push_back(domain::UsageRecordId::new_id().str());
    c.keys.push_back(r.api_key_id);
    c.providers.push_back(r.provider_id);
    c.models.push_back(r.model_id);
    // The cost travels as the text of a UsdAmount built from micros, and the SQL casts that text
    // to numeric.
    c.costs.push_back(domain::UsdAmount::from_micros(static_cast<std::uint64_t>(r.cost_micros))
                          .to_string());
    c.tokens_in.push_back(r.tokens_input);
    c.tokens_out.push_back(r.tokens_output);
    c.estimated.push_back(r.estimated ? 1 : 0);
    c.at_us.push_back(r.occurred_unix_us);
  }
  // Blocks until both INSERTs have run or one of them has thrown.
  run_blocking(insert_usage(env.backend.pool(), org, std::move(c)));
}

// API keys, providers and models of the organization, as ids.
struct UsageRefs {
  std::vector<std::string> api_keys;
  std::vector<std::string> providers;
  std::vector<std::string> models;
};
// Creates `each` API keys, providers and models in the owner's organization, one of each per
// round, and returns their ids in creation order. Each model belongs to the provider created in
// the same round.
inline UsageRefs seed_refs(MoneyEnv& env, const Seeded& owner, int each) {
  UsageRefs refs;
  const std::string org = owner.org.str();
  for (int i = 0; i < each; ++i) {
    refs.api_keys.push_back(domain::ApiKeyId::new_id().str());
    refs.providers.push_back(domain::ProviderId::new_id().str());
    refs.models.push_back(domain::ModelId::new_id().str());
    // The suffix keeps each key prefix, provider name and model external name distinct between
    // calls and between tests.
    const std::string suffix = testing_support::unique_suffix();
    run_blocking(testing_support::execute(
        env.backend,
        "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
        "secret_hash) VALUES ('" + refs.api_keys.back() + "', '" + org + "', '" +
            owner.user.str() + "', 'key', 'ak_" + suffix + "', 'hash')"));
    run_blocking(testing_support::execute(
        env.backend, "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
                     "VALUES ('" + refs.providers.back() + "', '" + org + "', 'p-" + suffix +
                         "', 'openai_compatible', 'https://llm.example.test')"));
    run_blocking(testing_support::execute(
        env.backend, "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
                     "display_name) VALUES ('" + refs.models.back() + "', '" + org + "', '" +
                         refs.providers.back() + "', 'm-" + suffix + "', 'Model')"));
  }
  return refs;
}

}  // namespace kestro::api::money_test
