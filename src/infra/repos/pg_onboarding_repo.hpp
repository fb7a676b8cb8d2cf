#pragma once

#include "application/ports/onboarding_repo.hpp"
#include "infra/pg/pool.hpp"

namespace kestro::infra {

// Onboarding progress over kestro.onboarding_state, one row per organization. Holds only the
// pool handle.
class PgOnboardingRepo final : public app::OnboardingRepo {
 public:
  explicit PgOnboardingRepo(pg::Pool pool) : pool_(std::move(pool)) {}

  // app::OnboardingRepo
  app::Awaitable<FindResult> find(domain::OrgId organization_id) override;
  // One statement, so concurrent calls for one organization append in turn and lose no step.
  app::Awaitable<StateResult> complete_step(domain::OrgId organization_id,
                                            domain::OnboardingStep step) override;

 private:
  pg::Pool pool_;
};

// One row of the onboarding select list. Stored entries that name no step are skipped.
std::expected<app::OnboardingState, app::RepositoryError> decode_onboarding_row(
    const pg::Row& row);

}  // namespace kestro::infra
