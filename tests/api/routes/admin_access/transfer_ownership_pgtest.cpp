// POST /v1/admin/users/{user_id}/transfer-ownership through the whole router over PostgreSQL
// and Redis: the check order, the role swap in one transaction, its audit entry and security
// event, the cached capability sets of both users, and two transfers racing.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <string>
#include <vector>

#include "api/routes/admin_access/admin_access_harness.hpp"
#include "application/ports/org_member_repo.hpp"
#include "infra/cache/capability_resolver.hpp"

namespace kestro::api::admin_access_test {
namespace transfer_ownership_pgtest {
namespace {

using testing_support::must;
using testing_support::records_of;
using testing_support::run_blocking;

// Reads the role straight from the repository, going round the routes. It throws when the
// membership is absent, so a test that expects a role fails loudly instead of comparing against an
// empty optional.
domain::Role role_in_db(ConsoleBackend& b, const domain::OrgId& org, const domain::UserId& id) {
  auto role = must(run_blocking(b.state.auth.member_repo->role_of(org, id)), "role_of");
  if (!role) throw std::runtime_error("no membership");
  return *role;
}

// The capability cache holds one key per user and role. EXISTS answers 1 for a single present key.
// A reply without an integer counts as absent, and a failed command throws.
bool cached(ConsoleBackend& b, const domain::UserId& id, Role role) {
  auto reply = run_blocking(b.redis->command("EXISTS", infra::capability_cache_key(id, role)));
  if (!reply) throw std::runtime_error("redis");
  return reply->as_integer().value_or(0) == 1;
}

// One row of the table-driven transfer test. actor sends the request and target is the member
// named in the path.
struct TransferCase {
  std::string name;
  Who actor;
  Who target;
  // Left empty by the success cases, which the test body recognises by status 200.
  Expect expect{};
  Role target_role = Role::Admin;  // the new owner's role before, the old owner's after
  bool twice = false;              // send the same request again after it succeeded
};

// The error rows keep the default target_role. It is never read for them, because the cache and
// role swap checks run only after a 200.
const std::vector<TransferCase> kCases = {
    {"OwnerToAdmin", Who::Owner, Who::Admin, {}, Role::Admin},
    {"OwnerToOperator", Who::Owner, Who::Operator, {}, Role::Operator},
    {"OwnerToViewer", Who::Owner, Who::Viewer, {}, Role::Viewer},
    // The former owner is an admin now, and admins lack transfer_ownership.
    {"RepeatedByTheFormerOwner", Who::Owner, Who::Admin, {}, Role::Admin, true},
    {"OwnerToItself", Who::Owner, Who::Owner,
     {409, "RESOURCE_CONFLICT",
      "El admin no puede modificar ni eliminar su propia cuenta desde este endpoint."}},
    {"AdminCannotTransfer", Who::Admin, Who::Operator, kCapabilityMissing},
    {"AdminNamingItselfCannotEither", Who::Admin, Who::Admin, kCapabilityMissing},
    {"InvitedTarget", Who::Owner, Who::Invited,
     {409, "RESOURCE_CONFLICT", "Sólo se puede transferir ownership a un usuario activo."}},
    {"DisabledTarget", Who::Owner, Who::Disabled,
     {409, "RESOURCE_CONFLICT", "Sólo se puede transferir ownership a un usuario activo."}},
    {"OtherOrganization", Who::Owner, Who::OtherOrg, kNotFound},
    {"NoMembership", Who::Owner, Who::NoMembership, kNotFound},
    {"DeletedUser", Who::Owner, Who::Deleted, kNotFound},
    {"UnknownId", Who::Owner, Who::Unknown, kNotFound},
    {"MalformedId", Who::Owner, Who::Malformed, kNotFound},
};

class TransferOwnership : public AdminRouteTest<TransferCase> {};

TEST_P(TransferOwnership, SwapsRolesAndRecordsIt) {
  const TransferCase& c = GetParam();
  // Each case seeds its own world, so roles changed by one transfer never leak into another case.
  const World w = seed();
  auto& b = env_->backend;
  const std::string id = w.id_of(c.target);
  const std::string path = "/v1/admin/users/" + id + "/transfer-ownership";
  // Both users' sets cached before, under their roles at the time.
  ASSERT_EQ(call(*env_, "GET", "/v1/admin/users/" + w.owner.user.str() + "/capabilities",
                 w.owner.token).status, 200U);
  // Only a successful transfer needs the target's set cached as well, because only then does the
  // test check that both sets are gone.
  if (c.expect.status == 200) {
    ASSERT_EQ(call(*env_, "GET", "/v1/admin/users/" + id + "/capabilities", w.owner.token).status,
              200U);
    // These preconditions make the later EXPECT_FALSE checks prove invalidation. Without them, a
    // key that was never written would pass the same checks.
    ASSERT_TRUE(cached(b, w.owner.user, Role::Owner));
    ASSERT_TRUE(cached(b, w.member(c.target).user, c.target_role));
  }

  // An empty JSON object is sent as the body. The transfer takes nothing beyond the target in the
  // path.
  const auto res = call(*env_, "POST", path, w.member(c.actor).token, std::string("{}"));
  expect_answer(res, c.expect);
  const auto records = route_records(b, w.org);
  // Any rejected transfer must write neither an audit entry nor a security event, and it must
  // leave the original owner as owner.
  if (c.expect.status != 200) {
    EXPECT_TRUE(records.audit.empty());
    EXPECT_TRUE(records.events.empty());
    EXPECT_EQ(role_in_db(b, w.org, w.owner.user), Role::Owner);
    return;
  }
  const auto body = json_of(res).as_object();
  EXPECT_EQ(body.at("previous_owner_id").as_string(), w.owner.user.str());
  EXPECT_EQ(body.at("new_owner_id").as_string(), id);
  // A fixed instant, the same one the audit JSON test builds from 2'000'000'000 seconds. The
  // answer therefore carries the backend's clock value and not wall time.
  EXPECT_EQ(body.at("transferred_at").as_string(), "2033-05-18T03:33:20Z");

  const domain::UserId& target = w.member(c.target).user;
  EXPECT_EQ(role_in_db(b, w.org, target), Role::Owner);
  // This is the swap: the old owner takes exactly the role the target held before, for example
  // operator in OwnerToOperator.
  EXPECT_EQ(role_in_db(b, w.org, w.owner.user), c.target_role);
  // Both sets cached under the pre-transfer roles must have been dropped.
  EXPECT_FALSE(cached(b, w.owner.user, Role::Owner));
  EXPECT_FALSE(cached(b, target, c.target_role));

  // The expected snapshot is compared after parsing (see the audit and metadata checks), so member
  // order does not matter here, unlike the exact-text audit JSON test.
  const std::string record = R"({"previous_owner_id":")" + w.owner.user.str() +
                             R"(","new_owner_id":")" + id + R"(","previous_owner_new_role":")" +
                             std::string(c.target_role.text()) + R"("})";
  ASSERT_EQ(records.audit.size(), 1U);
  const auto& entry = records.audit.front();
  EXPECT_EQ(entry.action, "organization.ownership_transferred");
  EXPECT_EQ(entry.resource_type, "organization");
  EXPECT_EQ(entry.resource_id, w.org.str());
  // The audit entry names the old owner as the actor, while the security event below names the new
  // owner as its user.
  EXPECT_EQ(entry.actor_principal_id, w.owner.user.str());
  ASSERT_TRUE(entry.new_value.has_value());
  EXPECT_EQ(boost::json::parse(*entry.new_value), boost::json::parse(record));
  ASSERT_EQ(records.events.size(), 1U);
  const auto& event = records.events.front();
  EXPECT_EQ(event.event_kind, "organization.ownership_transferred");
  EXPECT_EQ(event.severity, domain::Severity::High);
  EXPECT_EQ(event.decision, domain::SecurityDecision::Allow);
  EXPECT_EQ(event.user_id, target);
  EXPECT_EQ(event.request_id, "req-admin-access");
  ASSERT_TRUE(event.metadata.has_value());
  EXPECT_EQ(boost::json::parse(*event.metadata), boost::json::parse(record));

