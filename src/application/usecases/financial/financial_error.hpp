#pragma once

// Repository failures as the error of the budget and financial-cap use cases.

#include "application/ports/repository_error.hpp"
#include "domain/budget.hpp"

namespace kestro::app {

// The unique index that allows one active financial cap per organization.
inline constexpr std::string_view kOneActiveCapIndex = "instance_financial_caps_one_active_uidx";

// NotFound stays NotFound; a unique violation on the one-active-cap index is DuplicateActiveCap;
// anything else is Backend carrying the repository error's display text.
domain::BudgetError financial_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
