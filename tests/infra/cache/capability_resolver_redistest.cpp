// The capability resolver against the Redis of scripts/test, a closed port and a private Redis
// whose default user may not run GET, SETEX or DEL.

#include "infra/cache/capability_resolver.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/cache/redis_fixture.hpp"
#include "support/fakes/fake_capability_override_repo.hpp"
#include "support/log_capture.hpp"
#include "support/private_redis.hpp"

namespace kestro::infra {
namespace capability_resolver_redistest {
namespace {

using domain::Capability;
using domain::CapabilityEffect;
using domain::Role;
using redis::Reply;
using testing_support::CapturedEvent;
using testing_support::LogCapture;
using namespace std::chrono_literals;

using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Returns the same timestamp on every call, so the resolver's expiry checks give the same result
// on every run.
class FixedClock final : public app::Clock {
 public:
  explicit FixedClock(domain::Timestamp t) : t_(t) {}
  domain::Timestamp now() const override { return t_; }

 private:
  domain::Timestamp t_;
};

// 2030-01-01T00:00:00Z: overrides that expired before it but after the real date tell the clocks
// apart.
const domain::Timestamp kNow = domain::Timestamp(1893456000s);

// "LEVEL target: message (error=...)" per event, for readable comparisons.
std::vector<std::string> lines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const CapturedEvent& e : logs.events()) {
    std::string line = e.level + " " + e.target + ": " + e.message;
    // Each captured field is appended as " (name=value)" in capture order, which gives the
    // "(error=...)" suffix in the expected lines.
    for (const auto& [name, value] : e.fields) line += " (" + name + "=" + value + ")";
    out.push_back(std::move(line));
  }
  return out;
}

// An error becomes the one-element list "error: <display>", so a failure fails the same name
// comparison instead of needing a separate check.
Names names(const app::CapabilityResolver::ResolveResult& r) {
  if (!r) return {"error: " + r.error().display()};
  return domain::capability_names(*r);
}

class CachedCapabilityResolverTest : public testing_support::RedisAdapterTest {
 protected:
  // Each override has a fresh id and targets the fixture's org and user, granted by that same
  // user. An empty expires_at means it never expires.
  void add_override(Capability c, CapabilityEffect effect,
                    std::optional<domain::Timestamp> expires_at = std::nullopt) {
    overrides_->add(domain::CapabilityOverride{.id = domain::CapabilityOverrideId::new_id(),
                                               .organization_id = org_,
                                               .user_id = user_,
                                               .capability_key = c,
                                               .effect = effect,
                                               .granted_by = user_,
                                               .expires_at = expires_at});
  }

  // Every resolver shares the fixture's override repository and fixed clock, so a test can point
  // one at a different Redis (down or refusing) and keep the same overrides.
  CachedCapabilityResolver resolver_on(redis::RedisClient client) {
    return CachedCapabilityResolver(std::move(client), overrides_,
                                    std::make_shared<FixedClock>(kNow));
  }

  app::CapabilityResolver::ResolveResult resolve(app::CapabilityResolver& r, Role role) {
    return run(r.resolve(org_, user_, role));
  }

  // The key is built from the user and role only; the org does not take part.
  std::string cache_key(Role role) const { return capability_cache_key(user_, role); }

