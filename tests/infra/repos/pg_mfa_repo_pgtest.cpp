// MFA enrolments: one per member, failure counting and locking decided by the database in one
// statement, single-use backup codes, and refusal of rows that break the record's rules.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "infra/repos/concurrent_calls.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_mfa_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_mfa_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::MfaFailureTally;
using app::MfaLockRule;
using app::NewUserMfa;
using app::RepositoryError;
using domain::UserMfa;
using identity_testing::at_unix;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::run_concurrently;
using identity_testing::LiteralRow;
using identity_testing::literal_row_sql;
using identity_testing::make_pool;
using identity_testing::seed_org;
using identity_testing::seed_user;
using identity_testing::unique_suffix;
using testing_support::run_blocking;
using namespace std::chrono_literals;

using Found = std::optional<UserMfa>;
// Tests compare results through error_of, which gives "ok" on success and the error's debug text
// otherwise. This constant is that text for the repository's not_found error.
const std::string kNotFound = RepositoryError::not_found().debug();
// The console's rule: the fifth consecutive wrong code locks for a quarter of an hour.
constexpr MfaLockRule kRule{.threshold = 5, .duration = 900s};

// Every repository call below takes both ids, so a member is the pair and never a user id on its
// own.
struct Member {
  domain::OrgId org;
  domain::UserId user;
};

// The organization is seeded first because seed_user needs it to attach the user to.
asio::awaitable<Member> seed_member(pg::Pool& pool) {
  auto org = co_await seed_org(pool);
  auto user = co_await seed_user(pool, org);
  co_return Member{org, user};
}

// Builds n hash-shaped strings, for example "$argon2id$h0…" and "$argon2id$h1…" for n = 2, each
// with a fresh unique_suffix() so no two calls return the same strings. Order matters, because
// stored lists are compared element by element.
std::vector<std::string> hashes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("$argon2id$h" + std::to_string(i) + unique_suffix());
  return out;
}

// The envelope bytes are the same for every member, so a test can rebuild them with
// new_mfa(member, {}) and compare what was stored.
NewUserMfa new_mfa(const Member& m, std::vector<std::string> codes) {
  // Zero and high bytes: the envelope is binary, not text.
  return {.organization_id = m.org,
          .user_id = m.user,
          .secret_envelope = {0x01, 0x00, 0xff, 0x7f, 0x00, 0x80},
          .backup_codes_hashed = std::move(codes)};
}

// Holds the row exactly as insert returned it, so later reads can prove that refused or unrelated
// calls left it unchanged.
struct Enrolled {
  Member member;
  Found mfa;  // as insert returned it
};

// Seeds a fresh organization and user and enrols them with the given code hashes. found() unwraps
// the insert result for comparison.
asio::awaitable<Enrolled> seed_enrolment(pg::Pool& pool, PgMfaRepo& repo,
                                         std::vector<std::string> codes) {
  auto member = co_await seed_member(pool);
  auto inserted = co_await repo.insert(new_mfa(member, std::move(codes)));
  co_return Enrolled{member, found(std::move(inserted))};
}

// Reads the enrolment back through the repository's own find, so later assertions see what it
// stored and not what a call reported.
asio::awaitable<Found> stored(PgMfaRepo& repo, const Member& m) {
  auto r = co_await repo.find(m.org, m.user);
  co_return found(std::move(r));
}

// The database clock: its now() of a statement run after the previous one returned.
asio::awaitable<domain::Timestamp> db_now(pg::Pool& pool) {
  // Reads the server's clock rather than the test machine's, because record_failure places locks
  // with the database's now().
  constexpr pg::Statement kNow{.sql = "SELECT now() AS t"};
  auto row = co_await pool.query_one(kNow);
  // On a missing row the failure is recorded and a default timestamp is returned, so the coroutine
  // never dereferences an empty optional.
  EXPECT_TRUE(row.has_value());
  if (!row) co_return domain::Timestamp{};
  co_return domain::Timestamp(row->get<pg::Timestamp>("t").value());
}

