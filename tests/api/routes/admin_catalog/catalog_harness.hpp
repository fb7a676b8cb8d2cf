#pragma once

// The whole router on a real socket over PostgreSQL and Redis, for the API-key, provider,
// credential, model and model-preference routes. Each test seeds its own organizations; a second
// environment can put a failing audit port behind the routes.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "api/routes/admin_access/admin_access_harness.hpp"
#include "domain/role.hpp"
#include "support/console_fixture.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::api::catalog_test {

using admin_access_test::Expect;
using admin_access_test::expect_answer;
using admin_access_test::json_of;
using admin_access_test::kInvalidJson;
using admin_access_test::kNotFound;
using testing_support::ConsoleBackend;
using testing_support::run_blocking;
using testing_support::Seeded;
using testing_support::TestResponse;

struct CatalogEnv {
  explicit CatalogEnv(bool failing_audit = false)
      : backend(testing_support::create_migrated_database()) {
    state = std::make_shared<AppState>(backend.state);
    if (failing_audit) {
      audit = std::make_shared<testing_support::FakeAuditLogRepo>();
      audit->fail_all(app::RepositoryError::backend("audit store down"));
      state->auth.audit_sink = audit;
    }
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  ConsoleBackend backend;
  std::shared_ptr<testing_support::FakeAuditLogRepo> audit;
  std::shared_ptr<AppState> state;
  std::unique_ptr<testing_support::TestServer> server;  // stops before the backend goes
};

inline TestResponse send(const CatalogEnv& env, std::string method, std::string target,
                         const std::string& bearer, std::optional<std::string> body = std::nullopt) {
  testing_support::TestRequest req{std::move(method), std::move(target),
                                   {{"x-request-id", "req-admin-access"},
                                    {"authorization", "Bearer " + bearer}},
                                   std::move(body)};
  if (req.body) req.headers.emplace_back("content-type", "application/json");
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

// An admin of a fresh organization, and an admin of another.
struct Orgs {
  Seeded admin;
  Seeded other;
};

inline Orgs seed_orgs(ConsoleBackend& b) {
  Seeded admin = run_blocking(testing_support::seed_member(b, {.role = domain::Role::Admin}));
  Seeded other = run_blocking(testing_support::seed_member(b, {.role = domain::Role::Admin}));
  return {std::move(admin), std::move(other)};
}

// One environment per test suite.
template <typename Param>
class CatalogRouteTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { env_ = new CatalogEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static CatalogEnv* env_;
};
template <typename Param>
CatalogEnv* CatalogRouteTest<Param>::env_ = nullptr;

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// The organization's audit entries of the given action, newest first.
inline std::vector<app::AuditLogEntry> audit_of(ConsoleBackend& b, const domain::OrgId& org,
                                                std::string_view action) {
  auto records = admin_access_test::route_records(b, org);
  std::erase_if(records.audit, [&](const auto& e) { return e.action != action; });
  return records.audit;
}

}  // namespace kestro::api::catalog_test
