#pragma once

// The organization's active financial cap, for the financial-cap console pages.

#include <expected>
#include <optional>

#include "application/ports/async.hpp"
#include "application/ports/financial_cap_repo.hpp"
#include "domain/budget.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

using LoadFinancialCapResult = std::expected<std::optional<domain::FinancialCap>, domain::BudgetError>;

// nullopt when the organization has no active cap; repository failures go through
// financial_error_from_repository. `organization_id` must outlive the call (it is awaited).
Awaitable<LoadFinancialCapResult> load_financial_cap(FinancialCapRepo& caps,
                                                     const domain::OrgId& organization_id);

}  // namespace kestro::app
