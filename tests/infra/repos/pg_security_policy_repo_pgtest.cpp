// Security policies: get_or_create makes the default row once and never changes it, upsert
// creates or patches field by field, and rows that break the record are refused.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "infra/repos/concurrent_calls.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/literal_row.hpp"
#include "infra/repos/pg_security_policy_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_security_policy_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::RepositoryError;
using app::SecurityPolicyPatch;
using domain::SecurityPolicy;
using domain::SecurityPolicyMode;
using identity_testing::DecodeCase;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::inconsistent;
using identity_testing::LiteralRow;
using identity_testing::make_pool;
using identity_testing::seed_org;
using testing_support::run_blocking;

// The policy of an organization that never chose anything.
SecurityPolicy defaults_of(const domain::OrgId& org, const SecurityPolicy& stored) {
  // The two timestamps are copied from the row under test because the database sets them, so
  // comparing against this value checks only the organization, the five modes and the settings
  // text "{}".
  return SecurityPolicy{.organization_id = org,
                        .pii_mode = SecurityPolicyMode::Redact,
                        .prompt_injection_mode = SecurityPolicyMode::Block,
                        .content_safety_mode = SecurityPolicyMode::Log,
                        .rag_exfiltration_mode = SecurityPolicyMode::Block,
                        .output_policy_mode = SecurityPolicyMode::Log,
                        .settings = "{}",
                        .created_at = stored.created_at,
                        .updated_at = stored.updated_at};
}

// A new organization has no row, so find answers ok with nothing in it. The first get_or_create
// stores the defaults, and a later call must neither write again nor reset a patched value.
asio::awaitable<void> get_or_create_once() {
  auto pool = co_await make_pool();
  PgSecurityPolicyRepo repo(pool);
  auto org = co_await seed_org(pool);

  auto before = co_await repo.find(org);
  EXPECT_EQ(error_of(before), "ok");
  // value_or(std::nullopt) would also turn a failed find into an absent row, which is why the
  // error text is checked on the line above.
  EXPECT_FALSE(before.value_or(std::nullopt).has_value());

  auto first_result = co_await repo.get_or_create(org);
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  // Passing the row's own timestamps to defaults_of leaves only the chosen values under
  // comparison.
  EXPECT_EQ(*first, defaults_of(org, *first));

  // A second call reads the stored row: same values, same updated_at.
  auto second = co_await repo.get_or_create(org);
  EXPECT_EQ(second, *first);
  // Nor does it undo a change.
  const SecurityPolicyPatch changed_arg{.pii_mode = SecurityPolicyMode::Off};
  // The patch sets only pii_mode, so every other field must keep its default.
  auto changed = co_await repo.upsert(org, changed_arg);
  KESTRO_CO_ASSERT(changed.has_value()) << error_of(changed);
  auto third = co_await repo.get_or_create(org);
  // get_or_create must return the patched row, with Off instead of Redact, not a fresh default
  // row.
  EXPECT_EQ(third, *changed);
  auto found_again = co_await repo.find(org);
  KESTRO_CO_ASSERT(found_again.has_value());
  // find is compared as well, so the stored row, not only the value get_or_create returned, holds
  // the change.
  EXPECT_EQ(*found_again, std::optional(*changed));
}

TEST(PgSecurityPolicyRepo, GetOrCreateMakesTheDefaultRowOnceAndNeverChangesIt) {
  // run_blocking drives the coroutine to its end so the test body can stay synchronous.
  run_blocking(get_or_create_once());
}

