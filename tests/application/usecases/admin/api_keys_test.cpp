// The API-key use cases over in-memory ports: the prefix retry loops of creation and rotation,
// the failures that end them, and the order of the update's own checks.

#include "application/usecases/admin/api_keys.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace api_keys_test {
namespace {

using Kind = ApiKeyAdminError::Kind;
using testing_support::run_blocking;

// Stands in for the hasher with a readable hash, "plain$" plus the secret, so tests can rebuild
// the hash from the token; fail makes hash() return an internal error.
class PlainHasher final : public PasswordHasher {
 public:
  bool fail = false;
  HashResult hash(std::string_view secret) const override {
    if (fail) return std::unexpected(PasswordHasherError::internal("no memory"));
    return "plain$" + std::string(secret);
  }
  VerifyResult verify(std::string_view secret, std::string_view stored) const override {
    return stored == "plain$" + std::string(secret);
  }
};

// Records every insert and rotation; answers them with the queued results, then success.
class ScriptedKeys final : public ApiKeyRepo {
 public:
  // Each insert or rotate takes the front entry; once the list is empty, every write succeeds.
  std::vector<RepositoryError> failures;  // answered in order, one per write
  std::vector<domain::ApiKey> inserted;
  std::vector<std::string> rotated_prefixes;
  std::vector<std::string> rotated_hashes;
  // Counts find and update calls, which show whether an update reached the store.
  int reads = 0;
  // When false, rotate answers no row once its failures are used up.
  bool rotation_finds_key = true;

  // Every lookup finds nothing, so the tests only see what the use cases send in writes.
  Awaitable<FindResult> find_by_id(domain::ApiKeyId) override { co_return std::nullopt; }
  Awaitable<FindResult> find(domain::OrgId, domain::ApiKeyId) override {
    ++reads;
    co_return std::nullopt;
  }
  Awaitable<FindResult> find_by_prefix(std::string) override { co_return std::nullopt; }
  Awaitable<ListResult> list_by_org(domain::OrgId, std::optional<domain::ApiKeyId>,
                                    std::uint32_t) override {
    co_return std::vector<domain::ApiKey>{};
  }
  Awaitable<DoneResult> insert(domain::ApiKey key) override {
    // Recorded before the failure is applied, so failed attempts are counted too.
    inserted.push_back(key);
    if (auto e = next_failure()) co_return std::unexpected(std::move(*e));
    co_return DoneResult{};
  }
  Awaitable<FindResult> update(domain::OrgId, domain::ApiKeyId, ApiKeyPatch) override {
    ++reads;
    co_return std::nullopt;
  }
  Awaitable<FindResult> rotate(domain::OrgId org, domain::ApiKeyId id, std::string prefix,
                               std::string secret_hash, domain::Timestamp) override {
    // As with insert, the arguments are kept even for attempts that fail.
    rotated_prefixes.push_back(prefix);
    rotated_hashes.push_back(secret_hash);
    if (auto e = next_failure()) co_return std::unexpected(std::move(*e));
    if (!rotation_finds_key) co_return std::nullopt;
    co_return domain::ApiKey{.id = std::move(id), .organization_id = std::move(org),
                             .owner_user_id = domain::UserId::new_id(), .prefix = prefix};
  }
  Awaitable<DoneResult> revoke(domain::OrgId, domain::ApiKeyId) override {
    co_return DoneResult{};
  }
  Awaitable<DoneResult> touch_last_used(domain::ApiKeyId, domain::Timestamp) override {
    co_return DoneResult{};
  }