  const domain::OrgId org_ = domain::OrgId::new_id();
  const domain::UserId user_ = domain::UserId::new_id();
  std::shared_ptr<testing_support::FakeCapabilityOverrideRepo> overrides_ =
      std::make_shared<testing_support::FakeCapabilityOverrideRepo>();
  // Members are initialized in declaration order, so resolver_ must stay below overrides_. Above
  // it, resolver_on would pass a still-empty pointer.
  CachedCapabilityResolver resolver_ = resolver_on(client());
};

TEST_F(CachedCapabilityResolverTest, CachedValueAnswersWithoutTheDatabase) {
  struct Case {
    std::string value;
    Names expected;
  };
  // The cached string is split on commas. Empty pieces and unknown names are dropped, and matching
  // is exact, so "View_Audit_Logs" and " manage_own_mfa" with its leading space match nothing. The
  // result comes back in a fixed order whatever order the cache held.
  const std::vector<Case> cases = {
      {"view_audit_logs,manage_own_mfa", {"manage_own_mfa", "view_audit_logs"}},
      {"view_audit_logs,no_such_key,manage_own_mfa", {"manage_own_mfa", "view_audit_logs"}},
      {"view_audit_logs,,manage_own_mfa", {"manage_own_mfa", "view_audit_logs"}},
      {"view_audit_logs,manage_own_mfa,", {"manage_own_mfa", "view_audit_logs"}},
      {",manage_own_mfa", {"manage_own_mfa"}},
      {"View_Audit_Logs, manage_own_mfa", {}},
      {",", {}},
      {"", {}},
  };
  // An owner read from the database would have every capability.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // SETEX overwrites the owner's entry in every round with a 60 s life.
    ASSERT_TRUE(command("SETEX", cache_key(Role::Owner), 60, c.value));
    EXPECT_EQ(names(resolve(resolver_, Role::Owner)), c.expected);
  }
  // A hit does not extend the entry's life.
  ASSERT_TRUE(command("EXPIRE", cache_key(Role::Owner), 30));
  ASSERT_TRUE(resolve(resolver_, Role::Owner));
  EXPECT_LE(command("TTL", cache_key(Role::Owner))->integer, 30);
}

// The viewer role alone gives manage_own_mfa and read_knowledge_spaces, as the refusing-server
// test shows. View_audit_logs is granted with no expiry and manage_webhooks expires 1 s after
// kNow, so both are added. The grant and the deny that expired 1 s before kNow are ignored, so
// read_knowledge_spaces stays.
TEST_F(CachedCapabilityResolverTest, MissComputesFromRoleAndActiveOverridesAndCachesIt) {
  add_override(Capability::ViewAuditLogs, CapabilityEffect::Grant);
  add_override(Capability::ManageWebhooks, CapabilityEffect::Grant, kNow + 1s);
  add_override(Capability::ViewRequestLogs, CapabilityEffect::Grant, kNow - 1s);     // expired
  add_override(Capability::ReadKnowledgeSpaces, CapabilityEffect::Deny, kNow - 1s);  // expired
  const Names expected = {"manage_own_mfa", "manage_webhooks", "read_knowledge_spaces",
                          "view_audit_logs"};

  EXPECT_EQ(names(resolve(resolver_, Role::Viewer)), expected);
  // The cached form is the resolved names joined by commas, with no trailing comma.
  EXPECT_EQ(command("GET", cache_key(Role::Viewer)),
            Reply::string("manage_own_mfa,manage_webhooks,read_knowledge_spaces,view_audit_logs"));
  // A TTL between 1 and 60 shows the entry was written with an expiry of at most 60 s.
  const std::int64_t ttl = command("TTL", cache_key(Role::Viewer))->integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  // The next resolve reads the entry, so a new override shows only once it is gone.
  add_override(Capability::ManageOwnMfa, CapabilityEffect::Deny);
  EXPECT_EQ(names(resolve(resolver_, Role::Viewer)), expected);
  // Once invalidate removes the entry, the next resolve recomputes and applies the new deny on
  // manage_own_mfa.
  run(resolver_.invalidate(org_, user_));
  EXPECT_EQ(names(resolve(resolver_, Role::Viewer)),
            (Names{"manage_webhooks", "read_knowledge_spaces", "view_audit_logs"}));
}

// Denying both of the viewer's role capabilities leaves nothing. The empty string is still
// written, and the first test shows that "" read back resolves to an empty set.
TEST_F(CachedCapabilityResolverTest, EmptySetIsCachedAsAnEmptyString) {
  add_override(Capability::ReadKnowledgeSpaces, CapabilityEffect::Deny);
  add_override(Capability::ManageOwnMfa, CapabilityEffect::Deny);
  EXPECT_EQ(names(resolve(resolver_, Role::Viewer)), Names{});
  EXPECT_EQ(command("GET", cache_key(Role::Viewer)), Reply::string(""));
}

