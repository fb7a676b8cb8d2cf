// Onboarding progress: steps recorded once each in completion order, completed_at stamped once
// by the call that completes the list, unknown stored entries skipped, and concurrent calls
// losing no step.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/repos/concurrent_calls.hpp"
#include "infra/repos/identity_repos_fixture.hpp"
#include "infra/repos/pg_onboarding_repo.hpp"
#include "support/co_assert.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace pg_onboarding_repo_pgtest {
namespace {

namespace asio = boost::asio;
using app::OnboardingState;
using app::RepositoryError;
using domain::OnboardingStep;
using identity_testing::error_of;
using identity_testing::found;
using identity_testing::make_pool;
using identity_testing::seed_org;
using testing_support::run_blocking;

// Every OnboardingStep is built by casting each index below size() to Value, so the list follows
// index order; concurrent_steps compares it with a sorted list, which assumes the sort follows
// that same order.
std::vector<OnboardingStep> all_steps() {
  std::vector<OnboardingStep> steps;
  for (std::size_t i = 0; i < OnboardingStep::size(); ++i) {
    steps.push_back(OnboardingStep(static_cast<OnboardingStep::Value>(i)));
  }
  return steps;
}

asio::awaitable<void> steps_once_in_order() {
  auto pool = co_await make_pool();
  PgOnboardingRepo repo(pool);
  auto org = co_await seed_org(pool);

  auto before = co_await repo.find(org);
  EXPECT_EQ(found(std::move(before)), std::nullopt);

  // The first call creates the row: find was empty, and the state comes back with that one step
  // and no completed_at.
  auto first_result = co_await repo.complete_step(org, OnboardingStep::FirstProvider);
  auto first = found(std::move(first_result));
  KESTRO_CO_ASSERT(first.has_value());
  EXPECT_EQ(first->organization_id, org);
  EXPECT_EQ(first->completed_steps, std::vector<OnboardingStep>{OnboardingStep::FirstProvider});
  EXPECT_EQ(first->completed_at, std::nullopt);

  // Repeating a step keeps the list and moves only updated_at.
  auto again_result = co_await repo.complete_step(org, OnboardingStep::FirstProvider);
  auto again = found(std::move(again_result));
  KESTRO_CO_ASSERT(again.has_value());
  auto want = *first;
  want.updated_at = again->updated_at;
  EXPECT_EQ(*again, want);
  EXPECT_GT(again->updated_at, first->updated_at);

  // The rest in a shuffled order: completion order is kept, and the last missing step stamps
  // completed_at.
  const std::vector<OnboardingStep> rest = {
      OnboardingStep::SmokeCall,      OnboardingStep::BootstrapOwner,
      OnboardingStep::LocaleTimezone, OnboardingStep::FirstModel,
      OnboardingStep::MfaEnrollment,  OnboardingStep::FirstCredential};
  std::vector<OnboardingStep> expected_steps = {OnboardingStep::FirstProvider};
  // last carries the newest state out of the loop so completed_at can be checked after the final
  // step.
  OnboardingState last = *again;
  for (const auto step : rest) {
    SCOPED_TRACE(step.text());
    auto state_result = co_await repo.complete_step(org, step);
    auto state = found(std::move(state_result));
    KESTRO_CO_ASSERT(state.has_value());
    expected_steps.push_back(step);
    EXPECT_EQ(state->completed_steps, expected_steps);
    // completed_at is expected only on the iteration where the recorded list reaches the size of
    // all_steps(), which is the last step of rest.
    EXPECT_EQ(state->completed_at.has_value(), expected_steps.size() == all_steps().size());
    last = *state;
  }
  KESTRO_CO_ASSERT(last.completed_at.has_value());
  // completed_at equals updated_at of the same call, so it was stamped by the call that completed
  // the list.
  EXPECT_EQ(*last.completed_at, last.updated_at);

  // Later calls never move it.
  auto after_result = co_await repo.complete_step(org, OnboardingStep::BootstrapOwner);
  // BootstrapOwner is already recorded, so this call adds nothing to the list.
  auto after = found(std::move(after_result));
  KESTRO_CO_ASSERT(after.has_value());
  EXPECT_EQ(after->completed_at, last.completed_at);
  EXPECT_EQ(after->completed_steps, expected_steps);
  auto stored = co_await repo.find(org);
  EXPECT_EQ(found(std::move(stored)), after);
}

TEST(PgOnboardingRepo, StepsAreRecordedOnceAndTheLastMissingOneStampsCompletion) {
  run_blocking(steps_once_in_order());
}

// Entries written by hand that name no step are skipped when read and do not count towards
// completion.
asio::awaitable<void> unknown_entries() {
  auto pool = co_await make_pool();
  PgOnboardingRepo repo(pool);
  auto org = co_await seed_org(pool);
  // The array is written directly: 'legacy_step' names no step, and 'First_Model' is skipped too,
  // so step names are matched with case.
  constexpr pg::Statement kSeed{
      .sql = "INSERT INTO kestro.onboarding_state (organization_id, completed_steps) "
             "VALUES ($1, ARRAY['bootstrap_owner', 'legacy_step', 'mfa_enrollment', "
             "'first_provider', 'First_Model', 'first_credential', 'locale_timezone'])"};
  auto seeded = co_await pool.execute(kSeed, org);
  KESTRO_CO_ASSERT(seeded.has_value()) << seeded.error().describe();

  const std::vector<OnboardingStep> known = {
      OnboardingStep::BootstrapOwner, OnboardingStep::MfaEnrollment,
      OnboardingStep::FirstProvider, OnboardingStep::FirstCredential,
      OnboardingStep::LocaleTimezone};
  auto read_result = co_await repo.find(org);
  auto read = found(std::move(read_result));
  KESTRO_CO_ASSERT(read.has_value());
  // Known entries keep their stored order, with the unknown ones simply dropped.
  EXPECT_EQ(read->completed_steps, known);

  // Seven entries and more, yet two steps missing: not complete.
  auto repeat_result = co_await repo.complete_step(org, OnboardingStep::SmokeCall);
  // SmokeCall is new, but FirstModel is still missing, so completed_at stays unset.
  auto repeat = found(std::move(repeat_result));
  KESTRO_CO_ASSERT(repeat.has_value());
  EXPECT_EQ(repeat->completed_at, std::nullopt);
  // FirstModel is the last missing step; completing it stamps completed_at, and the decoded list
  // then holds one entry per step.
  auto done_result = co_await repo.complete_step(org, OnboardingStep::FirstModel);
  auto done = found(std::move(done_result));
  KESTRO_CO_ASSERT(done.has_value());
  EXPECT_TRUE(done->completed_at.has_value());
  EXPECT_EQ(done->completed_steps.size(), all_steps().size());
}

TEST(PgOnboardingRepo, UnknownStoredEntriesAreSkippedAndDoNotCountTowardsCompletion) {
  run_blocking(unknown_entries());
}

// One call's outcome as error_of() writes it; a value co_spawn can carry.
asio::awaitable<std::string> outcome_of(PgOnboardingRepo& repo, domain::OrgId org,
                                        OnboardingStep step) {
  // org is taken by value and moved in, so each concurrent call owns its copy while it is
  // suspended.
  auto r = co_await repo.complete_step(std::move(org), step);
  co_return error_of(r);
}

asio::awaitable<void> concurrent_steps() {
  auto pool = co_await make_pool();
  PgOnboardingRepo repo(pool);
  auto org = co_await seed_org(pool);
  const auto steps = all_steps();
  // Every step three times at once.
  std::size_t next = 0;
  // next is captured by reference and advanced on each invocation, handing out the steps in turn.
  auto next_call = [&] {
    const auto step = steps[next++ % steps.size()];
    return outcome_of(repo, org, step);
  };
  // The calls number three times the step count, so each step is raced against its own repeats on
  // the same row, and every call must still succeed.
  auto outcomes = co_await identity_testing::run_concurrently<std::string>(
      static_cast<int>(steps.size() * 3), next_call);
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok");

  auto stored_result = co_await repo.find(org);
  auto stored = found(std::move(stored_result));
  KESTRO_CO_ASSERT(stored.has_value());
  auto recorded = stored->completed_steps;
  std::sort(recorded.begin(), recorded.end());
  // After sorting, the recorded steps must equal the full list exactly: each step present once,
  // none lost and none duplicated.
  EXPECT_EQ(recorded, steps);
  EXPECT_TRUE(stored->completed_at.has_value());
}

TEST(PgOnboardingRepo, ConcurrentCallsLoseNoStep) { run_blocking(concurrent_steps()); }

asio::awaitable<void> unknown_organization() {
  auto pool = co_await make_pool();
  PgOnboardingRepo repo(pool);
  // The organization was never seeded, so the step write breaks the foreign key and comes back as
  // a backend error with sqlstate 23503.
  auto r = co_await repo.complete_step(domain::OrgId::new_id(), OnboardingStep::SmokeCall);
  EXPECT_EQ(error_of(r), RepositoryError::backend("db error sqlstate=23503").debug());
}

TEST(PgOnboardingRepo, UnknownOrganizationIsABackendFailure) {
  run_blocking(unknown_organization());
}

}  // namespace
}  // namespace pg_onboarding_repo_pgtest
}  // namespace kestro::infra
