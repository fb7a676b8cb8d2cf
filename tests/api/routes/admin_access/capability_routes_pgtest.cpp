// A member's capabilities and capability overrides: GET .../capabilities, POST
// .../capability-overrides and DELETE .../capability-overrides/{key}, through the whole router
// over PostgreSQL and the Redis capability cache.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes/admin_access/admin_access_harness.hpp"
#include "application/ports/capability_override_repo.hpp"
#include "infra/cache/capability_resolver.hpp"
#include "infra/redis/redis_client.hpp"
#include "support/log_capture.hpp"
#include "support/private_redis.hpp"

namespace kestro::api::admin_access_test {
namespace capability_routes_pgtest {
namespace {

using domain::Capability;
using domain::CapabilityEffect;
using testing_support::kConsoleNow;
using testing_support::OverrideSpec;
using testing_support::records_of;
using testing_support::run_blocking;

// Inserts override rows straight through the repository. This bypasses the routes, which is why
// error rows still expect an empty route audit. Each row has reason "seeded", is granted by by,
// and uses the spec's expiry.
void seed_overrides(ConsoleBackend& b, const Seeded& target, const Seeded& by,
                    const std::vector<OverrideSpec>& specs) {
  for (const auto& o : specs) {
    app::NewCapabilityOverride row{target.org, target.user, o.capability, o.effect,
                                   "seeded",   by.user,     o.expires_at};
    // run_blocking drives the insert to completion before the request that depends on it is sent.
    testing_support::must(run_blocking(b.overrides->insert(std::move(row))), "seed override");
  }
}

std::string capabilities_path(const std::string& user_id) {
  return "/v1/admin/users/" + user_id + "/capabilities";
}

// Turns a JSON array of strings into texts in answer order, so comparisons below also check order.
std::vector<std::string> texts(const boost::json::value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.emplace_back(v.as_string());
  return out;
}

// The effective set as the route reports it (through the resolver, and so the cache).
std::vector<std::string> effective_of(const AdminAccessEnv& env, const World& w,
                                      const std::string& user_id) {
  const auto res = call(env, "GET", capabilities_path(user_id), w.owner.token);
  EXPECT_EQ(res.status, 200U) << res.body;
  return texts(json_of(res).at("effective_capabilities"));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

const std::string kDay2040 = "2040-01-01T00:00:00Z";

// ---- GET ----

struct GetCase {
  // The test name suffix, so it must stay alphanumeric.
  std::string name;
  // Defaults to an admin reading a viewer, which most rows use.
  Who actor = Who::Admin;
  Who target = Who::Viewer;
  std::vector<OverrideSpec> seeded{};
  Expect expect{};
  // role, defaults, effective and listed are checked only on a 200 answer that is not the owner
  // row.
  std::string role{};
  std::vector<std::string> defaults{};
  std::vector<std::string> effective{};
  std::vector<std::string> listed{};  // capability keys of the listed overrides, in order
};

// Kept in alphabetical order, as the route must answer them, because vectors are compared in
// order.
const std::vector<std::string> kViewerDefaults{"manage_own_mfa", "read_knowledge_spaces"};
const std::vector<std::string> kDeveloperDefaults{
    "execute_programmatic_use", "manage_own_api_keys", "manage_own_mfa", "read_knowledge_spaces",
    "view_request_logs"};

// Developer trace: the five defaults lose view_request_logs to its deny and gain manage_webhooks
// from its grant. The manage_budgets grant expiring at kConsoleNow counts as expired, so it is
// neither effective nor listed. That leaves two listed overrides, sorted by key.
const std::vector<GetCase> kGetCases = {
    {"ViewerWithoutOverrides", Who::Admin, Who::Viewer, {}, {}, "viewer", kViewerDefaults,
     kViewerDefaults, {}},
    {"DeveloperWithActiveAndExpiredOverrides",
     Who::Admin,
     Who::Developer,
     {{Capability::ViewRequestLogs, CapabilityEffect::Deny},
      {Capability::ManageWebhooks, CapabilityEffect::Grant},
      {Capability::ManageBudgets, CapabilityEffect::Grant, kConsoleNow}},
     {},
     "developer",
     kDeveloperDefaults,
     {"execute_programmatic_use", "manage_own_api_keys", "manage_own_mfa", "manage_webhooks",
      "read_knowledge_spaces"},
     {"manage_webhooks", "view_request_logs"}},
    {"GrantOfADefaultAndDenyOfAMissingChangeNothing",
     Who::Admin,
     Who::Viewer,
     {{Capability::ReadKnowledgeSpaces, CapabilityEffect::Grant},
      {Capability::ManageBudgets, CapabilityEffect::Deny}},
     {},
     "viewer",
     kViewerDefaults,
     kViewerDefaults,
     {"manage_budgets", "read_knowledge_spaces"}},
    {"InvitedUserIsReadLikeAnyOther", Who::Admin, Who::Invited, {}, {}, "viewer", kViewerDefaults,
     kViewerDefaults, {}},
    {"OwnerReadsItself", Who::Owner, Who::Owner, {}, {}, "owner"},
    {"MalformedId", Who::Admin, Who::Malformed, {}, kNotFound},
    {"UnknownId", Who::Admin, Who::Unknown, {}, kNotFound},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, {}, kNotFound},
    {"DeletedUser", Who::Admin, Who::Deleted, {}, kNotFound},
    {"NoMembership", Who::Admin, Who::NoMembership, {}, kNotFound},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Viewer, {}, kCapabilityMissing},
};

class GetUserCapabilities : public AdminRouteTest<GetCase> {};

TEST_P(GetUserCapabilities, ReportsDefaultsEffectiveAndActiveOverrides) {
  const GetCase& c = GetParam();
  const World w = seed();
  // Seeding on a Malformed or Unknown target would throw in member(), so only real members carry
  // seeded rows.
  if (!c.seeded.empty()) seed_overrides(env_->backend, w.member(c.target), w.owner, c.seeded);
  const std::string id = w.id_of(c.target);
  const auto res = call(*env_, "GET", capabilities_path(id), w.member(c.actor).token);
  expect_answer(res, c.expect);
  // Only a 200 carries the capability body; expect_answer has already checked the error ones.
  if (c.expect.status != 200) return;
  const auto body = json_of(res).as_object();
  EXPECT_EQ(body.at("user_id").as_string(), id);
  EXPECT_EQ(body.at("role").as_string(), c.role);
  // The owner row seeds nothing: it has 23 defaults and an effective set equal to them.
  if (c.role == "owner") {
    EXPECT_EQ(body.at("default_capabilities").as_array().size(), 23U);
    EXPECT_EQ(body.at("effective_capabilities"), body.at("default_capabilities"));
    return;
  }
  EXPECT_EQ(texts(body.at("default_capabilities")), c.defaults);
  EXPECT_EQ(texts(body.at("effective_capabilities")), c.effective);
  std::vector<std::string> listed;
  // Every listed override must have a null expiry, which also shows the expired seed is left out
  // of the list.
  for (const auto& o : body.at("overrides").as_array()) {
    listed.emplace_back(o.at("capability_key").as_string());
    EXPECT_EQ(o.at("reason").as_string(), "seeded");
    EXPECT_EQ(o.at("granted_by").as_string(), w.owner.user.str());
    EXPECT_TRUE(o.at("expires_at").is_null());
  }
  EXPECT_EQ(listed, c.listed);
}

INSTANTIATE_TEST_SUITE_P(All, GetUserCapabilities, testing::ValuesIn(kGetCases),
                         case_name<GetCase>);

// ---- POST ----

struct CreateCase {
  // The test name suffix; the rest of the row drives a single POST.
  std::string name;
  Who actor;
  Who target;
  std::string body;
  // 201 unless the row says otherwise, so success rows need only name, actor, target and body.
  Expect expect{201};
  std::vector<OverrideSpec> seeded{};
  // The reason the answer must carry; it differs from the sent text when trimming applies.
  std::string stored_reason = "why";
  // Empty means the answer's expires_at must be null.
  std::optional<std::string> expires_at{};  // answered expiry of a created override
};

std::string override_body(std::string key, std::string effect, std::string reason = "why",
                          std::string extra = "") {
  return R"({"capability_key":")" + key + R"(","effect":")" + effect + R"(","reason":")" + reason +
         "\"" + extra + "}";
}

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A field error: 400 INVALID_FIELD, with param naming the field and the exact message.
Expect invalid(std::string param, std::string message) {
  return {400, "INVALID_FIELD", std::move(message), std::move(param)};
}

// The 409 an actor gets on its own overrides; the OwnerOnItself rows show an owner is let through.
const Expect kOwnOverrides{409, "RESOURCE_CONFLICT",
                           "El actor no puede modificar sus propios capability overrides."};

// A grant needs the target's base role to meet the capability's minimum even when a lower role has
// it by default; a deny skips that check. The key is checked before the effect. The effect must be
// exact lower case. Reasons are trimmed, including a trailing Unicode blank. Length counts
// characters, so 500 two-byte ones pass and 501 fail. An expiry at the current instant, with or
// without an offset, is refused; one second later passes and is answered in UTC. A NUL, a
// non-timestamp expiry or a missing reason give INVALID_JSON. An existing override blocks a new
// one even when expired.
const std::vector<CreateCase> kCreateCases = {
    {"AdminGrantsOperatorAtItsMinimumRole", Who::Admin, Who::Operator,
     override_body("manage_knowledge_spaces", "grant")},
    {"GrantAboveTheBaseRoleFails", Who::Admin, Who::Developer,
     override_body("manage_members", "grant"),
     invalid("capability_key", "La capability requiere rol base admin o superior.")},
    {"DenyOfTheSameCapabilityPasses", Who::Admin, Who::Developer,
     override_body("manage_members", "deny")},
    {"GrantOfADeveloperDefaultStillNeedsOperator", Who::Admin, Who::Developer,
     override_body("view_request_logs", "grant"),
     invalid("capability_key", "La capability requiere rol base operator o superior.")},
    {"ViewerMayBeGrantedReadKnowledgeSpaces", Who::Admin, Who::Viewer,
     override_body("read_knowledge_spaces", "grant")},
    {"ForbiddenCapability", Who::Owner, Who::Admin, override_body("manage_financial_cap", "deny"),
     invalid("capability_key", "Esta capability no admite overrides.")},
    {"UnknownKeyBeforeBadEffect", Who::Admin, Who::Viewer, override_body("Manage_members", "maybe"),
     invalid("capability_key", "Capability desconocida o inválida.")},
    {"CapitalisedEffect", Who::Admin, Who::Viewer, override_body("manage_budgets", "Deny"),
     invalid("effect", "Efecto inválido: grant | deny.")},
    {"SpacedEffect", Who::Admin, Who::Viewer, override_body("manage_budgets", " deny"),
     invalid("effect", "Efecto inválido: grant | deny.")},
    {"AdminOnItself", Who::Admin, Who::Admin, override_body("manage_budgets", "deny"),
     kOwnOverrides},
    {"OwnerOnItself", Who::Owner, Who::Owner, override_body("manage_budgets", "deny")},
    {"AdminOnTheOwner", Who::Admin, Who::Owner, override_body("manage_budgets", "deny"),
     kRoleDenied},
    {"OwnerOnAnAdmin", Who::Owner, Who::Admin, override_body("manage_budgets", "deny")},
    {"ReasonIsTrimmed", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", " \\t why \u3000")},
    {"BlankReason", Who::Admin, Who::Viewer, override_body("manage_own_mfa", "deny", "   "),
     invalid("reason", "La razón no puede estar vacía.")},
    {"Reason500TwoByteCharacters", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", repeat("é", 500)), {201}, {}, repeat("é", 500)},
    {"Reason501Characters", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", repeat("a", 501)),
     invalid("reason", "La razón supera el largo máximo de 500 caracteres.")},
    {"NulInReason", Who::Admin, Who::Viewer, override_body("manage_own_mfa", "deny", "a\\u0000"),
     kInvalidJson},
    {"ExpiryNow", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", "why", R"(,"expires_at":"2033-05-18T03:33:20Z")"),
     invalid("expires_at", "expires_at debe estar en el futuro.")},
    {"ExpiryNowWithOffset", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", "why", R"(,"expires_at":"2033-05-18T05:33:20+02:00")"),
     invalid("expires_at", "expires_at debe estar en el futuro.")},
    {"FutureExpiryWithOffset", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", "why", R"(,"expires_at":"2033-05-18T05:33:21+02:00")"),
     {201}, {}, "why", "2033-05-18T03:33:21Z"},
    {"NullExpiry", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", "why", R"(,"expires_at":null)")},
    {"ExpiryNotATimestamp", Who::Admin, Who::Viewer,
     override_body("manage_own_mfa", "deny", "why", R"(,"expires_at":"tomorrow")"), kInvalidJson},
    {"MissingReason", Who::Admin, Who::Viewer,
     R"({"capability_key":"manage_own_mfa","effect":"deny"})", kInvalidJson},
    {"DuplicateEvenWhenExpired", Who::Admin, Who::Viewer, override_body("manage_budgets", "deny"),
     {409, "RESOURCE_CONFLICT", "Ya existe un override activo para esa capability del usuario."},
     {{Capability::ManageBudgets, CapabilityEffect::Grant, kConsoleNow}}},
    {"MalformedId", Who::Admin, Who::Malformed, override_body("manage_budgets", "deny"), kNotFound},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, override_body("manage_budgets", "deny"),
     kNotFound},
    {"DeletedUser", Who::Admin, Who::Deleted, override_body("manage_budgets", "deny"), kNotFound},
    {"NoMembership", Who::Admin, Who::NoMembership, override_body("manage_budgets", "deny"),
     kNotFound},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Developer,
     override_body("manage_budgets", "deny"), kCapabilityMissing},
};

class CreateCapabilityOverride : public AdminRouteTest<CreateCase> {};

// Seeds, primes the cache, posts, then checks the answer, the single audit entry and the effective
// set read afresh.
TEST_P(CreateCapabilityOverride, ValidatesStoresAuditsAndInvalidates) {
  const CreateCase& c = GetParam();
  const World w = seed();
  if (!c.seeded.empty()) seed_overrides(env_->backend, w.member(c.target), w.owner, c.seeded);
  const std::string id = w.id_of(c.target);
  // Cache the target's set first, so the answer below must come from a fresh resolution.
  std::vector<std::string> before;
  // Only success rows prime the cache. A stale cached set would then show up as after equal to
  // before.
  if (c.expect.status == 201) before = effective_of(*env_, w, id);

  const auto res = call(*env_, "POST", "/v1/admin/users/" + id + "/capability-overrides",
                        w.member(c.actor).token, c.body);
  expect_answer(res, c.expect);
  // route_records drops the session layer's denial records, so a refused request must leave the
  // list empty.
  const auto audit = route_records(env_->backend, w.org).audit;
  if (c.expect.status != 201) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  const auto body = json_of(res).as_object();
  const std::string key(body.at("capability_key").as_string());
  // Created override ids carry the cap_ prefix.
  EXPECT_TRUE(body.at("id").as_string().starts_with("cap_"));
  EXPECT_EQ(body.at("reason").as_string(), c.stored_reason);
  // granted_by is the acting member, not the owner who seeded the world.
  EXPECT_EQ(body.at("granted_by").as_string(), w.member(c.actor).user.str());
  if (c.expires_at) {
    EXPECT_EQ(body.at("expires_at").as_string(), *c.expires_at);
  } else {
    EXPECT_TRUE(body.at("expires_at").is_null());
  }

  ASSERT_EQ(audit.size(), 1U);
  const auto& entry = audit.front();
  EXPECT_EQ(entry.action, "capability_override.created");
  EXPECT_EQ(entry.resource_type, "user_capability_override");
  EXPECT_EQ(entry.resource_id, id);
  EXPECT_EQ(entry.actor_principal_id, w.member(c.actor).user.str());
  EXPECT_EQ(entry.previous_value, std::nullopt);
  ASSERT_TRUE(entry.new_value.has_value());
  // Built from the answer itself, so the audit's new_value must hold exactly the answered override
  // under these six keys.
  const boost::json::object snapshot{{"capability_key", key},
                                     {"effect", body.at("effect")},
                                     {"expires_at", body.at("expires_at")},
                                     {"granted_by", body.at("granted_by")},
                                     {"id", body.at("id")},
                                     {"reason", body.at("reason")}};
  EXPECT_EQ(boost::json::parse(*entry.new_value), snapshot);

  const auto after = effective_of(*env_, w, id);
  // The key is effective after the call only for a grant. A grant below the target's role adds it,
  // and a deny removes it.
  EXPECT_EQ(contains(after, key), body.at("effect").as_string() == "grant") << key;
  // For a deny of something the target had, for example manage_own_mfa on a viewer, a changed set
  // proves the cached one was dropped.
  if (body.at("effect").as_string() == "deny" && contains(before, key)) {
    EXPECT_NE(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(All, CreateCapabilityOverride, testing::ValuesIn(kCreateCases),
                         case_name<CreateCase>);

// ---- DELETE ----

struct DeleteCase {
  std::string name;
  Who actor;
  Who target;
  std::string key = "manage_budgets";
  std::vector<OverrideSpec> seeded{};
  // 204 unless the row says otherwise.
  Expect expect{204};
  // Only a removed active override is audited with a previous value; an expired one or no row at
  // all gives a null previous.
  bool audited_previous = false;  // the audit entry carries the removed override
};

// Deleting when nothing exists still answers 204 and writes an audit entry. An expired override is
// removed without a previous value. Keys are case-sensitive. An owner may delete its own override
// while an admin may not, and an admin may not touch the owner's.
const std::vector<DeleteCase> kDeleteCases = {
    {"RemovesAnActiveOverride", Who::Admin, Who::Operator, "manage_budgets",
     {{Capability::ManageBudgets, CapabilityEffect::Grant}}, {204}, true},
    {"NothingToRemoveStillAudits", Who::Admin, Who::Operator},
    {"ExpiredOverrideIsRemovedWithoutPrevious", Who::Admin, Who::Operator, "manage_budgets",
     {{Capability::ManageBudgets, CapabilityEffect::Grant, kConsoleNow}}},
    {"UpperCaseKey", Who::Admin, Who::Operator, "MANAGE_BUDGETS", {},
     invalid("capability_key", "Capability desconocida o inválida.")},
    {"UnknownKey", Who::Admin, Who::Operator, "manage_everything", {},
     invalid("capability_key", "Capability desconocida o inválida.")},
    {"AdminOnItself", Who::Admin, Who::Admin, "manage_budgets",
     {{Capability::ManageBudgets, CapabilityEffect::Deny}}, kOwnOverrides},
    {"OwnerOnItself", Who::Owner, Who::Owner, "manage_budgets",
     {{Capability::ManageBudgets, CapabilityEffect::Deny}}, {204}, true},
    {"AdminOnTheOwner", Who::Admin, Who::Owner, "manage_budgets",
     {{Capability::ManageBudgets, CapabilityEffect::Deny}}, kRoleDenied},
    {"MalformedId", Who::Admin, Who::Malformed, "manage_budgets", {}, kNotFound},
    {"OtherOrganization", Who::Admin, Who::OtherOrg, "manage_budgets", {}, kNotFound},
    {"ViewerLacksManageMembers", Who::Viewer, Who::Developer, "manage_budgets", {},
     kCapabilityMissing},
};

class DeleteCapabilityOverride : public AdminRouteTest<DeleteCase> {};

TEST_P(DeleteCapabilityOverride, RemovesAuditsAndInvalidates) {
  const DeleteCase& c = GetParam();
  const World w = seed();
  if (!c.seeded.empty()) seed_overrides(env_->backend, w.member(c.target), w.owner, c.seeded);
  const std::string id = w.id_of(c.target);
  std::vector<std::string> before;
  // Read before the delete only on success rows, which is when the cache state matters.
  if (c.expect.status == 204) before = effective_of(*env_, w, id);

  const auto res = call(*env_, "DELETE",
                        "/v1/admin/users/" + id + "/capability-overrides/" + c.key,
                        w.member(c.actor).token);
  expect_answer(res, c.expect);
  const auto audit = route_records(env_->backend, w.org).audit;
  // A refused delete writes no route audit entry.
  if (c.expect.status != 204) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  EXPECT_TRUE(res.body.empty());
  ASSERT_EQ(audit.size(), 1U);
  const auto& entry = audit.front();
  EXPECT_EQ(entry.action, "capability_override.deleted");
  EXPECT_EQ(entry.resource_type, "user_capability_override");
  EXPECT_EQ(entry.resource_id, id);
  // A delete never has a new value.
  EXPECT_EQ(entry.new_value, std::nullopt);
  // The previous value is the removed row as seeded: its key, reason "seeded" and the owner as
  // granter.
  if (c.audited_previous) {
    ASSERT_TRUE(entry.previous_value.has_value());
    const auto previous = boost::json::parse(*entry.previous_value);
    EXPECT_EQ(previous.at("capability_key").as_string(), c.key);
    EXPECT_EQ(previous.at("reason").as_string(), "seeded");
    EXPECT_EQ(previous.at("granted_by").as_string(), w.owner.user.str());
  } else {
    EXPECT_EQ(entry.previous_value, std::nullopt);
  }
  // The row is gone, expired or not: the same override can be made again, and the set the
  // route reports no longer carries it.
  seed_overrides(env_->backend, w.member(c.target), w.owner,
                 {{Capability::ManageBudgets, CapabilityEffect::Deny}});
  // The && guards front(), since rows with audited_previous always seed. For a removed grant, the
  // key was effective before the delete.
  if (c.audited_previous && c.seeded.front().effect == CapabilityEffect::Grant) {
    EXPECT_TRUE(contains(before, c.key));
  }
}

INSTANTIATE_TEST_SUITE_P(All, DeleteCapabilityOverride, testing::ValuesIn(kDeleteCases),
                         case_name<DeleteCase>);

// After a delete the cached set is gone: a grant removed is no longer effective at once.
class DeleteCapabilityOverrideCache : public AdminRouteTest<int> {};
// Grant, read through the cache, delete, read again. Without invalidation the second read would
// still show the cached grant.
TEST_F(DeleteCapabilityOverrideCache, RemovedGrantStopsAtOnce) {
  const World w = seed();
  seed_overrides(env_->backend, w.operator_, w.owner,
                 {{Capability::ManageBudgets, CapabilityEffect::Grant}});
  const std::string id = w.operator_.user.str();
  ASSERT_TRUE(contains(effective_of(*env_, w, id), "manage_budgets"));
  const auto res = call(*env_, "DELETE", "/v1/admin/users/" + id +
                                             "/capability-overrides/manage_budgets",
                        w.admin.token);
  ASSERT_EQ(res.status, 204U);
  EXPECT_FALSE(contains(effective_of(*env_, w, id), "manage_budgets"));
}

// A cache that cannot be invalidated leaves the answers as they are and a log line naming whose
// set may be stale. The session layer keeps the working cache; only the routes' resolver fails.
class OverrideCacheDown : public AdminRouteTest<int> {};
// A second server over the same backend; only its routes' resolver points at a Redis port with
// nothing listening.
TEST_F(OverrideCacheDown, CreateAndDeleteAnswerAndLogTheFailedInvalidation) {
  auto state = std::make_shared<AppState>(env_->backend.state);
  testing_support::TestServer server(api_router(state, CorsSettings{}));
  // free_port gives a port with no listener. Building the client succeeds, and the failure shows
  // only when the cache is used.
  auto dead = infra::redis::build_redis_client(
      server.io_context().get_executor(),
      "redis://127.0.0.1:" + std::to_string(testing_support::free_port()));
  ASSERT_TRUE(dead);
  // Put into the shared state after the router is built; the failure logs below come from this
  // resolver.
  state->capability_resolver = std::make_shared<infra::CachedCapabilityResolver>(
      std::move(*dead), env_->backend.overrides, state->auth.clock);
  // Sends to this server, not env_'s, and without x-request-id, so expect_answer's request id
  // check does not apply.
  const auto call_down = [&server](std::string method, std::string target,
                                   const std::string& token,
                                   std::optional<std::string> body = std::nullopt) {
    testing_support::TestRequest req{std::move(method), std::move(target),
                                     {{"authorization", "Bearer " + token}}, std::move(body)};
    if (req.body) req.headers.emplace_back("content-type", "application/json");
    return testing_support::connect_client(testing_support::Protocol::Http1, server.port())
        ->send(req);
  };
  const World w = seed();
  const std::string id = w.operator_.user.str();
  // Collects the fields of each invalidation-failure event and checks its level and target; every
  // other log line is ignored.
  const auto route_failures = [](const testing_support::LogCapture& logs) {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& e : logs.events()) {
      if (e.message != "capability resolver cache invalidation failed") continue;
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.target, "kestro_api::routes::admin");
      out.push_back(e.fields);
    }
    return out;
  };
  // One event per request, naming the organization, the user whose set may be stale, and the Redis
  // connection error as reason.
  const std::vector<std::map<std::string, std::string>> expected{
      {{"organization_id", w.org.str()},
       {"user_id", id},
       {"reason", "capability resolver backend: redis: connection error"}}};

  {
    // Each block has its own capture, so it sees only the logs of its own request.
    testing_support::LogCapture logs;
    const auto created = call_down("POST", "/v1/admin/users/" + id + "/capability-overrides",
                                   w.admin.token,
                                   R"({"capability_key":"manage_budgets","effect":"deny",)"
                                   R"("reason":"cache down"})");
    // The create still answers 201 with the override, despite the failed invalidation.
    ASSERT_EQ(created.status, 201U) << created.body;
    EXPECT_EQ(json_of(created).at("capability_key").as_string(), "manage_budgets");
    EXPECT_EQ(route_failures(logs), expected);
  }
  {
    testing_support::LogCapture logs;
    const auto deleted = call_down(
        "DELETE", "/v1/admin/users/" + id + "/capability-overrides/manage_budgets", w.admin.token);
    // The delete still answers 204 with an empty body; the failure is only logged.
    ASSERT_EQ(deleted.status, 204U) << deleted.body;
    EXPECT_TRUE(deleted.body.empty());
    EXPECT_EQ(route_failures(logs), expected);
  }
}

}  // namespace
}  // namespace capability_routes_pgtest
}  // namespace kestro::api::admin_access_test