TEST_F(CachedCapabilityResolverTest, InvalidateDeletesTheUsersEntryForEveryRole) {
  // This entry belongs to another user and must survive the invalidation.
  const std::string other = capability_cache_key(domain::UserId::new_id(), Role::Viewer);
  ASSERT_TRUE(command("SETEX", other, 60, "manage_own_mfa"));
  // Role::Value values 0 to size()-1 cover every role, so an entry is planted under each one.
  for (std::size_t i = 0; i < Role::size(); ++i) {
    ASSERT_TRUE(command("SETEX", cache_key(static_cast<Role::Value>(i)), 60, "manage_own_mfa"));
  }
  LogCapture logs;
  EXPECT_TRUE(run(resolver_.invalidate(org_, user_)));
  for (std::size_t i = 0; i < Role::size(); ++i) {
    EXPECT_EQ(command("EXISTS", cache_key(static_cast<Role::Value>(i))), Reply::of_integer(0));
  }
  EXPECT_EQ(command("EXISTS", other), Reply::of_integer(1));

  // Deleting keys that no longer exist still succeeds, and neither call logs anything.
  EXPECT_TRUE(run(resolver_.invalidate(org_, user_)));  // nothing left to delete
  EXPECT_EQ(lines(logs), Lines{});
}

TEST_F(CachedCapabilityResolverTest, RepositoryFailureIsReturnedAndNothingIsCached) {
  const auto failure = app::RepositoryError::backend("connection lost");
  // The injected failure applies to the next repository call, which is the lookup done on a cache
  // miss.
  overrides_->fail_next(failure);
  LogCapture logs;
  auto r = resolve(resolver_, Role::Admin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app::CapabilityResolverError::from_repository(failure));
  // The repository error is returned to the caller; it is neither cached nor logged by the
  // resolver.
  EXPECT_EQ(command("EXISTS", cache_key(Role::Admin)), Reply::of_integer(0));
  EXPECT_EQ(lines(logs), Lines{});
}

TEST_F(CachedCapabilityResolverTest, RedisDownFallsBackToTheDatabaseAndLogs) {
  add_override(Capability::ViewAuditLogs, CapabilityEffect::Grant);
  // The file's header says this client points at a closed port, so every Redis command fails with
  // a connection error.
  auto down =
      resolver_on(make_client("redis://127.0.0.1:" + std::to_string(testing_support::free_port())));
  LogCapture logs;
  // Without Redis, resolve still answers from the role and overrides. Invalidate has nothing to
  // fall back on and returns a backend error. Each operation logs one ERROR under
  // kestro_infra::capability_resolver, carrying the Redis error in an error field.
  EXPECT_EQ(names(resolve(down, Role::Viewer)),
            (Names{"manage_own_mfa", "read_knowledge_spaces", "view_audit_logs"}));
  EXPECT_EQ(run(down.invalidate(org_, user_)),
            std::unexpected(app::CapabilityResolverError::backend("redis: connection error")));

  EXPECT_EQ(lines(logs),
            (Lines{"ERROR kestro_infra::capability_resolver: capability cache conexión falló; "
                   "degradando a fetch DB (error=redis: connection error)",
                   "ERROR kestro_infra::capability_resolver: capability cache invalidate "
                   "conexión falló (error=redis: connection error)"}));
}

TEST_F(CachedCapabilityResolverTest, FailedCommandsAreLoggedAndTheAnswerStillComes) {
  // These ACL rules let the default user run every command except GET, SETEX and DEL. Connecting
  // works, but those three commands get error replies.
  testing_support::PrivateRedis server(
      {"--user", "default", "on", "nopass", "~*", "&*", "+@all", "-get", "-setex", "-del"});
  auto refusing = resolver_on(make_client(server.url()));
  LogCapture logs;
  // Each refused command logs once. The failed GET falls back to the database, the failed SETEX
  // still returns the computed answer, and the failed DEL makes invalidate return the error.
  EXPECT_EQ(names(resolve(refusing, Role::Viewer)),
            (Names{"manage_own_mfa", "read_knowledge_spaces"}));
  EXPECT_EQ(run(refusing.invalidate(org_, user_)),
            std::unexpected(app::CapabilityResolverError::backend("redis: error reply")));

  EXPECT_EQ(lines(logs),
            (Lines{"ERROR kestro_infra::capability_resolver: capability cache GET falló; "
                   "degradando a fetch DB (error=redis: error reply)",
                   "ERROR kestro_infra::capability_resolver: capability cache SETEX falló; "
                   "respuesta sin caching (error=redis: error reply)",
                   "ERROR kestro_infra::capability_resolver: capability cache DEL falló "
                   "(error=redis: error reply)"}));
}

}  // namespace
}  // namespace capability_resolver_redistest
}  // namespace kestro::infra