// Inserting ten hashes must give a TOTP enrolment that is unverified, has ten codes remaining, no
// failures and no lock, and find must return the same record.
asio::awaitable<void> insert_and_find() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto member = co_await seed_member(pool);
  const auto codes = hashes(10);
  auto inserted = co_await repo.insert(new_mfa(member, codes));
  KESTRO_CO_ASSERT(inserted.has_value()) << error_of(inserted);
  EXPECT_EQ(inserted->organization_id, member.org);
  EXPECT_EQ(inserted->user_id, member.user);
  EXPECT_EQ(inserted->method, domain::MfaMethod::Totp);
  // Equal bytes here show that the zero and high bytes came back intact.
  EXPECT_EQ(inserted->secret_envelope, new_mfa(member, {}).secret_envelope);
  EXPECT_EQ(inserted->verified_at, std::nullopt);
  EXPECT_EQ(inserted->backup_codes_hashed, codes);
  EXPECT_EQ(inserted->backup_codes_remaining, 10u);
  EXPECT_EQ(inserted->failed_attempts, 0u);
  EXPECT_EQ(inserted->locked_until, std::nullopt);

  auto again = co_await stored(repo, member);
  EXPECT_EQ(again, Found(*inserted));
  // Another member of the same organization has none.
  auto other = co_await seed_user(pool, member.org);
  // Lookup needs both ids to match. Another user of the same organization finds nothing, and so
  // does the same user under another organization.
  auto none = co_await repo.find(member.org, other);
  EXPECT_EQ(found(none), Found());
  // Nor does the same user under another organization.
  auto elsewhere = co_await seed_org(pool);
  auto crossed = co_await repo.find(elsewhere, member.user);
  EXPECT_EQ(found(crossed), Found());

  // An empty list of codes is accepted and gives a remaining count of 0, not an error.
  auto empty_member = co_await seed_member(pool);
  auto no_codes = co_await repo.insert(new_mfa(empty_member, {}));
  KESTRO_CO_ASSERT(no_codes.has_value()) << error_of(no_codes);
  EXPECT_TRUE(no_codes->backup_codes_hashed.empty());
  EXPECT_EQ(no_codes->backup_codes_remaining, 0u);
}

// run_blocking drives the coroutine to completion inside the synchronous gtest body.
TEST(PgMfaRepo, InsertReturnsAnUnverifiedEnrolmentThatFindReads) { run_blocking(insert_and_find()); }