 private:
  // Pops the front failure; erasing from the front keeps the queued order.
  std::optional<RepositoryError> next_failure() {
    if (failures.empty()) return std::nullopt;
    RepositoryError e = failures.front();
    failures.erase(failures.begin());
    return e;
  }
};

struct World {
  ScriptedKeys keys;
  testing_support::FakeAuditLogRepo audit;
  PlainHasher hasher;
  // A fixed clock, so timestamps do not depend on the host.
  testing_support::FakeClock clock{domain::Timestamp(std::chrono::seconds(1'800'000'000))};
  // Wires the fakes into the ports; the fake audit repository receives whatever entries the use
  // cases append.
  ApiKeyAdminPorts ports() { return {keys, audit, hasher, clock, nullptr}; }
};

AdminActorContext actor() {
  return AdminActorContext::create(domain::UserId::new_id(), domain::OrgId::new_id(), "req-1");
}

// n collisions on the prefix index, each one making the use case draw again.
std::vector<RepositoryError> collisions(int n) {
  return std::vector<RepositoryError>(n, RepositoryError::unique_violation("api_keys_prefix_uidx"));
}

struct RetryCase {
  std::string name;
  std::vector<RepositoryError> failures;
  std::optional<Kind> error;  // nullopt: success
  // How many writes the use case makes before it stops.
  std::size_t attempts;
};

// The table sets the limit. Five collisions still succeed on the sixth write, while six collisions
// end with PrefixCollision after six writes. A unique violation on any constraint counts as a
// collision, and a backend error ends the loop after one write.
const std::vector<RetryCase> kRetryCases = {
    {"FirstTry", {}, std::nullopt, 1},
    {"TwoCollisions", collisions(2), std::nullopt, 3},
    {"FiveCollisions", collisions(5), std::nullopt, 6},
    {"SixCollisions", collisions(6), Kind::PrefixCollision, 6},
    {"AnyConstraintCounts", {RepositoryError::unique_violation("api_keys_pkey")}, std::nullopt, 2},
    {"BackendStopsAtOnce", {RepositoryError::backend("down")}, Kind::Backend, 1},
};

class ApiKeyCreateRetries : public testing::TestWithParam<RetryCase> {};

// Each attempt sends a new prefix and id but the same hash, so one secret serves the whole call;
// when the call fails, no audit entry is written.
TEST_P(ApiKeyCreateRetries, DrawsAFreshPrefixAndIdPerAttemptAndHashesOnce) {
  const RetryCase& c = GetParam();
  World w;
  w.keys.failures = c.failures;
  CreateApiKeyCommand cmd{.actor = actor(), .label = "l"};
  auto created = run_blocking(create_api_key(w.ports(), std::move(cmd)));
  ASSERT_EQ(w.keys.inserted.size(), c.attempts);
  std::set<std::string> prefixes, ids, hashes;
  for (const auto& k : w.keys.inserted) {
    prefixes.insert(k.prefix);
    ids.insert(k.id.str());
    hashes.insert(k.secret_hash);
  }
  EXPECT_EQ(prefixes.size(), c.attempts);
  EXPECT_EQ(ids.size(), c.attempts);
  EXPECT_EQ(hashes.size(), 1U);
  if (c.error) {
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, *c.error);
    EXPECT_TRUE(w.audit.appended().empty());
    return;
  }
  ASSERT_TRUE(created) << created.error().detail;
  const std::string token(created->token.view());
  // The token is the 27-character prefix, a dot at index 27, then the secret from index 28; the
  // stored hash is that secret passed through PlainHasher.
  EXPECT_EQ(token.substr(0, 28), w.keys.inserted.back().prefix + ".");
  EXPECT_EQ(w.keys.inserted.back().secret_hash, "plain$" + token.substr(28));
  ASSERT_EQ(w.audit.appended().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyCreateRetries, testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return info.param.name; });

class ApiKeyRotateRetries : public testing::TestWithParam<RetryCase> {};

// Rotation follows the same retry rules as creation: a fresh prefix for each attempt and one hash
// for all of them.
TEST_P(ApiKeyRotateRetries, KeepsTheSecretAcrossAttempts) {
  const RetryCase& c = GetParam();
  World w;
  w.keys.failures = c.failures;
  auto rotated = run_blocking(rotate_api_key(w.ports(), actor(), domain::ApiKeyId::new_id()));
  ASSERT_EQ(w.keys.rotated_prefixes.size(), c.attempts);
  EXPECT_EQ(std::set<std::string>(w.keys.rotated_prefixes.begin(), w.keys.rotated_prefixes.end())
                .size(),
            c.attempts);
  EXPECT_EQ(std::set<std::string>(w.keys.rotated_hashes.begin(), w.keys.rotated_hashes.end()).size(),
            1U);
  EXPECT_EQ(rotated.has_value(), !c.error);
  if (c.error) {
    EXPECT_EQ(rotated.error().kind, *c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyRotateRetries, testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return info.param.name; });

TEST(ApiKeyUseCases, RotatingAMissingKeyHashesThenAnswersNotFound) {
  World w;
  // The write succeeds but finds no key, which the use case must report as NotFound.
  w.keys.rotation_finds_key = false;
  auto rotated = run_blocking(rotate_api_key(w.ports(), actor(), domain::ApiKeyId::new_id()));
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind, Kind::NotFound);
  // The secret was hashed and sent once before the store reported no key, and nothing was audited.
  EXPECT_EQ(w.keys.rotated_hashes.size(), 1U);
  EXPECT_TRUE(w.audit.appended().empty());
}

// A hash failure stops before any insert and leaves one WARN event whose message is fixed text
// with no secret in it.
TEST(ApiKeyUseCases, HashFailureIsLoggedWithoutTheSecret) {
  World w;
  w.hasher.fail = true;
  testing_support::LogCapture logs;
  auto created = run_blocking(create_api_key(w.ports(), CreateApiKeyCommand{.actor = actor()}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, Kind::SecretHash);
  EXPECT_TRUE(w.keys.inserted.empty());
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, "WARN");
  EXPECT_EQ(events[0].target, kApiKeyUseCaseTarget);
  EXPECT_EQ(events[0].message, "fallo al hashear secret de API key");
}

// The audit append is fail-soft: its failure neither undoes nor fails the creation.
TEST(ApiKeyUseCases, AFailedAuditAppendKeepsTheKey) {
  World w;
  w.audit.fail_next(RepositoryError::backend("audit down"));
  auto created = run_blocking(create_api_key(w.ports(), CreateApiKeyCommand{.actor = actor()}));
  EXPECT_TRUE(created);
}

// Refusals checked before the store cost zero reads. Patches that pass reach update once and,
// because the fake finds no key, end as NotFound.
struct UpdateCase {
  std::string name;
  ApiKeyPatch patch;
  Kind error;
  int reads;  // store calls made before the answer
};

// An empty patch and the Revoked and Expired statuses are refused without touching the store; an
// empty label or empty scope list still counts as a change, not an empty patch.
const std::vector<UpdateCase> kUpdateCases = {
    {"EmptyPatch", {}, Kind::EmptyPatch, 0},
    {"Revoked", {.status = domain::ApiKeyStatus::Revoked}, Kind::StatusNotAllowed, 0},
    {"Expired", {.status = domain::ApiKeyStatus::Expired}, Kind::StatusNotAllowed, 0},
    {"EmptyLabelIsAChange", {.label = ""}, Kind::NotFound, 1},
    {"EmptyScopesIsAChange", {.scopes = std::vector<std::string>{}}, Kind::NotFound, 1},
};

class ApiKeyUpdateChecks : public testing::TestWithParam<UpdateCase> {};

TEST_P(ApiKeyUpdateChecks, RefuseBeforeTheStore) {
  const UpdateCase& c = GetParam();
  World w;
  auto updated =
      run_blocking(apply_api_key_update(w.ports(), actor(), domain::ApiKeyId::new_id(), c.patch));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind, c.error);
  EXPECT_EQ(w.keys.reads, c.reads);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyUpdateChecks, testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return info.param.name; });

// The array holds the year, ordinal day, hour, minute, second and nanosecond, then the offset's
// hours, minutes and seconds, with the time shifted into that offset.
TEST(OrdinalTimeJson, WritesTheLocalTimeAndTheOffset) {
  using namespace std::chrono;
  const domain::Timestamp at = sys_days(2027y / January / 1) + 1h + 30min;  // 01:30 UTC
  // A zero offset keeps 01:30 and writes zeros for every offset part.
  EXPECT_EQ(ordinal_time_json(at, 0), "[2027,1,1,30,0,0,0,0,0]");
  // 22:00 of the previous day, three and a half hours west.
  EXPECT_EQ(ordinal_time_json(at, -(3 * 3600 + 30 * 60)), "[2026,365,22,0,0,0,-3,-30,0]");
  // Here 01:30 plus 5:45 gives 07:15 on the same day, and 250 ms is written as 250000000
  // nanoseconds. A negative offset makes both its hour and minute parts negative, as the -3 and
  // -30 above show.
  EXPECT_EQ(ordinal_time_json(at + 250ms, 5 * 3600 + 45 * 60), "[2027,1,7,15,0,250000000,5,45,0]");
}

}  // namespace
}  // namespace api_keys_test
}  // namespace kestro::app
