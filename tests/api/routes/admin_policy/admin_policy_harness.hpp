#pragma once

// The whole router on a real socket over PostgreSQL and Redis with the policy, rule, onboarding
// and instance-settings stores and, when given, a translation catalog; the members of
// admin_access_harness.hpp act on it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/routes/admin_access/admin_access_harness.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/audit_log_repo.hpp"
#include "application/ports/i18n_catalog.hpp"
#include "infra/repos/pg_onboarding_repo.hpp"
#include "infra/repos/pg_security_policy_repo.hpp"
#include "infra/repos/pg_security_rule_repo.hpp"
#include "infra/repos/pg_system_config_repo.hpp"

namespace kestro::api::admin_policy_test {

using admin_access_test::case_name;
using admin_access_test::Expect;
using admin_access_test::expect_answer;
using admin_access_test::json_of;
using admin_access_test::kCapabilityMissing;
using admin_access_test::kInvalidJson;
using admin_access_test::kNotFound;
using admin_access_test::Who;
using admin_access_test::World;
using testing_support::ConsoleBackend;
using testing_support::run_blocking;
using testing_support::TestResponse;

// An audit store that refuses every entry.
class FailingAuditLog final : public app::AuditLogRepo {
 public:
  app::Awaitable<AppendResult> append(app::NewAuditLogEntry) override {
    co_return std::unexpected(app::RepositoryError::backend("audit store down"));
  }
  app::Awaitable<ListResult> list(domain::OrgId, app::AuditLogQuery) override {
    co_return std::unexpected(app::RepositoryError::backend("audit store down"));
  }
};

struct PolicyEnvOptions {
  std::shared_ptr<app::AuditLogRepo> audit{};  // null: the PostgreSQL store
  std::shared_ptr<app::I18nCatalog> i18n{};
};

struct PolicyEnv {
  explicit PolicyEnv(PolicyEnvOptions options = {})
      : backend(testing_support::create_migrated_database()) {
    auto state = std::make_shared<AppState>(backend.state);
    state->security_policies = std::make_shared<infra::PgSecurityPolicyRepo>(backend.pool());
    state->security_rules = std::make_shared<infra::PgSecurityRuleRepo>(backend.pool());
    state->onboarding = std::make_shared<infra::PgOnboardingRepo>(backend.pool());
    state->system_config = std::make_shared<infra::PgSystemConfigRepo>(backend.pool());
    if (options.audit) state->auth.audit_sink = options.audit;
    state->i18n = std::move(options.i18n);
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  World seed() { return run_blocking(admin_access_test::seed_world(backend)); }
  void sql(std::string statement) {
    run_blocking(testing_support::execute(backend, std::move(statement)));
  }

  ConsoleBackend backend;
  std::unique_ptr<testing_support::TestServer> server;  // stops before the backend goes
};

// A request as the member with `token`; the body goes as JSON unless a content type is given.
inline TestResponse call(const PolicyEnv& env, std::string method, std::string target,
                         const std::string& token, std::optional<std::string> body = std::nullopt,
                         std::optional<std::string> content_type = std::nullopt) {
  testing_support::TestRequest req{
      std::move(method),
      std::move(target),
      {{"x-request-id", "req-admin-access"}, {"authorization", "Bearer " + token}},
      std::move(body)};
  if (req.body) req.headers.emplace_back("content-type", content_type.value_or("application/json"));
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

// The organization's audit entries written by the routes, newest first.
inline std::vector<app::AuditLogEntry> audit_of(PolicyEnv& env, const World& w) {
  return admin_access_test::route_records(env.backend, w.org).audit;
}

// One environment per suite.
template <typename Param>
class PolicyRouteTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { env_ = new PolicyEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static PolicyEnv* env_;
};
template <typename Param>
PolicyEnv* PolicyRouteTest<Param>::env_ = nullptr;

}  // namespace kestro::api::admin_policy_test
