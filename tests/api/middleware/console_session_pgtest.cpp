// The console session layer through a real socket, over the PostgreSQL repositories and the
// Redis-cached capability resolver: sessions, users and memberships; MFA enrolment; capabilities
// from role defaults and overrides; the console IP allow-list, behind trusted proxies too; every
// denial's audit entry and security event read back from the database; lookups that fail.
//
// Each row seeds its own organization, user and session, so rows share one database. Behind the
// layer a probe answers 200 with the user the layer attached ("anonymous" when none).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "support/console_fixture.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::api {
namespace console_session_pgtest {
namespace {

using domain::Capability;
using domain::CapabilityEffect;
using domain::Role;
using domain::UserStatus;
using testing_support::execute;
using testing_support::Mfa;
using testing_support::MemberSpec;
using testing_support::records_of;
using testing_support::Records;
using testing_support::run_blocking;
using testing_support::seed_member;
using testing_support::Seeded;
using testing_support::SessionState;
using Backend = testing_support::ConsoleBackend;

// Expiry is exact at kNow. An override expiring at kNow already counts as expired
// (ExpiredGrantGivesNothing), while kNow + kHour still counts as valid.
const domain::Timestamp kNow = testing_support::kConsoleNow;
constexpr auto kHour = testing_support::kConsoleHour;

// Stands in for the routes behind the layer. It answers 200 and echoes which user, if any, the
// layer attached, so rows can check both the pass and the identity.
app::Awaitable<HttpResponse> probe(HttpRequest req) {
  std::string body = "anonymous";
  // The pointer is null when the layer let the request through without a session, as on the public
  // login route; the body then stays "anonymous".
  if (const auto* user = req.extensions().get<AuthenticatedUser>()) {
    body = "user " + user->user_id.str() + " " + user->organization_id.str() + " " + user->email +
           " " + std::string(user->role.text());
  }
  co_return HttpResponse::with_body(200, "text/plain", std::move(body));
}

// An empty allow-list leaves `console_ip_allowlist` untouched. With `hops` at 0, any
// x-forwarded-for header is ignored and the socket peer is used.
struct ServerOptions {
  std::vector<std::string> allowlist{};  // empty: no allow-list configured
  std::uint8_t hops = 0;
};

// The layer as the router assembles it, around the probe.
std::unique_ptr<testing_support::TestServer> serve(const AppState& base, ServerOptions options) {
  // The shared backend state is copied, so one row's allow-list and hop count never leak into
  // other rows or into the suite's backend.
  auto state = std::make_shared<AppState>(base);
  if (!options.allowlist.empty()) {
    std::vector<domain::IpNetwork> networks;
    // The result of `parse` is dereferenced unchecked, so every allow-list entry given here must
    // be valid network text.
    for (const auto& text : options.allowlist) networks.push_back(*domain::IpNetwork::parse(text));
    state->console_policy.console_ip_allowlist =
        std::make_shared<const std::vector<domain::IpNetwork>>(std::move(networks));
  }
  state->console_policy.trusted_proxy_hops = options.hops;
  // Each wrapper encloses the handler built before it, so assign_request_id runs first and
  // console_session_policy runs last before the probe. As a result, refusals from the policy
  // already carry the request id, and x-request-id is echoed on every reply (checked even on 401,
  // 403 and 500).
  Handler handler = console_session_policy(state, &probe);
  handler = correlation_id(std::move(handler));
  handler = echo_request_id(std::move(handler));
  handler = assign_request_id(std::move(handler));
  return std::make_unique<testing_support::TestServer>(std::move(handler));
}

// Each value selects what the Authorization header carries: the seeded token under each scheme
// spelling, nothing at all, or a bearer token that no seeded session holds.
enum class Present { Bearer, LowerCaseBearer, Nothing, OtherScheme, UnknownToken };

// The defaults are a GET on /v1/admin/roles with the seeded token as a Bearer credential and no
// x-forwarded-for header.
struct Call {
  std::string method = "GET";
  std::string path = "/v1/admin/roles";
  Present present = Present::Bearer;
  std::optional<std::string> forwarded_for{};
};

testing_support::TestResponse send(std::uint16_t port, const Call& call, const Seeded& who,
                                   const std::string& request_id) {
  // A fixed x-request-id is sent so the test can match it in the echoed header, the error body and
  // the recorded denial.
  testing_support::TestRequest req{call.method, call.path, {{"x-request-id", request_id}}, {}};
  switch (call.present) {
    case Present::Bearer: req.headers.emplace_back("authorization", "Bearer " + who.token); break;
    case Present::LowerCaseBearer:
      req.headers.emplace_back("authorization", "bearer " + who.token);
      break;
    case Present::Nothing: break;
    case Present::OtherScheme:
      // The real session token goes under the Basic scheme, so a refusal here can only come from
      // the scheme.
      req.headers.emplace_back("authorization", "Basic " + who.token);
      break;
    case Present::UnknownToken:
      // The token looks like a session token but belongs to no seeded session, so the lookup runs
      // and finds nothing.
      req.headers.emplace_back("authorization", "Bearer kestro_at_" + std::string(43, 'A'));
      break;
  }
  if (call.forwarded_for) req.headers.emplace_back("x-forwarded-for", *call.forwarded_for);
  // A fresh HTTP/1 connection is made per call, so no connection state carries over between rows.
  auto client = testing_support::connect_client(testing_support::Protocol::Http1, port);
  return client->send(req);
}

// Gives "" for a 200 or an empty body. A refused HEAD has no body, which is why
// HeadNeedsTheCapabilityOfGet expects a 403 with an empty code.
std::string code_of(const testing_support::TestResponse& res) {
  if (res.status == 200 || res.body.empty()) return "";
  return std::string(boost::json::parse(res.body).at("error").at("code").as_string());
}

// Must build exactly the text the probe builds, with the role the row seeded.
std::string user_body(const Seeded& who, Role role) {
  return "user " + who.user.str() + " " + who.org.str() + " " + who.email + " " +
         std::string(role.text());
}

// The audit entry and the security event of one refusal, field by field.
void expect_denial_recorded(const Records& records, const Seeded& who, const std::string& path,
                            const std::string& request_id, const std::string& reason) {
  // The same {reason, route} object must appear as the audit entry's new value and as the event's
  // metadata. Both sides are parsed before comparing, so key order and spacing do not matter.
  const boost::json::value detail = {{"reason", reason}, {"route", path}};
  // Records are read per organization and each row seeds its own, so exactly one audit entry and
  // one security event mean one refusal produced one of each.
  ASSERT_EQ(records.audit.size(), 1U);
  const auto& entry = records.audit.front();
  EXPECT_EQ(entry.organization_id, who.org);
  EXPECT_EQ(entry.actor_principal_id, who.user.str());
  EXPECT_EQ(entry.actor_type, domain::AuditActorType::User);
  EXPECT_EQ(entry.action, "auth.access_denied");
  EXPECT_EQ(entry.resource_type, "http_route");
  EXPECT_EQ(entry.resource_id, path);
  EXPECT_EQ(entry.request_id, request_id);
  EXPECT_EQ(entry.previous_value, std::nullopt);
  ASSERT_TRUE(entry.new_value.has_value());
  EXPECT_EQ(boost::json::parse(*entry.new_value), detail);

  ASSERT_EQ(records.events.size(), 1U);
  const auto& event = records.events.front();
  EXPECT_EQ(event.organization_id, who.org);
  EXPECT_EQ(event.request_id, request_id);
  // A console refusal is tied to the user, never to an API key.
  EXPECT_EQ(event.api_key_id, std::nullopt);
  EXPECT_EQ(event.user_id, who.user);
  EXPECT_EQ(event.event_kind, "auth.policy_denied");
  EXPECT_EQ(event.severity, domain::Severity::Medium);
  EXPECT_EQ(event.decision, domain::SecurityDecision::Block);
  EXPECT_EQ(event.rule_id, std::nullopt);
  ASSERT_TRUE(event.metadata.has_value());
  EXPECT_EQ(boost::json::parse(*event.metadata), detail);
}

// A row passes by default with status 200 and an empty code. An empty `reason` also demands that
// no audit entry and no security event exist.
struct Case {
  std::string name;
  MemberSpec member;
  Call call;
  ServerOptions server{};
  unsigned status = 200;
  std::string code{};    // of a refusal
  std::string reason{};  // recorded denial; empty: nothing recorded
};

// Neither network contains the loopback peer of the test client. Rows that trust no proxy hops are
// therefore refused whenever this list is set.
const std::vector<std::string> kAllowlist = {"10.0.0.0/8", "2001:db8::/32"};
// The default member spec, used for rows that need no special role, MFA state or overrides.
const MemberSpec kViewer{};
const MemberSpec kOwner{.role = Role::Owner};

Call at(std::string method, std::string path) {
  return Call{.method = std::move(method), .path = std::move(path)};
}
// The default path is one that needs no capability, so only the allow-list can refuse it; the
// chain is sent as one x-forwarded-for header.
Call forwarded(std::string chain, std::string path = "/v1/admin/organization") {
  return Call{.path = std::move(path), .forwarded_for = std::move(chain)};
}
Call presenting(Present present) { return Call{.present = present}; }

// clang-format off: one row a line reads better than one argument a line.
const std::vector<Case> kCases = {
    // Sessions, users and memberships: refused without any record.
    {"ValidSession", kViewer, {}},
    {"LowerCaseScheme", kViewer, presenting(Present::LowerCaseBearer)},
    {"NoAuthorizationHeader", kViewer, presenting(Present::Nothing), {}, 401, "SESSION_INVALID"},
    {"OtherScheme", kViewer, presenting(Present::OtherScheme), {}, 401, "SESSION_INVALID"},
    {"UnknownToken", kViewer, presenting(Present::UnknownToken), {}, 401, "SESSION_INVALID"},
    {"RevokedSession", {.session = SessionState::Revoked}, {}, {}, 401, "SESSION_INVALID"},
    {"SessionExpiringNow", {.session = SessionState::ExpiresNow}, {}, {}, 401, "SESSION_EXPIRED"},
    {"SessionExpired", {.session = SessionState::Expired}, {}, {}, 401, "SESSION_EXPIRED"},
    {"DeletedUser", {.deleted = true}, {}, {}, 401, "SESSION_INVALID"},
    {"DisabledUser", {.status = UserStatus::Disabled}, {}, {}, 401, "SESSION_INVALID"},
    {"InvitedUser", {.status = UserStatus::Invited}, {}, {}, 401, "SESSION_INVALID"},
    {"NotAMember", {.member = false}, {}, {}, 401, "SESSION_INVALID"},
    {"OwnerWithoutMfaAndExpiredSession",
     {.role = Role::Owner, .mfa = Mfa::None, .session = SessionState::Expired},
     {},
     {},
     401,
     "SESSION_EXPIRED"},
    {"PublicConsoleRouteIsUntouched", kViewer,
     Call{.method = "POST", .path = "/v1/auth/login", .present = Present::Nothing}},

    // MFA enrolment: owners and admins only, except on the three set-up routes.
    {"OwnerWithoutEnrolment",
     {.role = Role::Owner, .mfa = Mfa::None},
     {},
     {},
     401,
     "MFA_REQUIRED",
     "mfa_enrollment_required"},
    {"AdminWithUnverifiedEnrolment",
     {.role = Role::Admin, .mfa = Mfa::Unverified},
     {},
     {},
     401,
     "MFA_REQUIRED",
     "mfa_enrollment_required"},
    {"AdminWithVerifiedEnrolment", {.role = Role::Admin}, {}},
    {"OperatorNeedsNoEnrolment", {.role = Role::Operator, .mfa = Mfa::None}, {}},
    {"DeveloperNeedsNoEnrolment", {.role = Role::Developer, .mfa = Mfa::Unverified}, {}},
    {"ViewerNeedsNoEnrolment", {.role = Role::Viewer, .mfa = Mfa::None}, {}},
    {"OwnerEnrolsWithoutEnrolment",
     {.role = Role::Owner, .mfa = Mfa::None},
     at("POST", "/v1/auth/mfa/enroll")},
    {"OwnerVerifiesWithoutVerifiedEnrolment",
     {.role = Role::Owner, .mfa = Mfa::Unverified},
     at("POST", "/v1/auth/mfa/verify")},
    {"AdminRegeneratesBackupCodesWithoutEnrolment",
     {.role = Role::Admin, .mfa = Mfa::None},
     at("POST", "/v1/auth/mfa/backup-codes/regenerate")},
    {"MfaResetOfAnotherUserNeedsEnrolment",
     {.role = Role::Owner, .mfa = Mfa::None},
     at("DELETE", "/v1/auth/mfa/users/usr_someone"),
     {},
     401,
     "MFA_REQUIRED",
     "mfa_enrollment_required"},

    // Capabilities: role defaults, then overrides.
    {"ViewerLacksManageMembers",
     kViewer,
     at("GET", "/v1/admin/users"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"AdminHoldsManageMembers", {.role = Role::Admin}, at("GET", "/v1/admin/users")},
    {"GrantGivesTheCapability",
     {.overrides = {{Capability::ManageMembers, CapabilityEffect::Grant}}},
     at("GET", "/v1/admin/users")},
    {"GrantNotYetExpiredGivesTheCapability",
     {.overrides = {{Capability::ManageMembers, CapabilityEffect::Grant, kNow + kHour}}},
     at("GET", "/v1/admin/users")},
    {"ExpiredGrantGivesNothing",
     {.overrides = {{Capability::ManageMembers, CapabilityEffect::Grant, kNow}}},
     at("GET", "/v1/admin/users"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"DenyTakesADefaultAway",
     {.role = Role::Admin, .overrides = {{Capability::ManageMembers, CapabilityEffect::Deny}}},
     at("GET", "/v1/admin/users"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"AdminLacksManageFinancialCap",
     {.role = Role::Admin},
     at("PUT", "/v1/admin/financial-cap"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"OwnerHoldsManageFinancialCap", kOwner, at("PUT", "/v1/admin/financial-cap")},
    {"ModelChangesNeedManageProviders",
     {.role = Role::Operator},
     at("PATCH", "/v1/admin/models/mdl_1"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"ModelReadsNeedNoCapability", {.role = Role::Operator}, at("GET", "/v1/admin/models")},
    {"SystemConfigChangesNeedConfigureVelmora",
     {.role = Role::Operator},
     at("PATCH", "/v1/admin/system-config"),
     {},
     403,
     "SCOPE_DENIED",
     "insufficient_capability"},
    {"AdminChangesSystemConfig", {.role = Role::Admin}, at("PATCH", "/v1/admin/system-config")},
    {"HeadNeedsTheCapabilityOfGet",
     kViewer,
     at("HEAD", "/v1/admin/audit-logs"),
     {},
     403,
     "",
     "insufficient_capability"},

    // The console allow-list, after MFA and before capabilities.
    {"PeerOutsideTheList",
     kOwner,
     at("GET", "/v1/admin/organization"),
     {kAllowlist},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
    {"PeerInsideTheList", kOwner, at("GET", "/v1/admin/organization"), {{"127.0.0.0/8"}}},
    {"ListAppliesToEveryRole",
     kViewer,
     at("GET", "/v1/admin/organization"),
     {kAllowlist},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
    {"ListIsCheckedAfterMfa",
     {.role = Role::Owner, .mfa = Mfa::None},
     at("GET", "/v1/admin/organization"),
     {kAllowlist},
     401,
     "MFA_REQUIRED",
     "mfa_enrollment_required"},
    {"ListIsCheckedBeforeCapabilities",
     kViewer,
     at("GET", "/v1/admin/users"),
     {kAllowlist},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
    {"MfaSetupRoutesIgnoreTheList",
     {.role = Role::Owner, .mfa = Mfa::Unverified},
     at("POST", "/v1/auth/mfa/verify"),
     {kAllowlist}},
    {"NoListNoCheck", kOwner, forwarded("garbage"), {}},
    {"ForwardedForIgnoredWithoutTrustedHops",
     kOwner,
     forwarded("10.1.2.3"),
     {kAllowlist},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
    {"OneHopInsideTheList", kOwner, forwarded("10.1.2.3"), {kAllowlist, 1}},
    {"OneHopTakesWhatTheProxySaw",
     kOwner,
     forwarded("10.1.2.3, 192.168.1.1"),
     {kAllowlist, 1},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
    {"OneHopIgnoresWhatTheClientWrote",
     kOwner,
     forwarded("192.168.1.1, 10.1.2.3"),
     {kAllowlist, 1}},
    {"TwoHops", kOwner, forwarded("203.0.113.9, 10.9.9.9, 172.16.0.1"), {kAllowlist, 2}},
    {"ForwardedIpv6", kOwner, forwarded("2001:db8::7"), {kAllowlist, 1}},
    {"ForwardedMappedIpv4", kOwner, forwarded("::ffff:10.2.3.4"), {kAllowlist, 1}},
    {"ForwardedEntryWithPortFallsBackToThePeer",
     kOwner,
     forwarded("10.1.2.3:8080"),
     {kAllowlist, 1},
     403,
     "IP_DENIED",
     "ip_not_allowed"},
};
// clang-format on

class ConsoleSessionPolicy : public testing::TestWithParam<Case> {
 protected:
  // One migrated database serves every row of the suite; rows stay apart because each seeds its
  // own organization, user and session.
  static void SetUpTestSuite() {
    backend_ = new Backend(testing_support::create_migrated_database());
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static Backend* backend_;
};
// Stays null outside the suite's set-up and tear-down, so it must only be used inside the tests.
Backend* ConsoleSessionPolicy::backend_ = nullptr;

TEST_P(ConsoleSessionPolicy, AuthenticatesAndAuthorizes) {
  const Case& c = GetParam();
  // The seeded session, user and membership are built to the row's spec, and the request then
  // presents `who.token`.
  const Seeded who = run_blocking(seed_member(*backend_, c.member));
  // A new server per row applies that row's allow-list and hop count over the shared database.
  auto server = serve(backend_->state, c.server);
  // Built from the row name, so each row's request id is unique; this lets the recorded entries be
  // matched to this request alone.
  const std::string request_id = "req-" + c.name;

  const auto res = send(server->port(), c.call, who, request_id);

  EXPECT_EQ(res.status, c.status) << res.body;
  EXPECT_EQ(code_of(res), c.code) << res.body;
  EXPECT_EQ(res.header("x-request-id"), request_id);
  // A 200 without any Authorization header only happens on a route the layer leaves public, where
  // no user is attached.
  if (c.status == 200 && c.call.present == Present::Nothing) {
    EXPECT_EQ(res.body, "anonymous");
  } else if (c.status == 200) {
    EXPECT_EQ(res.body, user_body(who, c.member.role));
  }

  // Read after the response has arrived, so a refusal's audit entry and event must already be
  // written by the time the client gets its answer.
  const Records records = run_blocking(records_of(*backend_, who.org));
  if (c.reason.empty()) {
    EXPECT_TRUE(records.audit.empty());
    EXPECT_TRUE(records.events.empty());
  } else {
    expect_denial_recorded(records, who, c.call.path, request_id, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConsoleSessionPolicy, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Lookups against a database that lost one table: every one fails closed with 500, logged once;
// a failed capability lookup is also recorded.
struct FailureCase {
  // `table` is the table renamed away to make one lookup fail; `message` is the single error log
  // expected from the policy.
  std::string name;
  std::string table;
  std::string message;
  std::string reason;  // recorded denial, or empty
};

// Only the capability lookup failure also leaves a denial record, with reason
// "capability_backend"; the other four lookups fail before anything is recorded.
const std::vector<FailureCase> kFailureCases = {
    {"Session", "user_sessions", "console_session_policy: session lookup failed", ""},
    {"User", "users", "console_session_policy: user lookup failed", ""},
    {"Role", "organization_members", "console_session_policy: role lookup failed", ""},
    {"Mfa", "user_mfa", "console_session_policy: mfa lookup failed", ""},
    {"Capability", "user_capability_overrides",
     "console_session_policy: effective capability lookup failed", "capability_backend"},
};

class ConsoleSessionLookupFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ConsoleSessionLookupFailure, AnswersInternalErrorAndLogs) {
  const FailureCase& c = GetParam();
  // Each row gets its own database, because renaming a table would break every other row sharing
  // it.
  Backend backend(testing_support::create_migrated_database());
  // An owner, so the MFA lookup runs; GET /v1/admin/users, so the capability lookup runs.
  const Seeded who = run_blocking(seed_member(backend, kOwner));
  // For example, the "users" row runs "ALTER TABLE kestro.users RENAME TO users_gone", so the user
  // lookup no longer finds its table.
  const std::string rename = "ALTER TABLE kestro." + c.table + " RENAME TO " + c.table + "_gone";
  run_blocking(execute(backend, rename));
  // No allow-list and no trusted hops, so only the lookups under test can fail.
  auto server = serve(backend.state, {});
  const std::string request_id = "req-fail-" + c.name;

  // Capture starts before the request is sent, so the policy's log of the failure is caught.
  testing_support::LogCapture logs;
  const auto res = send(server->port(), at("GET", "/v1/admin/users"), who, request_id);

  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(
      res.body,
      R"({"error":{"type":"internal_error","code":"INTERNAL_ERROR","message":"Error interno.","request_id":")" +
          request_id + R"("}})");
  // Only events from the policy's target are counted, since other layers may log too; exactly one
  // must come from it.
  int logged = 0;
  for (const auto& e : logs.events()) {
    if (e.target != "kestro_api::middleware::console_session_policy") continue;
    ++logged;
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.message, c.message);
    // The failure's cause travels in a "reason" field, which must not be empty.
    EXPECT_FALSE(e.fields.at("reason").empty());
  }
  EXPECT_EQ(logged, 1);

  const Records records = run_blocking(records_of(backend, who.org));
  if (c.reason.empty()) {
    EXPECT_TRUE(records.audit.empty());
    EXPECT_TRUE(records.events.empty());
  } else {
    expect_denial_recorded(records, who, "/v1/admin/users", request_id, c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ConsoleSessionLookupFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace console_session_pgtest
}  // namespace kestro::api