asio::awaitable<void> insert_refusals() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, hashes(2));
  const Member member = enrolled.member;
  // This organization has no users. The last case pairs it with the member's user id to show that
  // insert does not check that the user belongs to the organization.
  auto lone_org = co_await seed_org(pool);
  struct Case {
    std::string name;
    NewUserMfa mfa;
    std::string outcome;
  };
  // Each insert is expected to give exactly this text. A second enrolment hits the unique index on
  // organization and user, and unknown ids come back as a backend error that carries the
  // database's sqlstate.
  const std::vector<Case> cases = {
      {"second enrolment of the member", new_mfa(member, hashes(3)),
       RepositoryError::unique_violation("user_mfa_org_user_uidx").debug()},
      {"unknown user", new_mfa({member.org, domain::UserId::new_id()}, {}),
       RepositoryError::backend("db error sqlstate=23503").debug()},
      {"unknown organization", new_mfa({domain::OrgId::new_id(), member.user}, {}),
       RepositoryError::backend("db error sqlstate=23503").debug()},
      {"user of another organization is accepted", new_mfa({lone_org, member.user}, {}), "ok"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure raised inside this iteration.
    SCOPED_TRACE(c.name);
    auto r = co_await repo.insert(c.mfa);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  // The refused second enrolment must not have touched the first, so the stored row still equals
  // what insert returned.
  auto kept = co_await stored(repo, member);
  EXPECT_EQ(kept, enrolled.mfa);
}

TEST(PgMfaRepo, OneEnrolmentPerMemberAndOnlyForExistingRows) { run_blocking(insert_refusals()); }

// A member without an enrolment: every changing call must report not_found, but remove reports ok,
// so deleting nothing is not an error.
asio::awaitable<void> missing_enrolment() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto member = co_await seed_member(pool);
  auto verified = co_await repo.mark_verified(member.org, member.user, at_unix(1'800'000'000));
  EXPECT_EQ(error_of(verified), kNotFound);
  auto failure = co_await repo.record_failure(member.org, member.user, kRule);
  EXPECT_EQ(error_of(failure), kNotFound);
  auto reset = co_await repo.reset_failures(member.org, member.user);
  EXPECT_EQ(error_of(reset), kNotFound);
  auto consumed = co_await repo.consume_backup_code(member.org, member.user, "h");
  EXPECT_EQ(error_of(consumed), kNotFound);
  auto replaced = co_await repo.replace_backup_codes(member.org, member.user, hashes(2), 2);
  EXPECT_EQ(error_of(replaced), kNotFound);
  auto removed = co_await repo.remove(member.org, member.user);
  EXPECT_EQ(error_of(removed), "ok");
}

TEST(PgMfaRepo, ChangesWithoutEnrolmentAreNotFoundButRemoveSucceeds) {
  run_blocking(missing_enrolment());
}

// Walks one enrolment through failures, verification, a lock and a reset, checking that each step
// leaves the state the next one relies on.
asio::awaitable<void> verification_and_reset() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, hashes(1));
  const Member member = enrolled.member;

  // Three failures below the threshold: counted, no lock.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    auto tally = co_await repo.record_failure(member.org, member.user, kRule);
    // Only failed_attempts is set, so the expected tally has locked_until at its default. Counts
    // 1, 2 and 3 stay below the threshold of 5.
    const MfaFailureTally expected{.failed_attempts = n};
    EXPECT_EQ(found(std::move(tally)), expected);
  }
  auto counted = co_await stored(repo, member);
  KESTRO_CO_ASSERT(counted.has_value());
  EXPECT_EQ(counted->failed_attempts, 3u);
  EXPECT_EQ(counted->locked_until, std::nullopt);

  // Verifying after three failures must both stamp verified_at and bring the count from 3 back to
  // 0.
  auto verified = co_await repo.mark_verified(member.org, member.user, at_unix(1'800'000'000));
  EXPECT_EQ(error_of(verified), "ok");
  auto after = co_await stored(repo, member);
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_EQ(after->verified_at, at_unix(1'800'000'000));
  EXPECT_EQ(after->failed_attempts, 0u);

  // Up to a lock, then reset_failures clears both.
  for (int i = 0; i < 5; ++i) {
    auto tally = co_await repo.record_failure(member.org, member.user, kRule);
    KESTRO_CO_ASSERT(tally.has_value()) << error_of(tally);
  }
  auto locked = co_await stored(repo, member);
  KESTRO_CO_ASSERT(locked.has_value());
  EXPECT_NE(locked->locked_until, std::nullopt);
  // The reset clears both the count and the lock, but the verification time from before is kept.
  auto reset = co_await repo.reset_failures(member.org, member.user);
  EXPECT_EQ(error_of(reset), "ok");
  auto cleared = co_await stored(repo, member);
  KESTRO_CO_ASSERT(cleared.has_value());
  EXPECT_EQ(cleared->failed_attempts, 0u);
  EXPECT_EQ(cleared->locked_until, std::nullopt);
  EXPECT_EQ(cleared->verified_at, at_unix(1'800'000'000));
}

TEST(PgMfaRepo, MarkVerifiedAndResetFailuresClearCountAndLock) {
  run_blocking(verification_and_reset());
}

// One record_failure on a stored state. Locks are placed relative to the database clock.
struct FailureCase {
  // Each case writes failed_before and an optional lock straight into the row, makes one
  // record_failure under the case's rule, and then checks the count and the kind of lock it
  // expects.
  std::string name;
  std::int32_t failed_before;
  // A null offset makes now() plus the interval null in SQL, so the row is stored without a lock.
  std::optional<std::int32_t> lock_offset_seconds;  // nullopt: no lock
  MfaLockRule rule;
  std::uint32_t failed_after;
  // None expects no lock. Kept expects the exact lock read before the call. New expects a lock of
  // rule.duration measured from the database clock during the call.
  enum class Lock { None, Kept, New } lock;
};

// gtest prints a parameter through this, so failures show the case name instead of raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PgMfaRepoRecordFailure : public testing::TestWithParam<FailureCase> {};

asio::awaitable<void> record_failure_case(FailureCase c) {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, {});
  const Member member = enrolled.member;
  // Writes the starting state directly with SQL, because the repository has no call that sets
  // arbitrary counts or locks, past or future.
  constexpr pg::Statement kSetState{
      .sql = "UPDATE kestro.user_mfa SET failed_attempts = $1, "
             "locked_until = now() + make_interval(secs => $2) "
             "WHERE organization_id = $3 AND user_id = $4"};
  auto set = co_await pool.execute(kSetState, c.failed_before, c.lock_offset_seconds, member.org,
                                   member.user);
  // Exactly one row must be updated. Otherwise the case would be testing some state other than the
  // one it wrote.
  KESTRO_CO_ASSERT(set.has_value() && *set == 1);
  auto before = co_await stored(repo, member);
  KESTRO_CO_ASSERT(before.has_value());

  // The new lock is computed inside record_failure's statement, so it must fall between these two
  // readings. For example, an earliest of T with a 900s rule needs a lock from T+900s up to
  // latest+900s.
  const auto earliest = co_await db_now(pool);
  auto tally = co_await repo.record_failure(member.org, member.user, c.rule);
  const auto latest = co_await db_now(pool);
  KESTRO_CO_ASSERT(tally.has_value()) << error_of(tally);
  EXPECT_EQ(tally->failed_attempts, c.failed_after);
  switch (c.lock) {
    case FailureCase::Lock::None: EXPECT_EQ(tally->locked_until, std::nullopt); break;
    // Kept means bit-for-bit equal to the lock read before the call, which shows it was neither
    // moved nor cleared.
    case FailureCase::Lock::Kept: EXPECT_EQ(tally->locked_until, before->locked_until); break;
    case FailureCase::Lock::New:
      KESTRO_CO_ASSERT(tally->locked_until.has_value());
      EXPECT_GE(*tally->locked_until, earliest + c.rule.duration);
      EXPECT_LE(*tally->locked_until, latest + c.rule.duration);
      break;
  }
  // What it reports is what it stored.
  auto after = co_await stored(repo, member);
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_EQ(after->failed_attempts, tally->failed_attempts);
  EXPECT_EQ(after->locked_until, tally->locked_until);
}

TEST_P(PgMfaRepoRecordFailure, CountsAndLocksOnTheDatabaseClock) {
  run_blocking(record_failure_case(GetParam()));
}

using Lock = FailureCase::Lock;
// Traces: 4 becomes 5 and locks. 7 with no lock becomes 8 and locks. 5 with a lock that ended 60s
// ago restarts at 1 with no lock, but with a threshold of 1 that same restart locks for 60s. A
// lock in force stays as it was, even at a count of 2, and a 30s lock is not pushed out to now
// plus 3600s.
INSTANTIATE_TEST_SUITE_P(
    All, PgMfaRepoRecordFailure,
    testing::ValuesIn(std::vector<FailureCase>{
        {"FirstFailure", 0, std::nullopt, kRule, 1, Lock::None},
        {"BelowThreshold", 3, std::nullopt, kRule, 4, Lock::None},
        {"ReachingThresholdLocks", 4, std::nullopt, kRule, 5, Lock::New},
        {"BeyondThresholdWithoutLockLocks", 7, std::nullopt, kRule, 8, Lock::New},
        {"ExpiredLockRestartsAtOne", 5, -60, kRule, 1, Lock::None},
        {"ExpiredLockRestartsAtOneAndMayLockAgain", 5, -60, MfaLockRule{1, 60s}, 1, Lock::New},
        {"LockInForceIsKept", 5, 600, kRule, 6, Lock::Kept},
        {"LockInForceBelowThresholdIsKept", 1, 600, kRule, 2, Lock::Kept},
        {"LockInForceIsNotExtended", 9, 30, MfaLockRule{5, 3600s}, 10, Lock::Kept},
    }),
    [](const auto& info) { return info.param.name; });

// Forty concurrent failures on one enrolment must each be counted exactly once and must produce a
// single lock.
asio::awaitable<void> concurrent_failures() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, {});
  const Member member = enrolled.member;
  constexpr int kCalls = 40;
  // All calls run at once against the same row, so any lost update or second lock shows up in the
  // tallies.
  auto tallies = co_await run_concurrently<app::MfaRepo::TallyResult>(
      kCalls, [&] { return repo.record_failure(member.org, member.user, kRule); });

  // Each call counted once, and every call from the fifth on saw the one lock the fifth set.
  std::set<std::uint32_t> counts;
  std::set<domain::Timestamp> locks;
  for (const auto& t : tallies) {
    KESTRO_CO_ASSERT(t.has_value()) << error_of(t);
    counts.insert(t->failed_attempts);
    // The lock must appear in a tally exactly when that tally's count has reached 5, and never
    // before.
    EXPECT_EQ(t->locked_until.has_value(), t->failed_attempts >= kRule.threshold)
        << "after failure " << t->failed_attempts;
    if (t->locked_until) locks.insert(*t->locked_until);
  }
  // Forty distinct counts, with 1 the smallest and 40 the largest, means the counts are exactly 1
  // through 40: no two calls saw the same value.
  EXPECT_EQ(counts.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(*counts.begin(), 1u);
  EXPECT_EQ(*counts.rbegin(), static_cast<std::uint32_t>(kCalls));
  // One distinct timestamp means that only the call that reached 5 set the lock and the later
  // calls kept it.
  KESTRO_CO_ASSERT(locks.size() == 1u) << locks.size() << " different locks";
  const auto lock = *locks.begin();

  auto after = co_await stored(repo, member);
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_EQ(after->failed_attempts, static_cast<std::uint32_t>(kCalls));
  EXPECT_EQ(after->locked_until, lock);

  // A later wrong code, with whatever rule, neither clears nor moves the lock in force.
  auto later = co_await repo.record_failure(member.org, member.user, MfaLockRule{1000, 1s});
  const MfaFailureTally expected{.failed_attempts = kCalls + 1u, .locked_until = lock};
  EXPECT_EQ(found(std::move(later)), expected);
}

TEST(PgMfaRepo, ConcurrentWrongCodesEachCountAndNeverClearTheLock) {
  run_blocking(concurrent_failures());
}

// Locks the enrolment first, so the test can show that an unknown code leaves the lock alone and a
// known code clears it.
asio::awaitable<void> backup_codes() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  const auto codes = hashes(3);
  auto enrolled = co_await seed_enrolment(pool, repo, codes);
  const Member member = enrolled.member;

  // An unknown code changes nothing, the failure count included.
  for (int i = 0; i < 5; ++i) {
    auto tally = co_await repo.record_failure(member.org, member.user, kRule);
    KESTRO_CO_ASSERT(tally.has_value()) << error_of(tally);
  }
  auto locked = co_await stored(repo, member);
  KESTRO_CO_ASSERT(locked.has_value() && locked->locked_until.has_value());
  // A hash that is not in the list gives not_found, and the whole row, lock included, must stay
  // equal to the locked read.
  auto unknown = co_await repo.consume_backup_code(member.org, member.user, "not-a-stored-hash");
  EXPECT_EQ(error_of(unknown), kNotFound);
  auto unchanged = co_await stored(repo, member);
  EXPECT_EQ(unchanged, locked);

  // A known one goes, and the failure state with it.
  auto used = co_await repo.consume_backup_code(member.org, member.user, codes[1]);
  EXPECT_EQ(error_of(used), "ok");
  auto two_left = co_await stored(repo, member);
  KESTRO_CO_ASSERT(two_left.has_value());
  EXPECT_EQ(two_left->backup_codes_hashed, (std::vector<std::string>{codes[0], codes[2]}));
  EXPECT_EQ(two_left->backup_codes_remaining, 2u);
  EXPECT_EQ(two_left->failed_attempts, 0u);
  EXPECT_EQ(two_left->locked_until, std::nullopt);
  // A code is single-use: the same hash a second time is not_found.
  auto reused = co_await repo.consume_backup_code(member.org, member.user, codes[1]);
  EXPECT_EQ(error_of(reused), kNotFound);

  // Using the last two codes empties the list and brings the count to 0.
  for (const auto& code : {codes[0], codes[2]}) {
    auto r = co_await repo.consume_backup_code(member.org, member.user, code);
    EXPECT_EQ(error_of(r), "ok");
  }
  auto none_left = co_await stored(repo, member);
  KESTRO_CO_ASSERT(none_left.has_value());
  EXPECT_TRUE(none_left->backup_codes_hashed.empty());
  EXPECT_EQ(none_left->backup_codes_remaining, 0u);
}

TEST(PgMfaRepo, ConsumeBackupCodeRemovesItOnceAndClearsTheFailureState) {
  run_blocking(backup_codes());
}

// Eight concurrent uses of one code: exactly one may succeed.
asio::awaitable<void> racing_backup_code() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  const auto codes = hashes(2);
  auto enrolled = co_await seed_enrolment(pool, repo, codes);
  const Member member = enrolled.member;
  // All eight calls race on the same code, codes[0].
  auto outcomes = co_await run_concurrently<app::MfaRepo::DoneResult>(
      8, [&] { return repo.consume_backup_code(member.org, member.user, codes[0]); });
  std::vector<std::string> seen;
  // The outcomes are sorted so the comparison does not depend on which call won.
  for (const auto& o : outcomes) seen.push_back(error_of(o));
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected(7, kNotFound);
  expected.push_back("ok");  // sorts after "NotFound"
  EXPECT_EQ(seen, expected);
  auto after = co_await stored(repo, member);
  KESTRO_CO_ASSERT(after.has_value());
  // Only the raced code is gone. codes[1] and a count of 1 remain.
  EXPECT_EQ(after->backup_codes_hashed, (std::vector<std::string>{codes[1]}));
  EXPECT_EQ(after->backup_codes_remaining, 1u);
}

TEST(PgMfaRepo, ConcurrentUsesOfOneBackupCodeSucceedOnce) { run_blocking(racing_backup_code()); }

// Replaces the codes on a locked enrolment several times in a row and checks each replacement
// against the lock taken before the first one.
asio::awaitable<void> replacing_codes() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, hashes(3));
  const Member member = enrolled.member;
  for (int i = 0; i < 5; ++i) {
    auto tally = co_await repo.record_failure(member.org, member.user, kRule);
    KESTRO_CO_ASSERT(tally.has_value()) << error_of(tally);
  }
  auto locked = co_await stored(repo, member);
  KESTRO_CO_ASSERT(locked.has_value());

  struct Case {
    std::string name;
    std::vector<std::string> codes;
    std::uint32_t remaining;
    std::uint32_t stored_remaining;
  };
  // The cases run in order on the same row, each replacing the one before. "count written as
  // given" stores 7 for two hashes, so the count is not derived from the list. A count of
  // 4294967295 is expected to be stored as 2147483647.
  const std::vector<Case> cases = {
      {"ten fresh codes", hashes(10), 10, 10},
      {"count written as given", hashes(2), 7, 7},
      {"empty list", {}, 0, 0},
      {"count beyond the column", hashes(1), std::numeric_limits<std::uint32_t>::max(),
       2147483647u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.replace_backup_codes(member.org, member.user, c.codes, c.remaining);
    EXPECT_EQ(error_of(r), "ok");
    auto after = co_await stored(repo, member);
    KESTRO_CO_ASSERT(after.has_value());
    EXPECT_EQ(after->backup_codes_hashed, c.codes);
    EXPECT_EQ(after->backup_codes_remaining, c.stored_remaining);
    // The lock and the secret stay.
    EXPECT_EQ(after->failed_attempts, locked->failed_attempts);
    EXPECT_EQ(after->locked_until, locked->locked_until);
    EXPECT_EQ(after->secret_envelope, locked->secret_envelope);
  }
}

