/*
 * Records which onboarding steps an organization has completed, in kestro.onboarding_state with
 * one row per organization. complete_step runs a single upsert that appends the step if it is new
 * and stamps completed_at once every catalogued step is present. Both complete_step and find
 * decode the returned row through decode_onboarding_row. The full step list, bound as $3, comes
 * from domain::OnboardingStep::kWords, so the completion test follows the domain's catalogue.
 */
#include "infra/repos/pg_onboarding_repo.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/repos/db_error.hpp"
#include "infra/repos/row_reads.hpp"

namespace kestro::infra {
namespace pg_onboarding_repo_local {
namespace {

// One column list serves both statements and decode_onboarding_row; it is undefined right after
// them, so the macro stays inside this file.
#define KESTRO_ONBOARDING_COLUMNS \
  "organization_id, completed_steps, completed_at, created_at, updated_at"

constexpr pg::Statement kFind{
    .name = "onboarding_find",
    .sql = "SELECT " KESTRO_ONBOARDING_COLUMNS
           " FROM kestro.onboarding_state WHERE organization_id = $1"};
// A step already present is not added again. completed_at is stamped by the call after which
// every step of the list ($3) is in the array, and kept from then on.
constexpr pg::Statement kCompleteStep{
    .name = "onboarding_complete_step",
    .sql = "INSERT INTO kestro.onboarding_state AS s (organization_id, completed_steps) "
           "VALUES ($1, ARRAY[$2::TEXT]) "
           "ON CONFLICT (organization_id) DO UPDATE SET "
           "completed_steps = CASE WHEN $2 = ANY(s.completed_steps) THEN s.completed_steps "
           "ELSE s.completed_steps || ARRAY[$2::TEXT] END, "
           "completed_at = CASE WHEN $3::text[] <@ (s.completed_steps || ARRAY[$2::TEXT]) "
           "THEN COALESCE(s.completed_at, now()) ELSE s.completed_at END, "
           "updated_at = now() "
           "RETURNING " KESTRO_ONBOARDING_COLUMNS};

#undef KESTRO_ONBOARDING_COLUMNS

// Builds the $3 array from every word in OnboardingStep::kWords, so each catalogued step counts
// toward completion with no change to the SQL.
std::vector<std::string_view> every_step() {
  const auto& words = domain::OnboardingStep::kWords;
  return {words.begin(), words.end()};
}

}  // namespace
}  // namespace pg_onboarding_repo_local

std::expected<app::OnboardingState, app::RepositoryError> decode_onboarding_row(
    const pg::Row& row) {
  auto org = read_id<domain::OrgId>(row, "organization_id");
  if (!org) return std::unexpected(std::move(org.error()));
  auto stored = get_column<std::vector<std::string>>(row, "completed_steps");
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<domain::OnboardingStep> steps;
  // The stored count is an upper bound, because entries that name no step are dropped.
  steps.reserve(stored->size());
  for (const auto& text : *stored) {
    if (auto step = domain::OnboardingStep::parse(text)) steps.push_back(*step);
  }
  // completed_at stays null until every step is done, so it is read as an optional time.
  auto completed_at = read_optional_time(row, "completed_at");
  if (!completed_at) return std::unexpected(std::move(completed_at.error()));
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(std::move(updated_at.error()));
  return app::OnboardingState{.organization_id = std::move(*org),
                              .completed_steps = std::move(steps),
                              .completed_at = *completed_at,
                              .created_at = *created_at,
                              .updated_at = *updated_at};
}

auto PgOnboardingRepo::find(domain::OrgId organization_id) -> app::Awaitable<FindResult> {
  auto row = co_await pool_.query_optional(pg_onboarding_repo_local::kFind, organization_id);
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  // No row gives an empty optional, not an empty state.
  if (!*row) co_return std::nullopt;
  auto state = decode_onboarding_row(**row);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return std::move(*state);
}

auto PgOnboardingRepo::complete_step(domain::OrgId organization_id, domain::OnboardingStep step)
    -> app::Awaitable<StateResult> {
  // query_one fits because the insert, or its conflict update, returns exactly one row. With a
  // catalogue of steps a and b, a stored [a] plus a call for b gives [a, b] and stamps
  // completed_at. A later call for a leaves the array and the stamp as they are, changing only
  // updated_at.
  auto row = co_await pool_.query_one(pg_onboarding_repo_local::kCompleteStep, organization_id,
                                      step.text(), pg_onboarding_repo_local::every_step());
  if (!row) co_return std::unexpected(map_database_error(row.error()));
  co_return decode_onboarding_row(*row);
}

}  // namespace kestro::infra
