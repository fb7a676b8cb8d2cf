// The fakes of the request guards and console-auth stores keep their ports' promises, so tests
// built on them see what production would do: one claim per key, challenges handed out once,
// TOTP steps only upward, admissions dropped unreported seen as such.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_circuit_breaker.hpp"
#include "support/fakes/fake_document_storage.hpp"
#include "support/fakes/fake_idempotency_store.hpp"
#include "support/fakes/fake_mfa_challenge_store.hpp"
#include "support/fakes/fake_totp_service.hpp"
#include "support/run_blocking.hpp"

namespace kestro::testing_support {
namespace guard_fakes_test {
namespace {

using app::IdempotencyBegin;
using app::IdempotencyStoreError;

// Checks the idempotency, MFA challenge, circuit breaker, TOTP and document storage fakes, one
// TEST each, every test with its own fake. In each test, later calls depend on what earlier ones
// stored. An idempotency key moves from started to completed to expired, a challenge is taken and
// then gone, breaker admissions are dropped or reported, and stored bytes are later removed.
// Expectations compare whole port result types such as IdempotencyBegin, std::expected errors and
// optional values.
TEST(FakeIdempotencyStore, DecidesLikeTheRealStore) {
  FakeIdempotencyStore store;
  EXPECT_EQ(run_blocking(store.begin("k", "h1", 120)), IdempotencyBegin::started());
  // Beginning again with the same key and hash before completion gives in_progress, carrying the
  // 120 passed to begin.
  EXPECT_EQ(run_blocking(store.begin("k", "h1", 120)), IdempotencyBegin::in_progress(120));
  // A different hash under the held key is a conflict, and renew and complete with that hash are
  // refused as well.
  EXPECT_EQ(run_blocking(store.begin("k", "h2", 120)), IdempotencyBegin::conflict());
  EXPECT_EQ(run_blocking(store.renew("k", "h2", 120)), false);
  EXPECT_EQ(run_blocking(store.complete("k", "h2", {"r", 200}, 60)),
            std::unexpected(IdempotencyStoreError::completion_hash_conflict()));
  EXPECT_TRUE(run_blocking(store.complete("k", "h1", {"r", 201}, 60)));
  // release after complete does not undo the completion: the next begin replays the stored
  // response r with status 201.
  EXPECT_TRUE(run_blocking(store.release("k", "h1")));
  EXPECT_EQ(run_blocking(store.begin("k", "h1", 120)), IdempotencyBegin::completed("r", 201));
  // A completed key can no longer be renewed.
  EXPECT_EQ(run_blocking(store.renew("k", "h1", 120)), false);
  // expire drops the row, so completing afterwards reports completion_row_lost.
  store.expire("k");
  EXPECT_EQ(run_blocking(store.complete("k", "h1", {"r", 200}, 60)),
            std::unexpected(IdempotencyStoreError::completion_row_lost()));

  store.fail_next(IdempotencyStoreError::backend("redis: timed out"));
  EXPECT_EQ(run_blocking(store.begin("k", "h1", 120)),
            std::unexpected(IdempotencyStoreError::backend("redis: timed out")));
  // The armed failure was used up by one call and the row is gone, so begin starts fresh.
  EXPECT_EQ(run_blocking(store.begin("k", "h1", 120)), IdempotencyBegin::started());
}

TEST(FakeMfaChallengeStore, ChallengesOnceAndStepsUpward) {
  FakeMfaChallengeStore store;
  const app::MfaChallenge c{domain::UserId::new_id(), domain::OrgId::new_id()};
  ASSERT_TRUE(run_blocking(store.store("ch", c, 300)));
  // take hands the challenge out and removes it, so a second take finds nothing.
  EXPECT_EQ(run_blocking(store.take("ch")), c);
  EXPECT_EQ(run_blocking(store.take("ch")), std::nullopt);
  // For one user the store accepts step 10, refuses 10 again and the lower 9, and then accepts 11.
  EXPECT_EQ(run_blocking(store.claim_totp_step(c.user_id, 10)), true);
  EXPECT_EQ(run_blocking(store.claim_totp_step(c.user_id, 10)), false);
  EXPECT_EQ(run_blocking(store.claim_totp_step(c.user_id, 9)), false);
  EXPECT_EQ(run_blocking(store.claim_totp_step(c.user_id, 11)), true);
}

TEST(FakeCircuitBreaker, RecordsReportsAndDroppedAdmissions) {
  FakeCircuitBreaker breaker;
  const app::CircuitKey route{"prov_a", "m"};
  {
    // The admission leaves scope without any report, and the fake records that as abandoned.
    auto dropped = breaker.acquire(route);
    ASSERT_TRUE(dropped);
  }
  auto ok = breaker.acquire(route);
  ASSERT_TRUE(ok);
  // record_failure consumes the admission, and the report holds the key, then false, then the
  // passed true.
  breaker.record_failure(std::move(*ok), true);
  EXPECT_EQ(breaker.abandoned(), std::vector<app::CircuitKey>{route});
  EXPECT_EQ(breaker.reports(), (std::vector<FakeCircuitBreaker::Report>{{route, false, true}}));

  // Forcing this key open makes acquire fail with circuit_open_error and check return false. A key
  // with a different second part stays closed.
  breaker.set_open(route, true);
  EXPECT_EQ(breaker.acquire(route).error(), app::circuit_open_error());
  EXPECT_FALSE(breaker.check(route));
  EXPECT_TRUE(breaker.check({"prov_a", "other"}));
}

TEST(FakeTotpService, AcceptsTheCodesItWasGiven) {
  FakeTotpService totp;
  // Registers 123456 as valid at step 42, so verify_step on the generated secret reports that
  // step.
  totp.accept("123456", 42);
  auto secret = totp.generate_secret();
  ASSERT_TRUE(secret);
  EXPECT_EQ(totp.verify_step(secret->bytes(), "123456"),
            app::TotpService::StepResult(std::optional<std::uint64_t>(42)));
  EXPECT_EQ(totp.verify(secret->bytes(), "654321"), false);
  // An empty secret is rejected as invalid_secret even though the code is one that was accepted.
  EXPECT_EQ(totp.verify({}, "123456"),
            std::unexpected(app::TotpError::invalid_secret("secret vacío")));
}

TEST(FakeDocumentStorage, KeepsBytesUnderTheirPair) {
  FakeDocumentStorage storage;
  const std::vector<std::uint8_t> bytes{'a', 'b'};
  auto stored = run_blocking(storage.put("ks_1", "doc_1", bytes));
  ASSERT_TRUE(stored);
  // The stored digest is compared with a fixed hex string for these two bytes.
  EXPECT_EQ(stored->content_sha256,
            "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  EXPECT_EQ(run_blocking(storage.get("ks_1", "doc_1")), bytes);
  // After remove the pair is gone, and get reports not_found.
  EXPECT_TRUE(run_blocking(storage.remove("ks_1", "doc_1")));
  EXPECT_EQ(run_blocking(storage.get("ks_1", "doc_1")),
            std::unexpected(app::DocumentStorageError::not_found()));
}

}  // namespace
}  // namespace guard_fakes_test
}  // namespace kestro::testing_support