TEST(PgMfaRepo, ReplaceBackupCodesWritesListAndCountAndKeepsTheLock) {
  run_blocking(replacing_codes());
}

// Enrols two members, so the test can show that removing one leaves the other's row equal to what
// its insert returned.
asio::awaitable<void> removal() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto enrolled = co_await seed_enrolment(pool, repo, hashes(1));
  const Member member = enrolled.member;
  auto other = co_await seed_enrolment(pool, repo, hashes(1));
  auto removed = co_await repo.remove(member.org, member.user);
  EXPECT_EQ(error_of(removed), "ok");
  auto gone = co_await repo.find(member.org, member.user);
  EXPECT_EQ(found(gone), Found());
  auto untouched = co_await stored(repo, other.member);
  EXPECT_EQ(untouched, other.mfa);
  // Enrolling again is possible once the old one is gone.
  auto again = co_await repo.insert(new_mfa(member, {}));
  EXPECT_EQ(error_of(again), "ok");
}

TEST(PgMfaRepo, RemoveDeletesOnlyThatMembersEnrolment) { run_blocking(removal()); }

asio::awaitable<void> malformed_rows() {
  auto pool = co_await make_pool();
  PgMfaRepo repo(pool);
  auto member = co_await seed_member(pool);
  // Passes the schema's prefix check, not the identifier's length.
  constexpr pg::Statement kRaw{
      .sql = "INSERT INTO kestro.user_mfa (id, organization_id, user_id, secret_envelope) "
             "VALUES ($1, $2, $3, '\\x00')"};
  // Writes the row through the pool, skipping the repository's insert, so that find meets an id it
  // would never have written itself.
  auto raw = co_await pool.execute(kRaw, identity_testing::short_id("mfa"), member.org,
                                   member.user);
  KESTRO_CO_ASSERT(raw.has_value()) << raw.error().describe();
  auto r = co_await repo.find(member.org, member.user);
  // The read fails on the id alone, as an inconsistency, rather than returning a record.
  EXPECT_EQ(error_of(r), inconsistent("MfaId con formato inválido"));
}