  // The former owner now holds target_role (admin here), which lacks transfer_ownership. Replaying
  // the request is refused, and ownership stays with the target.
  if (c.twice) {
    expect_answer(call(*env_, "POST", path, w.owner.token, std::string("{}")), kCapabilityMissing);
    EXPECT_EQ(role_in_db(b, w.org, target), Role::Owner);
  }
}

// case_name names each instance after the row's name field, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(All, TransferOwnership, testing::ValuesIn(kCases),
                         case_name<TransferCase>);

// The memberships, except that ownership transfers wait until two have arrived, so two racing
// requests both pass their reads before either commits.
class RacingMemberRepo final : public app::OrgMemberRepo {
 public:
  // Every call is forwarded to inner_ unchanged except transfer_ownership, which is delayed so
  // that two requests meet there.
  explicit RacingMemberRepo(std::shared_ptr<app::OrgMemberRepo> inner) : inner_(std::move(inner)) {}

  app::Awaitable<FindResult> find(domain::OrgId o, domain::UserId u) override {
    return inner_->find(std::move(o), std::move(u));
  }
  app::Awaitable<RoleResult> role_of(domain::OrgId o, domain::UserId u) override {
    return inner_->role_of(std::move(o), std::move(u));
  }
  app::Awaitable<CountResult> count_owners(domain::OrgId o) override {
    return inner_->count_owners(std::move(o));
  }
  app::Awaitable<DoneResult> upsert(domain::OrgMember m) override {
    return inner_->upsert(std::move(m));
  }
  app::Awaitable<RolesResult> roles_for_users(domain::OrgId o,
                                              std::vector<domain::UserId> ids) override {
    return inner_->roles_for_users(std::move(o), std::move(ids));
  }
  app::Awaitable<DoneResult> set_role(domain::OrgId o, domain::UserId u, domain::Role r) override {
    return inner_->set_role(std::move(o), std::move(u), r);
  }
  app::Awaitable<DoneResult> transfer_ownership(domain::OrgId o, domain::UserId current,
                                                domain::UserId next, domain::Role r) override {
    // The coroutine holds only the raw self pointer. The repository must therefore outlive every
    // pending transfer; the shared_ptr stored in the test's AppState keeps it alive.
    return wait_then_transfer(this, std::move(o), std::move(current), std::move(next), r);
  }

