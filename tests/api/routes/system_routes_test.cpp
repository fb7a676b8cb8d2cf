// GET /ready and GET /v1/admin/health over fake probes, through a real socket: the body of each,
// the order by name, what counts against readiness, the probe task that ends abnormally, and that
// the checks run at the same time.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/routes/admin.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "support/fakes/fake_capability_resolver.hpp"
#include "support/fakes/fake_org_member_repo.hpp"
#include "support/fakes/fake_readiness_probe.hpp"
#include "support/fakes/fake_session_repo.hpp"
#include "support/fakes/fake_user_repo.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"

namespace kestro::api {
namespace system_routes_test {
namespace {

using app::ProbeOutcome;
using testing_support::FakeReadinessProbe;
using Probes = std::vector<std::shared_ptr<const app::ReadinessProbe>>;

// Pins now() to one instant so that session expiry and the admin health timestamp are the same on
// every run. Each expected "timestamp" field in kCases equals kNow, and kNow reaches the app only
// through this clock.
class FixedClock final : public app::Clock {
 public:
  explicit FixedClock(domain::Timestamp now) : now_(now) {}
  domain::Timestamp now() const override { return now_; }

 private:
  domain::Timestamp now_;
};

// 2026-05-06T11:03:05.5Z
const domain::Timestamp kNow =
    domain::Timestamp(std::chrono::seconds(1778065385)) + std::chrono::milliseconds(500);

// The flag defaults to false, so a probe counts against readiness unless a case sets it. The
// FlaggedFailure case is the only one that passes true.
std::shared_ptr<const app::ReadinessProbe> probe(std::string name, ProbeOutcome outcome,
                                                 bool flag = false) {
  return std::make_shared<FakeReadinessProbe>(std::move(name), std::move(outcome), flag);
}

// The four built probes in their registration order, all ok.
Probes all_ok() {
  // The latencies differ on purpose, so the sorted bodies show that each latency stays with its
  // own name. Registration order is postgres 3, redis 1, qdrant 7, secrets 0, and the output order
  // is postgres 3, qdrant 7, redis 1, secrets 0.
  return {probe("postgres", ProbeOutcome::ok(3)), probe("redis", ProbeOutcome::ok(1)),
          probe("qdrant", ProbeOutcome::ok(7)), probe("secrets", ProbeOutcome::ok(0))};
}

// GET /v1/admin/health sits behind the console session layer: a viewer's session passes it (no
// MFA enrolment asked of viewers, no capability required).
constexpr std::string_view kSessionToken = "kestro_at_system-routes-test";

// Builds an in-memory viewer whose stored session hash is this issuer's hash of kSessionToken, so
// the bearer header that Served sends finds the session. Both expiries are one hour after kNow,
// and with the fixed clock the session can never lapse during a test.
void sign_in_viewer(AppState& state) {
  using testing_support::run_blocking;
  auto issuer = std::make_shared<infra::OpaqueTokenIssuer>();
  auto users = std::make_shared<testing_support::FakeUserRepo>();
  auto members = std::make_shared<testing_support::FakeOrgMemberRepo>();
  auto sessions = std::make_shared<testing_support::FakeSessionRepo>();
  const domain::User viewer{.id = domain::UserId::new_id(),
                            .organization_id = domain::OrgId::new_id(),
                            .email = "viewer@example.test"};
  users->put(viewer);
  domain::OrgMember membership{viewer.organization_id, viewer.id, domain::Role::Viewer};
  // ASSERT_TRUE in a void helper returns from the helper only. A failed insert is recorded, but
  // the server is still built without the auth wiring below.
  ASSERT_TRUE(run_blocking(members->upsert(std::move(membership))).has_value());
  app::NewUserSession session{.user_id = viewer.id,
                              .access_token_hash = issuer->hash(kSessionToken),
                              .refresh_token_hash = "unused",
                              .expires_at = kNow + std::chrono::hours(1),
                              .refresh_expires_at = kNow + std::chrono::hours(1)};
  ASSERT_TRUE(run_blocking(sessions->insert(std::move(session))).has_value());
  // The issuer that hashed the stored token is the same one handed to the app, so incoming tokens
  // hash to the same value.
  state.auth.token_issuer = issuer;
  state.auth.user_repo = users;
  state.auth.member_repo = members;
  state.auth.session_repo = sessions;
  state.console_policy.capability_checker =
      resolver_capability_checker(std::make_shared<testing_support::FakeCapabilityResolver>());
}

// Each instance builds a fresh AppState, session store and server, so probes and sessions from one
// case never reach another.
struct Served {
  std::unique_ptr<testing_support::TestServer> server;

