/*
 * Serves the caller's organization's first-run progress. The read route returns the stored state
 * as a DTO, or builds a default when nothing is stored. The advance route checks the step word,
 * records it through the onboarding repository and answers with the state the repository returns.
 * Both routes first extract the caller and use only the caller's organization id. The default
 * state and every pending list come from OnboardingStep::kWords, so pending steps always follow
 * that order. Repository failures are logged once and answered as a generic internal error.
 */
#include "api/routes/admin_policy/onboarding_routes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "api/dto/settings_requests.hpp"
#include "api/routes/admin_access/request_parts.hpp"
#include "api/routes/admin_policy/policy_common.hpp"
#include "application/ports/clock.hpp"
#include "logging/log.hpp"

namespace kestro::api {

namespace onboarding_routes_local {
namespace {

// Builds the steps in kWords order. The dereference relies on every word in kWords parsing to a
// step.
std::vector<domain::OnboardingStep> all_steps() {
  std::vector<domain::OnboardingStep> steps;
  for (const std::string_view word : domain::OnboardingStep::kWords) {
    steps.push_back(*domain::OnboardingStep::parse(word));
  }
  return steps;
}

// The repository's text goes only to the log under the admin target; the client gets the bare
// internal error.
ApiError repository_failure(const app::RepositoryError& error) {
  logging::error(admin_policy::kLogTarget, "onboarding admin repo error",
                 {{"reason", error.display()}});
  return ApiError::internal();
}

}  // namespace
}  // namespace onboarding_routes_local

// Nothing is recorded, so the completed list is empty, every canonical step is pending, the state
// is not complete, there is no completion time, and updated_at is the supplied time.
OnboardingStateDto default_onboarding_state(domain::OrgId organization_id, domain::Timestamp now) {
  return OnboardingStateDto{std::move(organization_id),
                            {},
                            onboarding_routes_local::all_steps(),
                            false,
                            std::nullopt,
                            now};
}

// Pending is each canonical step missing from completed_steps, kept in kWords order; completed
// steps stay in stored order. Example: with steps A, B, C and only B completed, pending is A, C.
OnboardingStateDto onboarding_state_to_dto(app::OnboardingState state) {
  std::vector<domain::OnboardingStep> pending;
  for (const auto step : onboarding_routes_local::all_steps()) {
    if (std::ranges::find(state.completed_steps, step) == state.completed_steps.end()) {
      pending.push_back(step);
    }
  }
  // Completion is read from completed_at alone. An empty pending list without completed_at still
  // reports incomplete.
  const bool complete = state.completed_at.has_value();
  return OnboardingStateDto{std::move(state.organization_id),
                            std::move(state.completed_steps),
                            std::move(pending),
                            complete,
                            state.completed_at,
                            state.updated_at};
}

app::Awaitable<HttpResponse> get_onboarding(std::shared_ptr<const AppState> state,
                                            HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto found = co_await state->onboarding->find(caller->user.organization_id);
  if (!found) co_return caller->fail(onboarding_routes_local::repository_failure(found.error()));
  // The outer failure is already handled, so an empty inner value means no row exists for the
  // organization. That case answers 200 with the default state at the clock's current time, not
  // 404, and writes nothing.
  if (!*found) {
    co_return admin_access::json_answer(
        200, default_onboarding_state(caller->user.organization_id, state->auth.clock->now()));
  }
  co_return admin_access::json_answer(200, onboarding_state_to_dto(std::move(**found)));
}

app::Awaitable<HttpResponse> advance_onboarding(std::shared_ptr<const AppState> state,
                                                HttpRequest req) {
  auto caller = admin_access::extract_caller(req);
  if (!caller) co_return std::move(caller.error());
  auto body = co_await admin_access::read_json_request<AdvanceOnboardingStepDto>(req);
  if (!body) co_return caller->fail(std::move(body.error()));
  // The word is parsed before any write. An unknown word answers 400 on "step" and echoes the sent
  // text.
  const auto step = domain::OnboardingStep::parse(body->step);
  if (!step) {
    co_return caller->fail(
        ApiError::invalid_field_owned("step", "step '" + body->step + "' desconocido."));
  }
  // The answer is built from the state the repository returns after the write, not from a fresh
  // read.
  auto stored = co_await state->onboarding->complete_step(caller->user.organization_id, *step);
  if (!stored) co_return caller->fail(onboarding_routes_local::repository_failure(stored.error()));
  co_return admin_access::json_answer(200, onboarding_state_to_dto(std::move(*stored)));
}

}  // namespace kestro::api