 private:
  static app::Awaitable<DoneResult> wait_then_transfer(RacingMemberRepo* self, domain::OrgId o,
                                                       domain::UserId current, domain::UserId next,
                                                       domain::Role r) {
    // arrived_ is atomic because the two requests may be served on different threads.
    ++self->arrived_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms until a second transfer has arrived. The 30-second deadline lets a lone
    // request go on by itself instead of hanging the test.
    while (self->arrived_ < 2 && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Both transfers reach the real repository only after both have passed their reads. Which one
    // succeeds is then decided by the database.
    auto done = co_await self->inner_->transfer_ownership(std::move(o), std::move(current),
                                                          std::move(next), r);
    co_return done;
  }

  std::shared_ptr<app::OrgMemberRepo> inner_;
  std::atomic<int> arrived_{0};
};

TEST(TransferOwnershipRace, OneOfTwoConcurrentTransfersWins) {
  ConsoleBackend backend(testing_support::create_migrated_database());
  const World w = run_blocking(seed_world(backend));
  // A copy of the state with the racing repository swapped in: only this server sees it, while
  // backend.state keeps the plain repository used by role_in_db.
  auto state = std::make_shared<AppState>(backend.state);
  state->auth.member_repo = std::make_shared<RacingMemberRepo>(backend.state.auth.member_repo);
  testing_support::TestServer server(api_router(state, CorsSettings{}));

  // Sends the transfer without a body on its own connection, returning only the status.
  const auto transfer_to = [&](const Seeded& target) {
    testing_support::TestRequest req{
        "POST", "/v1/admin/users/" + target.user.str() + "/transfer-ownership",
        {{"authorization", "Bearer " + w.owner.token}}, std::nullopt};
    auto client = testing_support::connect_client(testing_support::Protocol::Http1, server.port());
    return client->send(req).status;
  };
  // The two requests run on separate threads, one naming the admin and one the operator, so they
  // overlap in the racing repository.
  auto first = std::async(std::launch::async, transfer_to, std::cref(w.admin));
  auto second = std::async(std::launch::async, transfer_to, std::cref(w.operator_));
  std::vector<unsigned> statuses{first.get(), second.get()};
  // Sorting removes the dependency on which thread won. The winner answers 200 and the loser 404.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 404}));

  // Exactly one of the three seeded members ends as owner, and it is not the original owner, so
  // the loser changed nothing.
  int owners = 0;
  for (const Seeded* s : {&w.owner, &w.admin, &w.operator_}) {
    owners += role_in_db(backend, w.org, s->user) == Role::Owner ? 1 : 0;
  }
  EXPECT_EQ(owners, 1);
  EXPECT_NE(role_in_db(backend, w.org, w.owner.user), Role::Owner);
}

}  // namespace
}  // namespace transfer_ownership_pgtest
}  // namespace kestro::api::admin_access_test
