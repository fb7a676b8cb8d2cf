// The catalog-oracle routes through a real socket and the whole router, over the PostgreSQL
// repositories, the Redis-cached capability resolver and the built-in signed catalog: the sync and
// what it writes, the curated view, both lists, the proposal read and decision with every refusal
// (the plain-text ones included), organizations kept apart, concurrent decisions, and an audit
// store that fails without changing any answer.
//
// Each test runs in its own process on a fresh database, so the instance-wide tables (events,
// snapshots) start empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app_state.hpp"
#include "api/routes/api_router.hpp"
#include "application/ports/clock.hpp"
#include "application/ports/oracle_event_repo.hpp"
#include "infra/cache/capability_resolver.hpp"
#include "infra/catalog_sync/offline_catalog_source.hpp"
#include "infra/pg/pool.hpp"
#include "infra/redis/redis_client.hpp"
#include "infra/repos/pg_audit_log_repo.hpp"
#include "infra/repos/pg_capability_override_repo.hpp"
#include "infra/repos/pg_catalog_proposal_repo.hpp"
#include "infra/repos/pg_catalog_snapshot_repo.hpp"
#include "infra/repos/pg_mfa_repo.hpp"
#include "infra/repos/pg_oracle_event_repo.hpp"
#include "infra/repos/pg_org_member_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_security_event_repo.hpp"
#include "infra/repos/pg_session_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/http/test_client.hpp"
#include "support/http/test_server.hpp"
#include "support/run_blocking.hpp"
#include "support/test_env.hpp"

namespace kestro::api {
namespace admin_oracle_pgtest {
namespace {

namespace asio = boost::asio;
using domain::Role;
using testing_support::run_blocking;
using testing_support::TestResponse;

// Every timestamp in these tests is derived from this fixed instant. Sessions are seeded to expire
// one hour after it, and the clock below never moves, so they stay live however long a test takes.
const domain::Timestamp kNow{std::chrono::seconds(2'000'000'000)};
constexpr auto kHour = std::chrono::hours(1);

// Handed both to the auth state and to the capability resolver, so every expiry and validity check
// compares against kNow and never against the wall clock.
class FixedClock final : public app::Clock {
 public:
  domain::Timestamp now() const override { return kNow; }
};

template <typename T>
T must(std::expected<T, app::RepositoryError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().debug());
  return std::move(*r);
}

// Same as above for operations that return no value.
inline void must(std::expected<void, app::RepositoryError> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().debug());
}

// Drops the first four characters of a freshly generated organization id and keeps the rest.
// Slugs, e-mails and request ids built from it then differ between members seeded into the same
// database.
std::string unique_suffix() { return std::string(domain::OrgId::new_id().view().substr(4)); }

// The repositories over one fresh database, on an io_context of their own.
class Backend {
 public:
  // The two threads start running the io_context before the pool exists. The work guard keeps
  // run() from returning while no work is queued yet.
  Backend() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    infra::pg::PoolOptions options;
    // Each Backend gets a newly created, migrated database. The sync test relies on this: its
    // instance-wide snapshot table starts empty.
    options.url = testing_support::create_migrated_database();
    options.acquire_timeout = std::chrono::seconds(10);
    pool_.emplace(ioc_.get_executor(), std::move(options));
    auto redis =
        infra::redis::build_redis_client(ioc_.get_executor(), testing_support::test_redis_url());
    // A Redis client that cannot be built aborts the whole test instead of leaving the capability
    // checker half-made.
    if (!redis) throw std::runtime_error(redis.error().cause);
    auto source = infra::sign_offline_catalog();
    // The built-in catalog is signed here. A signing failure throws with its message, so no test
    // runs without a curated source.
    if (!source) throw std::runtime_error(source.error());

