/*
 * Reads the organization's active financial cap, passing an empty optional through and mapping
 * repository failures to domain::BudgetError.
 */
#include "application/usecases/financial/financial_cap_loader.hpp"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/usecases/financial/financial_error.hpp"

namespace kestro::app {

Awaitable<LoadFinancialCapResult> load_financial_cap(FinancialCapRepo& caps,
                                                     const domain::OrgId& organization_id) {
  auto cap = co_await caps.find_active(organization_id);
  if (!cap) co_return std::unexpected(financial_error_from_repository(cap.error()));
  co_return std::move(*cap);
}

}  // namespace kestro::app
