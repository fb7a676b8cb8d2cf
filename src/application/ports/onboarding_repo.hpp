#pragma once

// An organization's progress through the console's first-run steps. PgOnboardingRepo in
// production, FakeOnboardingRepo in tests.

#include <expected>
#include <optional>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::app {

struct OnboardingState {
  domain::OrgId organization_id;
  std::vector<domain::OnboardingStep> completed_steps{};  // in the order they were completed
  std::optional<domain::Timestamp> completed_at{};        // set once, when every step is done
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};

  friend bool operator==(const OnboardingState&, const OnboardingState&) = default;
};

class OnboardingRepo {
 public:
  using FindResult = std::expected<std::optional<OnboardingState>, RepositoryError>;
  using StateResult = std::expected<OnboardingState, RepositoryError>;

  virtual ~OnboardingRepo() = default;

  // The stored progress, or nullopt when the organization completed no step yet. Reads only.
  virtual Awaitable<FindResult> find(domain::OrgId organization_id) = 0;
  // Marks the step done (once; repeating it changes only updated_at) and returns the progress.
  // The call that completes the last missing step stamps completed_at; nothing moves it later.
  virtual Awaitable<StateResult> complete_step(domain::OrgId organization_id,
                                               domain::OnboardingStep step) = 0;
};

}  // namespace kestro::app