    auto clock = std::make_shared<FixedClock>();
    auto overrides = std::make_shared<infra::PgCapabilityOverrideRepo>(*pool_);
    orgs = std::make_shared<infra::PgOrgRepo>(*pool_);
    state.auth.clock = clock;
    state.auth.token_issuer = std::make_shared<infra::OpaqueTokenIssuer>();
    state.auth.user_repo = std::make_shared<infra::PgUserRepo>(*pool_);
    state.auth.member_repo = std::make_shared<infra::PgOrgMemberRepo>(*pool_);
    state.auth.session_repo = std::make_shared<infra::PgSessionRepo>(*pool_);
    state.auth.mfa_repo = std::make_shared<infra::PgMfaRepo>(*pool_);
    state.auth.audit_sink = std::make_shared<infra::PgAuditLogRepo>(*pool_);
    state.auth.security_sink = std::make_shared<infra::PgSecurityEventRepo>(*pool_);
    // Console capability checks go through the Redis-cached resolver, which reads overrides from
    // PostgreSQL. The Operator test's 403 answers therefore come from the real resolver.
    state.console_policy.capability_checker = resolver_capability_checker(
        std::make_shared<infra::CachedCapabilityResolver>(std::move(*redis), overrides, clock));
    state.oracle_events = std::make_shared<infra::PgOracleEventRepo>(*pool_);
    state.catalog_proposals = std::make_shared<infra::PgCatalogProposalRepo>(*pool_);
    state.catalog_snapshots = std::make_shared<infra::PgCatalogSnapshotRepo>(*pool_);
    // The sync route reads this signed source; the curated view shows what the sync stored from
    // it.
    state.curated_catalog = std::move(*source);
  }