TEST(PgMfaRepo, StoredRowWithMalformedIdFailsTheRead) { run_blocking(malformed_rows()); }

class PgMfaRepoDecode : public testing::TestWithParam<DecodeCase> {};

// Decodes a single SELECT of literal values with decode_user_mfa_row, without any table. These
// checks therefore belong to decoding, not to the schema.
asio::awaitable<void> decode(DecodeCase c) {
  auto pool = co_await make_pool();
  // Every column has a valid literal. Each case names one column and an SQL expression to use for
  // it instead, and "Valid" names neither.
  const LiteralRow valid = {
      {"id", "'" + domain::MfaId::new_id().str() + "'"},
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'"},
      {"user_id", "'" + domain::UserId::new_id().str() + "'"},
      {"method", "'totp'"},
      {"secret_envelope", "'\\x0102'::bytea"},
      {"verified_at", "now()"},
      {"backup_codes_hashed", "ARRAY['a','b']"},
      {"backup_codes_remaining", "2"},
      {"failed_attempts", "0"},
      {"locked_until", "NULL::timestamptz"},
  };
  auto row = co_await pool.query_one(pg::Statement{.sql = literal_row_sql(valid, c)});
  KESTRO_CO_ASSERT(row.has_value()) << row.error().describe();
  // Each case expects exactly its outcome text, with "ok" when decoding succeeds.
  EXPECT_EQ(error_of(decode_user_mfa_row(*row)), c.outcome);
}