  explicit Served(Probes probes) {
    auto state = std::make_shared<AppState>();
    // The vector keeps registration order; every response is sorted by name, so the order given
    // here must not show through.
    state->readiness_probes = std::make_shared<const Probes>(std::move(probes));
    state->auth.clock = std::make_shared<const FixedClock>(kNow);
    sign_in_viewer(*state);
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  // Opens a new HTTP/1 connection for each request and always attaches the viewer's bearer token,
  // whichever path is asked for.
  testing_support::TestResponse get(const std::string& target) {
    return testing_support::connect_client(testing_support::Protocol::Http1, server->port())
        ->send({"GET", target, {{"authorization", "Bearer " + std::string(kSessionToken)}}, {}});
  }
};

// ready_status is the status expected from /ready only. /v1/admin/health is expected to answer 200
// in every case.
struct Case {
  std::string name;
  Probes probes;
  unsigned ready_status;
  std::string ready_body;
  std::string health_body;
};

// In /ready every check carries "message", as null when it has none, while the health body leaves
// the key out unless there is a message. The 500 ms in kNow shows up as ".5Z". In the throwing
// case the failed task becomes a check named "unknown", which sorts after "redis" and "secrets"
// because 'u' is the larger byte. It counts as a failure for /ready (503) but is missing from the
// health list, which stays "healthy".
const std::vector<Case> kCases = {
    {"AllOkSortedByName", all_ok(), 200,
     R"({"status":"ready","checks":[{"name":"postgres","status":"ok","message":null,"latency_ms":3},{"name":"qdrant","status":"ok","message":null,"latency_ms":7},{"name":"redis","status":"ok","message":null,"latency_ms":1},{"name":"secrets","status":"ok","message":null,"latency_ms":0}]})",
     R"({"status":"healthy","checks":[{"name":"postgres","status":"ok","latency_ms":3},{"name":"qdrant","status":"ok","latency_ms":7},{"name":"redis","status":"ok","latency_ms":1},{"name":"secrets","status":"ok","latency_ms":0}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
    {"FailedProbeMakesNotReadyAndDegraded",
     {probe("postgres", ProbeOutcome::ok(2)),
      probe("redis", ProbeOutcome::fail(1500, "timeout 1500 ms consultando redis"))},
     503,
     R"({"status":"not_ready","checks":[{"name":"postgres","status":"ok","message":null,"latency_ms":2},{"name":"redis","status":"fail","message":"timeout 1500 ms consultando redis","latency_ms":1500}]})",
     R"({"status":"degraded","checks":[{"name":"postgres","status":"ok","latency_ms":2},{"name":"redis","status":"fail","message":"timeout 1500 ms consultando redis","latency_ms":1500}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
    {"WarnIsReadyAndHealthyWithItsMessage",
     {probe("secrets", ProbeOutcome::warn(0, "KEK ausente"))},
     200,
     R"({"status":"ready","checks":[{"name":"secrets","status":"warn","message":"KEK ausente","latency_ms":0}]})",
     R"({"status":"healthy","checks":[{"name":"secrets","status":"warn","message":"KEK ausente","latency_ms":0}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
    // An optional probe's failure leaves the instance ready, but the console still sees it.
    {"FlaggedFailureIsReadyButDegraded",
     {probe("qdrant", ProbeOutcome::fail(4, "qdrant error: down"), true)},
     200,
     R"({"status":"ready","checks":[{"name":"qdrant","status":"fail","message":"qdrant error: down","latency_ms":4}]})",
     R"({"status":"degraded","checks":[{"name":"qdrant","status":"fail","message":"qdrant error: down","latency_ms":4}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
    // A check that throws: "unknown" and not ready for /ready, left out of the console's answer.
    {"ProbeTaskFailureIsUnknown",
     {probe("redis", ProbeOutcome::ok(1)), FakeReadinessProbe::throwing("postgres"),
      probe("secrets", ProbeOutcome::ok(0))},
     503,
     R"({"status":"not_ready","checks":[{"name":"redis","status":"ok","message":null,"latency_ms":1},{"name":"secrets","status":"ok","message":null,"latency_ms":0},{"name":"unknown","status":"fail","message":"Probe check falló inesperadamente.","latency_ms":0}]})",
     R"({"status":"healthy","checks":[{"name":"redis","status":"ok","latency_ms":1},{"name":"secrets","status":"ok","latency_ms":0}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
    // Byte order: a prefix sorts before its extensions, capitals before lower case.
    {"NamesSortByBytes",
     {probe("redis2", ProbeOutcome::ok(0)), probe("redis", ProbeOutcome::ok(0)),
      probe("Redis", ProbeOutcome::ok(0))},
     200,
     R"({"status":"ready","checks":[{"name":"Redis","status":"ok","message":null,"latency_ms":0},{"name":"redis","status":"ok","message":null,"latency_ms":0},{"name":"redis2","status":"ok","message":null,"latency_ms":0}]})",
     R"({"status":"healthy","checks":[{"name":"Redis","status":"ok","latency_ms":0},{"name":"redis","status":"ok","latency_ms":0},{"name":"redis2","status":"ok","latency_ms":0}],"timestamp":"2026-05-06T11:03:05.5Z"})"},
};

// The cases are parameterised, and the instantiation below names each test after Case::name.
class SystemRoutes : public testing::TestWithParam<Case> {};

TEST_P(SystemRoutes, ReadyAndAdminHealthReportEveryProbe) {
  const Case& c = GetParam();
  // Copies the shared_ptrs, so the server uses the same probe objects that the case holds.
  Served served(c.probes);

  const auto ready = served.get("/ready");
  EXPECT_EQ(ready.status, c.ready_status);
  EXPECT_EQ(ready.header("content-type"), "application/json");
  EXPECT_EQ(ready.body, c.ready_body);

  const auto health = served.get("/v1/admin/health");
  EXPECT_EQ(health.status, 200u);  // degraded or not
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, c.health_body);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and each name must
// be unique, so a new case name has to follow both rules.
INSTANTIATE_TEST_SUITE_P(All, SystemRoutes, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The first probe answers only once the second has started: run one after the other, the request
// would never be answered.
TEST(SystemRoutesConcurrency, ChecksRunAtTheSameTime) {
  // Each target gets its own gate and probes, so a gate left open by the first round cannot let
  // the second round pass.
  for (const std::string target : {"/ready", "/v1/admin/health"}) {
    SCOPED_TRACE(target);
    auto second_started = std::make_shared<testing_support::Gate>();
    auto first = std::make_shared<FakeReadinessProbe>("postgres", ProbeOutcome::ok(0));
    // The postgres check blocks at the gate until the redis check opens it from inside its own
    // check, so only concurrent checks can finish.
    first->wait_at(second_started);
    auto second = std::make_shared<FakeReadinessProbe>("redis", ProbeOutcome::ok(0));
    second->open_when_checked(second_started);
    Served served({first, second});

    const auto res = served.get(target);
    EXPECT_EQ(res.status, 200u);
    // postgres can only report ok once its wait ended, which proves the redis check started while
    // it was still running.
    EXPECT_NE(res.body.find(R"({"name":"postgres","status":"ok")"), std::string::npos) << res.body;
    // Releases anything still waiting at the gate before served is destroyed at the end of the
    // iteration.
    second_started->release_all();
  }
}

// Without the console session layer in front, no user is attached: a wiring fault, answered 500
// before any probe runs.
TEST(AdminHealth, WithoutAnAuthenticatedUserRunsNoProbe) {
  auto counted = std::make_shared<FakeReadinessProbe>("postgres", ProbeOutcome::ok(0));
  // sign_in_viewer is not called here, so the state has no session or user repositories.
  auto state = std::make_shared<AppState>();
  state->readiness_probes = std::make_shared<const Probes>(Probes{counted});
  state->auth.clock = std::make_shared<const FixedClock>(kNow);

  // Calls the handler directly with a bare request, skipping the router and the session layer, so
  // no user is attached.
  const HttpResponse res =
      testing_support::run_blocking(get_admin_health(state, HttpRequest("GET", "/v1/admin/health")));
  EXPECT_EQ(res.status, 500);
  // A count of zero shows that the missing-user check comes before any probe runs, not after the
  // probes.
  EXPECT_EQ(counted->checks(), 0);
}

}  // namespace
}  // namespace system_routes_test
}  // namespace kestro::api
