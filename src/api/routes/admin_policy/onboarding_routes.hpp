#pragma once

// GET and PATCH /v1/admin/onboarding: which first-run steps the caller's
// organization marked done. Reading writes nothing; recording a step is one
// statement.

#include <memory>

#include "api/app_state.hpp"
#include "api/dto/settings_responses.hpp"
#include "api/http/http_request.hpp"
#include "api/http/http_response.hpp"
#include "application/ports/onboarding_repo.hpp"

namespace kestro::api {

// An organization that recorded nothing: every step pending, updated now.
OnboardingStateDto default_onboarding_state(domain::OrgId organization_id, domain::Timestamp now);
// Pending steps in canonical order; complete exactly when completed_at is set.
OnboardingStateDto onboarding_state_to_dto(app::OnboardingState state);

app::Awaitable<HttpResponse> get_onboarding(std::shared_ptr<const AppState> state, HttpRequest req);
app::Awaitable<HttpResponse> advance_onboarding(std::shared_ptr<const AppState> state,
                                                HttpRequest req);

}  // namespace kestro::api