TEST_P(PgMfaRepoDecode, RefusesValuesOutsideTheRecord) { run_blocking(decode(GetParam())); }

// Expected when a column is null or of another SQL type and so cannot be read at all. This is
// unlike the inconsistent errors, which are for readable values that break the record's rules.
const std::string kColumnError = RepositoryError::backend("column error").debug();

// Ids must have the right form and kind, and an upper-cased user id is refused. The method is
// matched case-sensitively. An empty hash array is accepted, but a null one is not. Negative
// counts are inconsistent, and failed_attempts as int8 is a column error even when its value is 0.
INSTANTIATE_TEST_SUITE_P(
    All, PgMfaRepoDecode,
    testing::ValuesIn(std::vector<DecodeCase>{
        {"Valid", "", "", "ok"},
        {"ShortId", "id", "'mfa_abc'", inconsistent("MfaId con formato inválido")},
        {"IdOfAnotherKind", "id", "'" + domain::CapabilityOverrideId::new_id().str() + "'",
         inconsistent("MfaId con formato inválido")},
        {"ShortOrgId", "organization_id", "'org_abc'", inconsistent("OrgId con formato inválido")},
        {"UpperCaseUserId", "user_id", "upper('" + domain::UserId::new_id().str() + "')",
         inconsistent("UserId con formato inválido")},
        {"UnknownMethod", "method", "'sms'", inconsistent("MfaMethod fuera del CHECK")},
        {"MethodIsCaseSensitive", "method", "'TOTP'", inconsistent("MfaMethod fuera del CHECK")},
        {"NullEnvelope", "secret_envelope", "NULL::bytea", kColumnError},
        {"EnvelopeAsText", "secret_envelope", "'x'::text", kColumnError},
        {"NullHashes", "backup_codes_hashed", "NULL::text[]", kColumnError},
        {"EmptyHashes", "backup_codes_hashed", "ARRAY[]::text[]", "ok"},
        {"NegativeRemaining", "backup_codes_remaining", "-1",
         inconsistent("backup_codes_remaining negativo")},
        {"NegativeFailures", "failed_attempts", "-1", inconsistent("failed_attempts negativo")},
        {"FailuresOfAWiderType", "failed_attempts", "0::int8", kColumnError},
        {"LockAsText", "locked_until", "'tomorrow'::text", kColumnError},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pg_mfa_repo_pgtest
}  // namespace kestro::infra