  // Teardown order matters. The state and the org repository were built over the pool, so they are
  // dropped first. The pool goes next. Only then is the work guard released and the io_context
  // stopped, so both run() loops return and join does not hang.
  ~Backend() {
    state = AppState{};
    orgs.reset();
    pool_.reset();
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  infra::pg::Pool& pool() { return *pool_; }

  // The template each server copies. Tests also call its repositories directly to seed data and to
  // check what the routes wrote.
  AppState state;
  std::shared_ptr<app::OrgRepo> orgs;

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  // Held in an optional so it can be built after the threads start and destroyed explicitly before
  // the io_context.
  std::optional<infra::pg::Pool> pool_;
};

struct Member {
  domain::OrgId org;
  domain::UserId user;
  // The plain access token, sent as the Bearer credential. Only its hash is stored.
  std::string token;
};

// A member of a new organization with a live session and verified MFA, as the console layer
// wants an admin.
asio::awaitable<Member> seed_member(Backend& b, Role role) {
  const auto& auth = b.state.auth;
  // Slug and e-mail carry a unique suffix, so several members can be seeded into one database
  // without clashing.
  app::NewOrganization new_org{"t-" + unique_suffix(), "Org"};
  auto org_result = co_await b.orgs->insert(std::move(new_org));
  auto org = must(std::move(org_result), "insert org");
  app::NewUser new_user{org.id, "u-" + unique_suffix() + "@example.test", "User", "hash"};
  auto user_result =
      co_await auth.user_repo->insert_with_status(std::move(new_user), domain::UserStatus::Active);
  auto user = must(std::move(user_result), "insert user");
  domain::OrgMember membership{org.id, user.id, role};
  auto upserted = co_await auth.member_repo->upsert(std::move(membership));
  must(std::move(upserted), "insert membership");
  // Both tokens are issued, but only their hashes reach the session row. The plain refresh token
  // is discarded, since the tests never refresh.
  auto access = auth.token_issuer->issue_access();
  auto refresh = auth.token_issuer->issue_refresh();
  // Expiry is one hour after kNow and refresh is 24 hours after it. Under the fixed clock the
  // session stays valid for the whole test.
  app::NewUserSession new_session{.user_id = user.id,
                                  .access_token_hash = access.hash,
                                  .refresh_token_hash = refresh.hash,
                                  .expires_at = kNow + kHour,
                                  .refresh_expires_at = kNow + 24 * kHour};
  auto session = co_await auth.session_repo->insert(std::move(new_session));
  must(std::move(session), "insert session");
  app::NewUserMfa enrolment{org.id, user.id, {1, 2, 3}};
  auto enrolled = co_await auth.mfa_repo->insert(std::move(enrolment));
  must(std::move(enrolled), "insert mfa");
  // MFA is marked verified one hour before kNow, so the console layer sees a verified enrolment
  // for this member.
  auto verified = co_await auth.mfa_repo->mark_verified(org.id, user.id, kNow - kHour);
  must(std::move(verified), "verify mfa");
  co_return Member{org.id, user.id, std::string(access.token.view())};
}

// Copies the given state into a shared AppState, so a test can hand in an altered copy, as the
// failing-audit test does, without touching the Backend's own state.
std::unique_ptr<testing_support::TestServer> serve(const AppState& base) {
  auto state = std::make_shared<AppState>(base);
  return std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
}

// Defaults to a JSON GET. The content type is only sent when there is a body.
struct Call {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> body{};
  std::optional<std::string> content_type = "application/json";
};

// Opens a new HTTP/1 connection per request and gives each request a distinct x-request-id.
TestResponse send(std::uint16_t port, const Member& who, const Call& call) {
  testing_support::TestRequest req{call.method, call.target,
                                   {{"authorization", "Bearer " + who.token},
                                    {"x-request-id", "req-" + unique_suffix()}},
                                   call.body};
  // The header is added only when both a body and a content type are set. Clearing content_type
  // therefore sends a body with no content-type header, as the NoContentType case needs.
  if (call.body && call.content_type) req.headers.emplace_back("content-type", *call.content_type);
  auto client = testing_support::connect_client(testing_support::Protocol::Http1, port);
  return client->send(req);
}

TestResponse get(std::uint16_t port, const Member& who, std::string target) {
  return send(port, who, Call{.target = std::move(target)});
}

// Builds the POST to a proposal's decide path. The id is inserted as given, so malformed or
// foreign ids can be tested too.
Call decide(const std::string& id, std::string body) {
  return Call{.method = "POST",
              .target = "/v1/admin/oracle/proposals/" + id + "/decide",
              .body = std::move(body)};
}

// The error body's code, message and param ("-" when absent); empty for a non-JSON body.
std::string error_of(const TestResponse& res) {
  auto parsed = boost::json::parse(res.body);
  const auto& error = parsed.at("error").as_object();
  const auto* param = error.if_contains("param");
  // The three parts are joined with single spaces. An absent param shows as "-", as in every
  // RESOURCE_NOT_FOUND expectation.
  return std::string(error.at("code").as_string()) + " " +
         std::string(error.at("message").as_string()) + " " +
         (param ? std::string(param->as_string()) : std::string("-"));
}

// Reads straight from the PostgreSQL sink in the Backend's state, even when a server was given
// another sink. It shows what actually reached the database.
std::vector<app::AuditLogEntry> audit_of(Backend& b, const domain::OrgId& org) {
  auto page = run_blocking(b.state.auth.audit_sink->list(org, app::AuditLogQuery{}));
  return must(std::move(page), "list audit").items;
}

// Reads proposals through the repository with the default query, independently of the list route
// under test.
std::vector<app::CatalogProposal> proposals_of(Backend& b, const domain::OrgId& org) {
  return must(run_blocking(b.state.catalog_proposals->list(org, app::CatalogProposalQuery{})),
              "list proposals");
}

// Route bodies are compared byte for byte with these, so key order and the literal null both
// matter.
const std::string kSynced = R"({"proposals_created":1,"snapshot_updated":true,"skip_reason":null})";
// The answer when the catalog version is already applied: nothing created, snapshot untouched.
const std::string kAlreadySynced =
    R"({"proposals_created":0,"snapshot_updated":false,"skip_reason":"snapshot ya procesado"})";

TEST(AdminOracleRoutes, SyncStoresOneProposalOnceAndTheCuratedViewFollows) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  auto other = run_blocking(seed_member(b, Role::Owner));
  auto server = serve(b.state);

  // Before any sync there is no snapshot, so the curated view answers 404 and not an empty
  // catalog.
  auto before = get(server->port(), admin, "/v1/admin/catalog/curated");
  EXPECT_EQ(before.status, 404U);
  EXPECT_EQ(error_of(before), "RESOURCE_NOT_FOUND Recurso no encontrado. -");

  auto first = send(server->port(), admin, Call{.method = "POST", .target = "/v1/admin/catalog/sync"});
  EXPECT_EQ(first.status, 200U);
  EXPECT_EQ(first.body, kSynced);

