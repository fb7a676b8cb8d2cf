/*
 * Seeds a tenant's rows directly (organization, user, API key, provider and model) and bare
 * request logs. It builds budget, log, usage and booking values that point at a Tenant's ids, and
 * reads counts and NUMERIC text straight from the database to check what the repositories wrote.
 * Call seed_tenant before any builder, because every builder copies its ids from the Tenant.
 * usage_of needs a log id, and booking_of supplies a fresh one. closed_pool serves tests that must
 * prove a call sent no statement at all.
 */
#pragma once

// Shared by the tests of the money repositories: an organization with the rows budgets, logs and
// usage records refer to, records filled with valid values, and the rows' raw state read around
// the repositories.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <gtest/gtest.h>

#include "application/ports/budget_repo.hpp"
#include "application/ports/financial_accounting_repo.hpp"
#include "application/ports/request_log_repo.hpp"
#include "application/ports/usage_record_repo.hpp"
#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/identity_repos_fixture.hpp"

namespace kestro::infra::money_testing {

namespace asio = boost::asio;
using identity_testing::at_unix;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::unique_suffix;

// An organization, one of its users, and a key, provider and model of it.
struct Tenant {
  domain::OrgId org;
  domain::UserId user;
  // The key belongs to `user`; seed_tenant inserts it with that user as owner_user_id.
  domain::ApiKeyId key;
  domain::ProviderId provider;
  domain::ModelId model;
};

// Binds each string as a text parameter, in the vector's order, to $1, $2 and so on. A failed
// insert records a test failure but does not stop the coroutine, so the caller still gets its ids
// and the later checks report what went wrong.
inline asio::awaitable<void> run_seed(pg::Pool& pool, pg::Statement statement,
                                      const std::vector<std::string>& values) {
  pg::Params params;
  for (const auto& v : values) params.add_text(v);
  auto done = co_await pool.run(statement, std::move(params));
  EXPECT_TRUE(done.has_value()) << done.error().describe();
}

// unique_suffix gives each seeded model its own external name. The display name is always 'Model'.
inline asio::awaitable<domain::ModelId> seed_model(pg::Pool& pool, const domain::OrgId& org,
                                                   const domain::ProviderId& provider) {
  constexpr pg::Statement kModel{
      .sql = "INSERT INTO kestro.models (id, organization_id, provider_id, external_name, "
             "display_name) VALUES ($1, $2, $3, $4, 'Model')"};
  auto model = domain::ModelId::new_id();
  const std::vector<std::string> values = {model.str(), org.str(), provider.str(),
                                           "m-" + unique_suffix()};
  co_await run_seed(pool, kModel, values);
  co_return model;
}

// Runs the inserts in the order the rows name each other. The user takes the org id, the key takes
// the org and user ids, and the model takes the provider id, so each id must exist before the
// insert that uses it.
inline asio::awaitable<Tenant> seed_tenant(pg::Pool& pool) {
  constexpr pg::Statement kKey{
      .sql = "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
             "secret_hash) VALUES ($1, $2, $3, 'key', $4, 'hash')"};
  constexpr pg::Statement kProvider{
      .sql = "INSERT INTO kestro.providers (id, organization_id, name, kind, base_url) "
             "VALUES ($1, $2, $3, 'openai_compatible', 'https://llm.example.test')"};
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  auto key = domain::ApiKeyId::new_id();
  // The "ak_" prefix with a fresh suffix gives every seeded key its own prefix text.
  const std::vector<std::string> key_values = {key.str(), org.str(), user.str(),
                                               "ak_" + unique_suffix()};
  co_await run_seed(pool, kKey, key_values);
  auto provider = domain::ProviderId::new_id();
  const std::vector<std::string> provider_values = {provider.str(), org.str(),
                                                    "p-" + unique_suffix()};
  co_await run_seed(pool, kProvider, provider_values);
  auto model = co_await seed_model(pool, org, provider);
  co_return Tenant{org, user, key, provider, model};
}

// Bare log rows of `org` under the given ids, in one statement.
inline asio::awaitable<void> seed_request_logs(pg::Pool& pool, const domain::OrgId& org,
                                               const std::vector<std::string>& ids) {
  // Inserts one row per element of the $1 text array through unnest, so any number of logs costs
  // one round trip. An empty vector inserts nothing. Each request_id is 'corr-' followed by the
  // row's id.
  constexpr pg::Statement kLogs{
      .sql = "INSERT INTO kestro.request_logs (id, request_id, organization_id, status, "
             "http_status, started_at) "
             "SELECT id, 'corr-' || id, $2, 'success', 200, now() FROM unnest($1::text[]) AS id"};
  auto done = co_await pool.execute(kLogs, ids, org);
  EXPECT_TRUE(done.has_value()) << done.error().describe();
}

// Seeds one bare log under a fresh id and returns that id for a usage record to point at.
inline asio::awaitable<domain::RequestLogId> seed_request_log(pg::Pool& pool,
                                                              const domain::OrgId& org) {
  auto id = domain::RequestLogId::new_id();
  const std::vector<std::string> ids = {id.str()};
  co_await seed_request_logs(pool, org, ids);
  co_return id;
}

// An organization-wide monthly budget that fits every column.
inline app::NewBudget budget_of(const Tenant& t, std::string name = "Equipo") {
  // 100'000'000 micros is 100 USD, inside the range is_storable_limit accepts. The thresholds 50,
  // 80 and 100 all lie within 1..100, and the default name is far below the 200-character limit.
  return app::NewBudget{.organization_id = t.org,
                        .name = std::move(name),
                        .usd_limit = domain::UsdAmount::from_micros(100'000'000),
                        .period = domain::BudgetPeriod::Month,
                        .enforcement = domain::BudgetEnforcement::Block,
                        .alert_thresholds = {50, 80, 100},
                        .alert_channels = {"email"},
                        .created_by = t.user};
}

inline app::NewRequestLog log_of(const Tenant& t) {
  // The request_id is fresh on every call. The timestamps are whole seconds from at_unix, one
  // second apart, so they read back equal despite the server's microsecond precision.
  return app::NewRequestLog{.request_id = "corr-" + unique_suffix(),
                            .organization_id = t.org,
                            .api_key_id = t.key,
                            .status = domain::RequestLogStatus::Success,
                            .http_status = 200,
                            .requested_mode = domain::RoutingMode::Cloud,
                            .selected_provider_id = t.provider,
                            .selected_model_id = t.model,
                            .model = "gpt-test",
                            .route_decision_json = R"({"reason":"ranking"})",
                            .tokens_input = 12,
                            .tokens_output = 34,
                            .latency_ms = 56,
                            .started_at = at_unix(1'760'000'000),
                            .finished_at = at_unix(1'760'000'001)};
}

inline app::NewUsageRecord usage_of(const Tenant& t, const domain::RequestLogId& log,
                                    domain::UsdAmount cost) {
  // The usage time is two seconds after the log's start, in whole seconds like the log's times.
  return app::NewUsageRecord{.organization_id = t.org,
                             .api_key_id = t.key,
                             .request_id = log,
                             .model_id = t.model,
                             .provider_id = t.provider,
                             .tokens_input = 12,
                             .tokens_output = 34,
                             .cost_usd = cost,
                             .cost_estimated = false,
                             .occurred_at = at_unix(1'760'000'002)};
}

// One request's booking: its log, its usage at `cost_micros`, and the charge if any.
inline app::RequestBooking booking_of(const Tenant& t, std::optional<app::ChargeTargets> charge,
                                      std::uint64_t cost_micros) {
  // The one fresh id becomes both the booking's request_log_id and the usage's request_id, which
  // ties the usage to this booking's log. log_of takes no id, so this is the only link between
  // them.
  const auto id = domain::RequestLogId::new_id();
  return app::RequestBooking{.request_log_id = id,
                             .log = log_of(t),
                             .usage = usage_of(t, id, domain::UsdAmount::from_micros(cost_micros)),
                             .charge = std::move(charge)};
}

// A count of rows, by a statement whose one column is "n".
template <typename... Ts>
asio::awaitable<std::int64_t> count_rows(pg::Pool& pool, pg::Statement statement,
                                         const Ts&... values) {
  // A failed query adds a failure and gives -1, and a missing or null "n" also gives -1. No real
  // count is negative, so an equality check on the count fails visibly.
  auto row = co_await pool.query_one(statement, values...);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return -1;
  }
  co_return row->template get<std::int64_t>("n").value_or(-1);
}

// The amount of a NUMERIC column, by a statement whose one column is "amount" cast to text.
template <typename... Ts>
asio::awaitable<std::optional<std::string>> amount_text(pg::Pool& pool, pg::Statement statement,
                                                        const Ts&... values) {
  // Gives nullopt in three cases: a failed query, which also adds a test failure; no matching row;
  // or a null "amount". Reading the amount as text keeps the NUMERIC digits exactly as the server
  // prints them.
  auto row = co_await pool.query_optional(statement, values...);
  if (!row) {
    ADD_FAILURE() << row.error().describe();
    co_return std::nullopt;
  }
  if (!*row) co_return std::nullopt;
  // The row's type depends on the template arguments, so the member template call needs the
  // `template` keyword.
  auto text = (*row)->template get<std::string>("amount");
  if (!text) co_return std::nullopt;
  co_return *text;
}

// A pool that was closed: any statement sent through it fails with "pool closed", so a call that
// answers otherwise sent none.
inline asio::awaitable<pg::Pool> closed_pool() {
  // Opens a pool on the shared database and closes it before handing it out, so nothing in it can
  // reach the server.
  auto pool = co_await identity_testing::make_pool();
  pool.close();
  co_return pool;
}

}  // namespace kestro::infra::money_testing

#include "infra/repos/literal_row.hpp"
#include "support/co_assert.hpp"

namespace kestro::infra::money_testing {

using identity_testing::expect_decoding;

}  // namespace kestro::infra::money_testing
