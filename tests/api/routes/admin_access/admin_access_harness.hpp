#pragma once

// The whole router (api_router) on a real socket over PostgreSQL and Redis, and one organization
// per test row with a member of each role, each with a session and, for owner and admin, a
// verified MFA enrolment; beside them the users a route must not reach: another organization's,
// one without membership, a deleted one, an invited one and a disabled one.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/app_state.hpp"
#include "api/middleware/cors.hpp"
#include "api/routes/api_router.hpp"
#include "domain/role.hpp"
#include "support/console_fixture.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::api::admin_access_test {

using domain::Role;
using testing_support::ConsoleBackend;
using testing_support::MemberSpec;
using testing_support::Seeded;
using testing_support::TestResponse;

struct AdminAccessEnv {
  AdminAccessEnv()
      : backend(testing_support::create_migrated_database()) {
    auto state = std::make_shared<AppState>(backend.state);
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  ConsoleBackend backend;
  std::unique_ptr<testing_support::TestServer> server;  // stops before the backend goes
};

// Who a row acts as or on.
enum class Who {
  Owner,
  Admin,
  Operator,
  Developer,
  Viewer,
  OtherOrg,      // an admin of another organization
  NoMembership,  // a live user of this organization without a role
  Deleted,
  Invited,       // a viewer not yet activated
  Disabled,      // a viewer
  Malformed,     // not a user id at all
  Unknown,       // a well-formed id of nobody
};

struct World {
  domain::OrgId org;
  Seeded owner, admin, operator_, developer, viewer, other_org, no_membership, deleted, invited,
      disabled;

  const Seeded& member(Who who) const;
  // The id text a path carries for `who`.
  std::string id_of(Who who) const;
};

inline boost::asio::awaitable<World> seed_world(ConsoleBackend& b) {
  using testing_support::seed_member;
  using testing_support::seed_member_in;
  using domain::UserStatus;
  Seeded owner = co_await seed_member(b, {.role = Role::Owner});
  const domain::OrgId org = owner.org;
  Seeded admin = co_await seed_member_in(b, org, {.role = Role::Admin});
  Seeded operator_ = co_await seed_member_in(b, org, {.role = Role::Operator});
  Seeded developer = co_await seed_member_in(b, org, {.role = Role::Developer});
  Seeded viewer = co_await seed_member_in(b, org, {.role = Role::Viewer});
  Seeded other_org = co_await seed_member(b, {.role = Role::Admin});
  Seeded no_membership = co_await seed_member_in(b, org, {.member = false});
  Seeded deleted = co_await seed_member_in(b, org, {.deleted = true});
  Seeded invited = co_await seed_member_in(b, org, {.status = UserStatus::Invited});
  Seeded disabled = co_await seed_member_in(b, org, {.status = UserStatus::Disabled});
  co_return World{org,       owner,     admin,         operator_, developer, viewer,
                  other_org, no_membership, deleted, invited,   disabled};
}

inline const Seeded& World::member(Who who) const {
  switch (who) {
    case Who::Owner: return owner;
    case Who::Admin: return admin;
    case Who::Operator: return operator_;
    case Who::Developer: return developer;
    case Who::Viewer: return viewer;
    case Who::OtherOrg: return other_org;
    case Who::NoMembership: return no_membership;
    case Who::Deleted: return deleted;
    case Who::Invited: return invited;
    case Who::Disabled: return disabled;
    case Who::Malformed:
    case Who::Unknown: break;
  }
  throw std::logic_error("no member for this row");
}

inline std::string World::id_of(Who who) const {
  if (who == Who::Malformed) return org.str();  // an organization id, not a user id
  if (who == Who::Unknown) return domain::UserId::new_id().str();
  return member(who).user.str();
}

inline TestResponse call(const AdminAccessEnv& env, std::string method, std::string target,
                         const std::string& token, std::optional<std::string> body = std::nullopt,
                         std::string request_id = "req-admin-access") {
  testing_support::TestRequest req{std::move(method), std::move(target),
                                   {{"x-request-id", std::move(request_id)},
                                    {"authorization", "Bearer " + token}},
                                   std::move(body)};
  if (req.body) req.headers.emplace_back("content-type", "application/json");
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

// What a row expects of the answer; empty texts are not checked.
struct Expect {
  unsigned status = 200;
  std::string code{};
  std::string message{};
  std::optional<std::string> param{};
};

inline boost::json::value json_of(const TestResponse& res) { return boost::json::parse(res.body); }

inline void expect_answer(const TestResponse& res, const Expect& e) {
  ASSERT_EQ(res.status, e.status) << res.body;
  EXPECT_EQ(res.header("x-request-id"), "req-admin-access");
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
  EXPECT_EQ(error.at("request_id").as_string(), "req-admin-access");
}

// The answers every route shares.
inline const Expect kNotFound{404, "RESOURCE_NOT_FOUND", "Recurso no encontrado."};
inline const Expect kCapabilityMissing{403, "SCOPE_DENIED"};
inline const Expect kRoleDenied{403, "ROLE_DENIED", "Rol insuficiente para esta operación."};
inline const Expect kInvalidJson{400, "INVALID_JSON",
                                 "Body JSON inválido o no coincide con el esquema."};

// What the routes recorded: the session layer's own records of refused requests left out.
inline testing_support::Records route_records(ConsoleBackend& b, const domain::OrgId& org) {
  auto all = testing_support::run_blocking(testing_support::records_of(b, org));
  std::erase_if(all.audit, [](const auto& e) { return e.action == "auth.access_denied"; });
  std::erase_if(all.events, [](const auto& e) { return e.event_kind == "auth.policy_denied"; });
  return all;
}

// One environment per test suite: SetUpTestSuite builds it, TearDownTestSuite drops it.
template <typename Param>
class AdminRouteTest : public testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { env_ = new AdminAccessEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static World seed() { return testing_support::run_blocking(seed_world(env_->backend)); }
  static AdminAccessEnv* env_;
};
template <typename Param>
AdminAccessEnv* AdminRouteTest<Param>::env_ = nullptr;

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace kestro::api::admin_access_test