  // The sync created exactly one pending proposal, not tied to any oracle event, whose summary
  // counts the catalog's providers and models.
  auto proposals = proposals_of(b, admin.org);
  ASSERT_EQ(proposals.size(), 1U);
  EXPECT_EQ(proposals[0].status, domain::ProposalStatus::Pending);
  EXPECT_EQ(proposals[0].oracle_event_id, std::nullopt);
  EXPECT_EQ(proposals[0].summary, "Catalogo curado actualizado: 2 proveedores, 4 modelos");
  auto snapshot = must(run_blocking(b.state.catalog_snapshots->latest()), "latest");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->applied);
  EXPECT_EQ(snapshot->version, "2026.05.1");
  // The sync writes one audit entry with no resource id. new_value is compared as parsed JSON, so
  // its key order does not matter.
  auto audit = audit_of(b, admin.org);
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].action, "oracle_catalog.sync");
  EXPECT_EQ(audit[0].resource_type, "catalog_snapshot");
  EXPECT_EQ(audit[0].resource_id, std::nullopt);
  EXPECT_EQ(boost::json::parse(audit[0].new_value.value_or("")),
            boost::json::parse(R"({"version":"2026.05.1","proposals_created":1})"));

  // The version is applied for the instance: no organization syncs it again, nothing is written.
  for (const Member* who : {&admin, &other}) {
    auto again = send(server->port(), *who, Call{.method = "POST", .target = "/v1/admin/catalog/sync"});
    EXPECT_EQ(again.status, 200U);
    EXPECT_EQ(again.body, kAlreadySynced);
  }
  EXPECT_EQ(proposals_of(b, admin.org).size(), 1U);
  EXPECT_TRUE(proposals_of(b, other.org).empty());
  EXPECT_EQ(audit_of(b, admin.org).size(), 1U);
  EXPECT_TRUE(audit_of(b, other.org).empty());

  // The view carries the stored snapshot's id and hash. The signature, privacy notes, tokenizer
  // and cached input price are left out of the answer.
  auto view = get(server->port(), admin, "/v1/admin/catalog/curated");
  ASSERT_EQ(view.status, 200U) << view.body;
  auto body = boost::json::parse(view.body).as_object();
  const auto& shown = body.at("snapshot").as_object();
  EXPECT_EQ(shown.at("id").as_string(), snapshot->id.str());
  EXPECT_EQ(shown.at("version").as_string(), "2026.05.1");
  EXPECT_EQ(shown.at("source_url").as_string(), "offline://fixture");
  EXPECT_EQ(shown.at("payload_hash").as_string(), snapshot->payload_hash);
  EXPECT_EQ(shown.at("applied").as_bool(), true);
  EXPECT_FALSE(shown.contains("signature"));
  ASSERT_EQ(body.at("providers").as_array().size(), 2U);
  const auto& provider = body.at("providers").as_array()[0].as_object();
  EXPECT_EQ(provider.at("external_id").as_string(), "openai");
  EXPECT_FALSE(provider.contains("privacy_notes"));
  ASSERT_EQ(body.at("models").as_array().size(), 4U);
  const auto& model = body.at("models").as_array()[1].as_object();
  EXPECT_EQ(model.at("external_name").as_string(), "gpt-4o-mini");
  EXPECT_EQ(model.at("pricing_input").as_double(), 0.00015);
  EXPECT_EQ(model.at("capabilities"), boost::json::parse(R"(["text","tools"])"));
  EXPECT_FALSE(model.contains("tokenizer"));
  EXPECT_FALSE(model.contains("pricing_input_cached"));
  // A second read returns the same bytes, so the view is stable across requests.
  EXPECT_EQ(get(server->port(), admin, "/v1/admin/catalog/curated").body, view.body);
}

// A proposal of `org` stored through the repository.
app::CatalogProposal add_proposal(Backend& b, const domain::OrgId& org) {
  // Inserted without an oracle event, with summary "s" and a small JSON diff. The read test checks
  // that diff comes back as a JSON object.
  return must(run_blocking(b.state.catalog_proposals->insert(
                  app::NewCatalogProposal{org, std::nullopt, "s", R"({"version":"v"})"})),
              "insert proposal");
}