// The two organizations cover upsert on a missing row. After that, a chain of patches runs against
// the second organization's row, and each case starts from what the previous one stored.
asio::awaitable<void> upsert_patches() {
  auto pool = co_await make_pool();
  PgSecurityPolicyRepo repo(pool);

  // An empty patch on a missing row creates the default row.
  auto org = co_await seed_org(pool);
  // Every field of the patch is unset, so upsert has nothing to apply and must still insert the
  // full default row.
  const SecurityPolicyPatch created_result_arg{};
  auto created_result = co_await repo.upsert(org, created_result_arg);
  auto created = found(std::move(created_result));
  KESTRO_CO_ASSERT(created.has_value());
  EXPECT_EQ(*created, defaults_of(org, *created));

  // A patch on a missing row fills the rest with the defaults.
  auto other = co_await seed_org(pool);
  // The settings keys are given out of order. They come back as {"a": true, "b": 1}, reordered and
  // respaced, so the expected text below is written in that form and not as sent.
  const SecurityPolicyPatch partial_patch{.settings = R"({"b": 1, "a": true})",
                                          .content_safety_mode = SecurityPolicyMode::Block};
  auto partial_result = co_await repo.upsert(other, partial_patch);
  auto partial = found(std::move(partial_result));
  KESTRO_CO_ASSERT(partial.has_value());
  auto expected = defaults_of(other, *partial);
  expected.content_safety_mode = SecurityPolicyMode::Block;
  expected.settings = R"({"a": true, "b": 1})";  // the database's form
  EXPECT_EQ(*partial, expected);

  // expect turns the row before the patch into the row expected after it. Being a plain function
  // pointer, it only accepts lambdas without captures.
  struct Case {
    std::string name;
    SecurityPolicyPatch patch;
    SecurityPolicy (*expect)(SecurityPolicy);
  };
  // Order matters here. The last case runs while settings still hold the object stored above, and
  // its "{}" result shows that settings are replaced whole, never merged key by key.
  const std::vector<Case> cases = {
      {"empty patch keeps every value", {}, [](SecurityPolicy p) { return p; }},
      {"one mode changes only that mode",
       {.pii_mode = SecurityPolicyMode::Off},
       [](SecurityPolicy p) {
         p.pii_mode = SecurityPolicyMode::Off;
         return p;
       }},
      {"every mode",
       {.pii_mode = SecurityPolicyMode::Log,
        .prompt_injection_mode = SecurityPolicyMode::Redact,
        .content_safety_mode = SecurityPolicyMode::Off,
        .rag_exfiltration_mode = SecurityPolicyMode::Log,
        .output_policy_mode = SecurityPolicyMode::Block},
       [](SecurityPolicy p) {
         p.pii_mode = SecurityPolicyMode::Log;
         p.prompt_injection_mode = SecurityPolicyMode::Redact;
         p.content_safety_mode = SecurityPolicyMode::Off;
         p.rag_exfiltration_mode = SecurityPolicyMode::Log;
         p.output_policy_mode = SecurityPolicyMode::Block;
         return p;
       }},
      {"empty settings replace a stored object whole",
       {.settings = "{}"},
       [](SecurityPolicy p) {
         p.settings = "{}";
         return p;
       }},
  };
  // The chain starts from the row the partial patch created, so the first case checks an empty
  // patch against non-default values.
  SecurityPolicy current = *partial;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next_result = co_await repo.upsert(other, c.patch);
    auto next = found(std::move(next_result));
    KESTRO_CO_ASSERT(next.has_value());
    auto want = c.expect(current);
    // updated_at is taken from the answer because every call moves it. The line below still checks
    // that it grew.
    want.updated_at = next->updated_at;
    EXPECT_EQ(*next, want);
    // The trigger moves updated_at even when no value changed.
    EXPECT_GT(next->updated_at, current.updated_at);
    // created_at must stay at the first insert's value across every patch.
    EXPECT_EQ(next->created_at, current.created_at);
    // Carrying the answer forward makes each case's expectation relative to the state just stored.
    current = *next;
  }
}

// One call's outcome as error_of() writes it; a value co_spawn can carry.
asio::awaitable<std::string> get_or_create_outcome(PgSecurityPolicyRepo& repo, domain::OrgId org) {
  // The org is taken by value so that each spawned call owns its copy. The result is reduced to
  // the error_of text, a plain string that a co_spawn completion handler can receive.
  auto r = co_await repo.get_or_create(std::move(org));
  co_return error_of(r);
}