TEST(AdminOracleRoutes, ListsAndReadsAreConfinedAndRefuseBadInput) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  // Two admins of separate organizations, to show that proposals stay apart while events are
  // shared.
  auto other = run_blocking(seed_member(b, Role::Admin));
  auto server = serve(b.state);
  std::vector<app::CatalogProposal> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(add_proposal(b, admin.org));
  auto foreign = add_proposal(b, other.org);
  auto event = must(run_blocking(b.state.oracle_events->insert(
                        app::NewOracleEvent{"catalog_sync", "invalid_signature", R"({"a":1})",
                                            domain::Severity::High})),
                    "insert event");

  // Events belong to the instance: both organizations see the same list.
  auto events_admin = get(server->port(), admin, "/v1/admin/oracle/events");
  // Events have no organization, so both admins get byte-identical lists.
  auto events_other = get(server->port(), other, "/v1/admin/oracle/events");
  ASSERT_EQ(events_admin.status, 200U);
  EXPECT_EQ(events_admin.body, events_other.body);
  auto events = boost::json::parse(events_admin.body);
  ASSERT_EQ(events.at("items").as_array().size(), 1U);
  EXPECT_EQ(events.at("items").as_array()[0].at("id").as_string(), event.id.str());
  EXPECT_EQ(events.at("items").as_array()[0].at("payload"), boost::json::parse(R"({"a":1})"));
  EXPECT_EQ(events.at("items").as_array()[0].at("severity").as_string(), "high");
  EXPECT_EQ(events.at("has_more").as_bool(), false);
  // With limit=0 no items fit, but one event exists, so has_more is true.
  EXPECT_EQ(boost::json::parse(get(server->port(), admin, "/v1/admin/oracle/events?limit=0").body)
                .at("has_more")
                .as_bool(),
            true);

  // Pages of two: the first is full, the second holds the rest.
  auto page1 = boost::json::parse(get(server->port(), admin, "/v1/admin/oracle/proposals?limit=2").body);
  ASSERT_EQ(page1.at("items").as_array().size(), 2U);
  EXPECT_TRUE(page1.at("has_more").as_bool());
  const std::string last(page1.at("items").as_array()[1].at("id").as_string());
  auto page2 = boost::json::parse(
      get(server->port(), admin, "/v1/admin/oracle/proposals?limit=2&after_id=" + last).body);
  ASSERT_EQ(page2.at("items").as_array().size(), 1U);
  EXPECT_FALSE(page2.at("has_more").as_bool());
  std::vector<std::string> listed;
  for (const auto& page : {page1, page2}) {
    for (const auto& item : page.at("items").as_array()) {
      listed.emplace_back(item.at("id").as_string());
      EXPECT_EQ(item.at("organization_id").as_string(), admin.org.str());
    }
  }
  EXPECT_EQ(listed.size(), 3U);
  // The other organization's proposal never appears on any page.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), foreign.id.str()), 0);

  // A freshly inserted proposal reads back as pending, with null decider, decision time and event.
  auto one = get(server->port(), admin, "/v1/admin/oracle/proposals/" + mine[0].id.str());
  ASSERT_EQ(one.status, 200U);
  auto shown = boost::json::parse(one.body).as_object();
  EXPECT_EQ(shown.at("status").as_string(), "pending");
  EXPECT_TRUE(shown.at("decided_by").is_null());
  EXPECT_TRUE(shown.at("decided_at").is_null());
  EXPECT_TRUE(shown.at("oracle_event_id").is_null());
  EXPECT_EQ(shown.at("diff"), boost::json::parse(R"({"version":"v"})"));

  struct Case {
    std::string name;
    std::string target;
    unsigned status;
    // The query reader's refusals are plain text, not the JSON error shape, so they are matched by
    // prefix and content type instead.
    std::string error;  // code, message and param; "plain" for the query reader's text
  };
  const std::string kPlain = "plain";
  // Order of checks, traced: in CursorReportedBeforeStatus both after_id and status are bad, and
  // the error names after_id. Malformed or foreign proposal ids get 404 rather than 400.
  const std::vector<Case> cases = {
      {"NegativeLimit", "/v1/admin/oracle/events?limit=-1", 400, kPlain},
      {"EmptyLimit", "/v1/admin/oracle/proposals?limit=", 400, kPlain},
      {"KindTwice", "/v1/admin/oracle/events?kind=a&kind=b", 400, kPlain},
      {"EventCursorOfAProposal", "/v1/admin/oracle/events?after_id=" + mine[0].id.str(), 400,
       "INVALID_FIELD ID de evento inválido. after_id"},
      {"EmptyEventCursor", "/v1/admin/oracle/events?after_id=", 400,
       "INVALID_FIELD ID de evento inválido. after_id"},
      {"StatusInOtherCase", "/v1/admin/oracle/proposals?status=Pending", 400,
       "INVALID_FIELD Estado de propuesta inválido. status"},
      {"CursorReportedBeforeStatus", "/v1/admin/oracle/proposals?after_id=x&status=nope", 400,
       "INVALID_FIELD ID de propuesta inválido. after_id"},
      {"EventIdAsProposal", "/v1/admin/oracle/proposals/" + event.id.str(), 404,
       "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
      {"ShortProposalId", "/v1/admin/oracle/proposals/prp_" + std::string(25, 'a'), 404,
       "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
      {"AnotherOrganizationsProposal", "/v1/admin/oracle/proposals/" + foreign.id.str(), 404,
       "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = get(server->port(), admin, c.target);
    EXPECT_EQ(res.status, c.status);
    // Plain answers must start with the reader's message and be served as text/plain.
    if (c.error == kPlain) {
      EXPECT_TRUE(res.body.starts_with("Failed to deserialize query string")) << res.body;
      EXPECT_TRUE(res.header("content-type").value_or("").starts_with("text/plain"));
    } else {
      EXPECT_EQ(error_of(res), c.error);
    }
  }
}

TEST(AdminOracleRoutes, DecisionRefusalsAnswerExactlyAndChangeNothing) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  auto other = run_blocking(seed_member(b, Role::Admin));
  auto server = serve(b.state);
  auto pending = add_proposal(b, admin.org);
  auto decided = add_proposal(b, admin.org);
  auto foreign = add_proposal(b, other.org);
  // One proposal is decided first so that AlreadyDecided has a target. This writes the single
  // audit entry that must still be the only one at the end.
  auto approved = send(server->port(), admin,
                       decide(decided.id.str(), R"({"decision":"approve","comment":"ok"})"));
  ASSERT_EQ(approved.status, 200U) << approved.body;
  auto approved_body = boost::json::parse(approved.body);
  EXPECT_EQ(approved_body.at("status").as_string(), "approved");
  EXPECT_EQ(approved_body.at("decided_by").as_string(), admin.user.str());
  EXPECT_FALSE(approved_body.at("decided_at").is_null());
  ASSERT_EQ(audit_of(b, admin.org).size(), 1U);

  const std::string id = pending.id.str();
  struct Case {
    std::string name;
    Call call;
    unsigned status;
    std::string answer;  // the error's code, message and param, or the plain text's beginning
  };
  // Same valid body twice: one copy with no content type and one sent as text/plain. Both get 415.
  Call no_type = decide(id, R"({"decision":"approve","comment":"c"})");
  no_type.content_type = std::nullopt;
  Call text_type = decide(id, R"({"decision":"approve","comment":"c"})");
  text_type.content_type = "text/plain";
  // Order of checks, traced: a malformed id with a bad decision gets 404, so the path id is
  // checked first. A well-formed but missing id with an empty comment gets the comment error, so
  // the body is validated before the lookup. A bad decision is reported before a blank comment.
  const std::vector<Case> cases = {
      {"NoContentType", no_type, 415, "Expected request with `Content-Type: application/json`"},
      {"TextContentType", text_type, 415,
       "Expected request with `Content-Type: application/json`"},
      {"NotJson", decide(id, "nope"), 400, "Failed to parse the request body as JSON"},
      {"CutShort", decide(id, R"({"decision":"approve")"), 400,
       "Failed to parse the request body as JSON"},
      {"NoComment", decide(id, R"({"decision":"approve"})"), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"NullComment", decide(id, R"({"decision":"approve","comment":null})"), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"DecisionTwice",
       decide(id, R"({"decision":"approve","decision":"reject","comment":"c"})"), 422,
       "Failed to deserialize the JSON body into the target type"},
      {"TooLarge", decide(id, std::string(2'097'153, ' ')), 413,
       "Failed to buffer the request body"},
      {"MalformedIdBeforeDecision", decide("prp_" + std::string(25, 'a'),
                                           R"({"decision":"nope","comment":""})"),
       404, "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
      {"EventId", decide(domain::OracleEventId::new_id().str(),
                         R"({"decision":"approve","comment":"c"})"),
       404, "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
      {"DecisionInOtherCase", decide(id, R"({"decision":"Approve","comment":"c"})"), 400,
       "INVALID_FIELD El campo decision debe ser \"approve\" o \"reject\". decision"},
      {"DecisionBeforeComment", decide(id, R"({"decision":"approved","comment":""})"), 400,
       "INVALID_FIELD El campo decision debe ser \"approve\" o \"reject\". decision"},
      {"BlankComment", decide(id, R"({"decision":"reject","comment":"   "})"), 400,
       "INVALID_FIELD El comentario de decisión es obligatorio. comment"},
      {"LongComment", decide(id, R"({"decision":"reject","comment":")" + std::string(2001, 'x') +
                                     R"("})"),
       400, "INVALID_FIELD El comentario excede el largo máximo. comment"},
      {"EmptyCommentOnMissingProposal",
       decide(domain::CatalogProposalId::new_id().str(), R"({"decision":"reject","comment":""})"),
       400, "INVALID_FIELD El comentario de decisión es obligatorio. comment"},
      {"NulInComment", decide(id, R"({"decision":"reject","comment":"no\u0000"})"), 400,
       "INVALID_FIELD El valor contiene un carácter no admitido. comment"},
      {"AlreadyDecided", decide(decided.id.str(), R"({"decision":"reject","comment":"c"})"), 400,
       "INVALID_FIELD La propuesta ya fue decidida y no puede modificarse. status"},
      {"AnotherOrganizationsProposal",
       decide(foreign.id.str(), R"({"decision":"approve","comment":"c"})"), 404,
       "RESOURCE_NOT_FOUND Recurso no encontrado. -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(server->port(), admin, c.call);
    EXPECT_EQ(res.status, c.status);
    // Structured errors are recognised by their code prefix. Everything else is a plain-text
    // framework refusal.
    if (c.answer.starts_with("INVALID_FIELD") || c.answer.starts_with("RESOURCE_NOT_FOUND")) {
      EXPECT_EQ(error_of(res), c.answer);
    } else {
      EXPECT_TRUE(res.body.starts_with(c.answer)) << res.body;
      EXPECT_TRUE(res.header("content-type").value_or("").starts_with("text/plain"));
    }
  }
  // After every refusal, both proposals read back unchanged and no audit entry was added, so no
  // refused request wrote anything.
  auto still = must(run_blocking(b.state.catalog_proposals->find(admin.org, pending.id)), "find");
  EXPECT_EQ(still, pending);
  auto untouched = must(run_blocking(b.state.catalog_proposals->find(other.org, foreign.id)), "find");
  EXPECT_EQ(untouched, foreign);
  EXPECT_EQ(audit_of(b, admin.org).size(), 1U);
}

TEST(AdminOracleRoutes, ConcurrentDecisionsOfOneProposalHaveOneWinner) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  auto server = serve(b.state);
  auto proposal = add_proposal(b, admin.org);

  // Eight racers alternate approve and reject on the same proposal.
  constexpr int kRacers = 8;
  std::vector<TestResponse> answers(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // Each thread writes only its own slot of answers, so the shared vector needs no lock.
    racers.emplace_back([&, i] {
      const std::string decision = i % 2 == 0 ? "approve" : "reject";
      answers[i] = send(server->port(), admin,
                        decide(proposal.id.str(),
                               R"({"decision":")" + decision + R"(","comment":"racer"})"));
    });
  }
  for (auto& t : racers) t.join();

  // Every non-200 answer must be the already-decided refusal. Exactly one racer may win.
  int won = 0;
  int refused = 0;
  for (const auto& res : answers) {
    if (res.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(res.status, 400U);
      EXPECT_EQ(error_of(res),
                "INVALID_FIELD La propuesta ya fue decidida y no puede modificarse. status");
      ++refused;
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, kRacers - 1);
  auto audit = audit_of(b, admin.org);
  ASSERT_EQ(audit.size(), 1U);
  auto stored = must(run_blocking(b.state.catalog_proposals->find(admin.org, proposal.id)), "find");
  ASSERT_TRUE(stored.has_value());
  // Either decision may win the race, so the expected action comes from the stored status instead
  // of a fixed decision.
  EXPECT_EQ(audit[0].action, "oracle_proposal." + std::string(stored->status.text()));
}

TEST(AdminOracleRoutes, AFailingAuditStoreChangesNoAnswer) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  // Only the server's copy gets the failing sink. The Backend keeps its PostgreSQL sink, which
  // audit_of reads below.
  AppState failing = b.state;
  auto audit = std::make_shared<testing_support::FakeAuditLogRepo>();
  audit->fail_all(app::RepositoryError::backend("fallo de persistencia: audit down"));
  failing.auth.audit_sink = audit;
  auto server = serve(failing);

  // Despite the failing sink, the sync answers exactly as in the normal case.
  auto synced = send(server->port(), admin, Call{.method = "POST", .target = "/v1/admin/catalog/sync"});
  EXPECT_EQ(synced.status, 200U);
  EXPECT_EQ(synced.body, kSynced);
  auto proposals = proposals_of(b, admin.org);
  ASSERT_EQ(proposals.size(), 1U);
  auto decided = send(server->port(), admin,
                      decide(proposals[0].id.str(), R"({"decision":"reject","comment":"no"})"));
  EXPECT_EQ(decided.status, 200U) << decided.body;
  EXPECT_EQ(boost::json::parse(decided.body).at("status").as_string(), "rejected");
  // The fake kept no entries and nothing reached PostgreSQL, yet both answers were unchanged.
  EXPECT_TRUE(audit->appended().empty());
  EXPECT_TRUE(audit_of(b, admin.org).empty());
}

TEST(AdminOracleRoutes, EachPathCarriesOneMethod) {
  Backend b;
  auto admin = run_blocking(seed_member(b, Role::Admin));
  auto server = serve(b.state);
  const std::string id = domain::CatalogProposalId::new_id().str();
  // Each path is called with the method it does not carry. The wrong-method GET to sync must not
  // run it either.
  for (const Call& call : {Call{.target = "/v1/admin/oracle/proposals/" + id + "/decide"},
                           Call{.method = "POST", .target = "/v1/admin/oracle/proposals/" + id},
                           Call{.method = "POST", .target = "/v1/admin/catalog/curated"},
                           Call{.target = "/v1/admin/catalog/sync"}}) {
    SCOPED_TRACE(call.method + " " + call.target);
    EXPECT_EQ(send(server->port(), admin, call).status, 405U);
  }
  // No snapshot exists afterwards, confirming the GET to the sync path did nothing.
  EXPECT_FALSE(must(run_blocking(b.state.catalog_snapshots->latest()), "latest").has_value());
}

TEST(AdminOracleRoutes, AnOperatorWithoutTheCapabilityNeverReachesThem) {
  Backend b;
  // An Operator member passes session and MFA checks but lacks the capability these routes
  // require.
  auto operator_member = run_blocking(seed_member(b, Role::Operator));
  auto server = serve(b.state);
  for (const Call& call :
       {Call{.target = "/v1/admin/oracle/events"}, Call{.target = "/v1/admin/catalog/curated"},
        Call{.method = "POST", .target = "/v1/admin/catalog/sync"}}) {
    SCOPED_TRACE(call.target);
    auto res = send(server->port(), operator_member, call);
    EXPECT_EQ(res.status, 403U);
  }
  // The refused sync POST stored no snapshot.
  EXPECT_FALSE(must(run_blocking(b.state.catalog_snapshots->latest()), "latest").has_value());
}

}  // namespace
}  // namespace admin_oracle_pgtest
}  // namespace kestro::api