// Concurrent first calls make one row and every one of them answers it, also a call whose read
// came before another's insert committed.
asio::awaitable<void> concurrent_first_calls() {
  // Sixteen first calls on one fresh organization must all answer ok, and a direct count must find
  // exactly one row.
  auto pool = co_await make_pool();
  PgSecurityPolicyRepo repo(pool);
  auto org = co_await seed_org(pool);
  // The lambda captures repo and org by reference, and each call builds a new awaitable from them.
  auto next_call = [&] { return get_or_create_outcome(repo, org); };
  auto outcomes = co_await identity_testing::run_concurrently<std::string>(16, next_call);
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
  constexpr pg::Statement kCount{
      .sql = "SELECT count(*) AS n FROM kestro.security_policies WHERE organization_id = $1"};
  auto count = co_await pool.query_one(kCount, org);
  KESTRO_CO_ASSERT(count.has_value()) << count.error().describe();
  // value_or(-1) makes a missing or unreadable count fail the comparison instead of passing
  // silently.
  EXPECT_EQ(count->get<std::int64_t>("n").value_or(-1), 1);
  // A call after the race must also find the single row.
  auto repeat = co_await repo.get_or_create(org);
  EXPECT_EQ(error_of(repeat), "ok");
}

TEST(PgSecurityPolicyRepo, ConcurrentFirstCallsMakeOneRow) {
  run_blocking(concurrent_first_calls());
}

// The race made certain: another transaction holds the first insert while this call's statement
// starts, so its insert waits, does nothing, and its read's snapshot predates the commit.
asio::awaitable<void> first_call_behind_an_uncommitted_insert() {
  // An open transaction inserts the row first and holds it uncommitted. The repository call is
  // then started, the test waits until PostgreSQL reports that call blocked on a lock, and only
  // then commits. The call must answer ok after the commit.
  auto pool = co_await make_pool();
  PgSecurityPolicyRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto tx = co_await pool.begin();
  KESTRO_CO_ASSERT(tx.has_value()) << tx.error().describe();
  constexpr pg::Statement kInsert{
      .sql = "INSERT INTO kestro.security_policies (organization_id) VALUES ($1)"};
  // Only organization_id is given, so every other column takes its default. The unique key taken
  // by this uncommitted row is what makes the second insert wait.
  auto inserted = co_await tx->execute(kInsert, org);
  KESTRO_CO_ASSERT(inserted.has_value()) << inserted.error().describe();

  auto executor = co_await asio::this_coro::executor;
  std::optional<std::string> outcome;
  // A timer set to the maximum time point never fires on its own. The completion handler cancels
  // it, so it works as a wake-up signal for the wait further down.
  asio::steady_timer answered(executor, asio::steady_timer::time_point::max());
  // co_spawn runs the call alongside this coroutine. Its handler rethrows any exception, records
  // the outcome, and cancels the timer.
  asio::co_spawn(executor, get_or_create_outcome(repo, org),
                 [&](std::exception_ptr e, std::string r) {
                   if (e) std::rethrow_exception(e);
                   outcome = std::move(r);
                   answered.cancel();
                 });
  // Waits until the call's insert is seen waiting on the open one (30 s at most).
  constexpr pg::Statement kWaiting{
      .sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
             "AND wait_event_type = 'Lock' AND query LIKE '%security_policies%' "
             "AND pid <> pg_backend_pid()"};
  // Polling runs every 10 ms until a waiting backend appears, the call answers early (meaning it
  // did not wait), or 30 seconds pass. The pid condition keeps this polling query out of the
  // count, because its own text also contains security_policies.
  asio::steady_timer pause(executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool waiting = false;
  while (!waiting && !outcome && std::chrono::steady_clock::now() < deadline) {
    auto row = co_await pool.query_one(kWaiting);
    // A failed poll counts as not waiting and the loop tries again.
    waiting = row && row->get<std::int64_t>("n").value_or(0) > 0;
    if (waiting) break;
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  EXPECT_TRUE(waiting) << "the call's insert never waited for the open one";
  // Any outcome before the commit would mean the call did not block behind the open insert.
  EXPECT_FALSE(outcome.has_value()) << "the call should wait for the open insert";
  // The commit releases the key, so the blocked insert can finish and the call can read the
  // committed row.
  auto committed = co_await tx->commit();
  KESTRO_CO_ASSERT(committed.has_value()) << committed.error().describe();
  if (!outcome) {
    // as_tuple turns the cancellation into an error code instead of an exception. The code is
    // ignored because only the recorded outcome matters.
    auto [ec] = co_await answered.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  EXPECT_EQ(outcome, std::optional<std::string>("ok"));
}

TEST(PgSecurityPolicyRepo, FirstCallWaitingBehindAnotherInsertGetsTheRow) {
  run_blocking(first_call_behind_an_uncommitted_insert());
}

TEST(PgSecurityPolicyRepo, UpsertCreatesWithDefaultsAndPatchesFieldByField) {
  run_blocking(upsert_patches());
}

// Each refused upsert must return the expected backend text and leave the organization's stored
// row exactly as get_or_create made it.
asio::awaitable<void> upsert_refusals() {
  auto pool = co_await make_pool();
  PgSecurityPolicyRepo repo(pool);
  auto org = co_await seed_org(pool);
  auto stored = co_await repo.get_or_create(org);
  KESTRO_CO_ASSERT(stored.has_value()) << error_of(stored);
  struct Case {
    std::string name;
    domain::OrgId org;
    SecurityPolicyPatch patch;
    std::string outcome;
  };
  // The expected failures are PostgreSQL SQLSTATEs: 23514 is a check violation (settings must be
  // an object), 22P02 is invalid text for the JSON type, and 23503 is a foreign key violation for
  // an organization that does not exist.
  const std::vector<Case> cases = {
      {"settings an array", org, {.settings = "[1]"},
       RepositoryError::backend("db error sqlstate=23514").debug()},
      {"settings not JSON", org, {.settings = "{a:1}"},
       RepositoryError::backend("db error sqlstate=22P02").debug()},
      {"unknown organization", domain::OrgId::new_id(), {},
       RepositoryError::backend("db error sqlstate=23503").debug()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = co_await repo.upsert(c.org, c.patch);
    EXPECT_EQ(error_of(r), c.outcome);
  }
  auto after = co_await repo.find(org);
  // The row compares equal including updated_at, so no refused statement wrote anything.
  EXPECT_EQ(found(std::move(after)), std::optional(*stored));
}

TEST(PgSecurityPolicyRepo, RefusedUpsertsChangeNothing) { run_blocking(upsert_refusals()); }

// Values the schema refuses reach the decoder through literal rows.
asio::awaitable<void> decode_refusals() {
  // valid lists one SQL expression per column the decoder reads. Each case names a column and the
  // expression that replaces it, and the first case, with both fields empty, decodes the untouched
  // row and expects ok.
  auto pool = co_await make_pool();
  const LiteralRow valid = {
      {"organization_id", "'" + domain::OrgId::new_id().str() + "'::text"},
      {"pii_mode", "'redact'::text"},
      {"prompt_injection_mode", "'block'::text"},
      {"content_safety_mode", "'log'::text"},
      {"rag_exfiltration_mode", "'block'::text"},
      {"output_policy_mode", "'off'::text"},
      {"settings_text", "'{}'::text"},
      {"created_at", "now()"},
      {"updated_at", "now()"},
  };
  // The five mode cases share one rejection: a value outside the set, capitals, an empty string
  // and a trailing space. Together they show that modes are matched exactly, with no case folding
  // or trimming.
  const std::string mode_rejection = inconsistent("SecurityPolicyMode fuera del CHECK");
  const std::vector<DecodeCase> cases = {
      {"well formed", "", "", "ok"},
      {"organization id one character short", "organization_id",
       "'" + identity_testing::short_id("org") + "'::text",
       inconsistent("OrgId con formato inválido")},
      {"pii mode outside the set", "pii_mode", "'allow'::text", mode_rejection},
      {"prompt injection mode in capitals", "prompt_injection_mode", "'BLOCK'::text",
       mode_rejection},
      {"content safety mode empty", "content_safety_mode", "''::text", mode_rejection},
      {"rag exfiltration mode padded", "rag_exfiltration_mode", "'block '::text", mode_rejection},
      {"output policy mode outside the set", "output_policy_mode", "'warn'::text",
       mode_rejection},
      {"settings NULL", "settings_text", "NULL::text",
       RepositoryError::backend("column error").debug()},
      {"updated_at of another type", "updated_at", "'yesterday'::text",
       RepositoryError::backend("column error").debug()},
  };
  co_await identity_testing::expect_decoding(pool, valid, cases, decode_security_policy_row);
}

TEST(PgSecurityPolicyRepo, DecoderRefusesRowsThatBreakTheRecord) {
  run_blocking(decode_refusals());
}

}  // namespace
}  // namespace pg_security_policy_repo_pgtest
}  // namespace kestro::infra
