/*
 * Tests load_financial_cap, which returns an expected holding an optional cap. The optional is
 * empty when the organization has only an inactive cap and holds the active cap once one is
 * stored. A store failure becomes a BudgetError::backend error with the persistence prefix.
 */
#include "application/usecases/financial/financial_cap_loader.hpp"

#include <gtest/gtest.h>

#include "support/fakes/fake_financial_cap_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::app {
namespace financial_cap_loader_test {
namespace {

using testing_support::FakeFinancialCapRepo;
using testing_support::run_blocking;

// A monthly cap of 100,000,000 micros (100 USD); `active` sets its is_active flag.
domain::FinancialCap cap_of(const domain::OrgId& org, bool active) {
  const domain::UserId user = domain::UserId::new_id();
  return domain::FinancialCap{.id = domain::FinancialCapId::new_id(),
                              .organization_id = org,
                              .usd_limit = domain::UsdAmount::from_micros(100'000'000),
                              .period = domain::BudgetPeriod::Month,
                              .is_active = active,
                              .created_by = user,
                              .updated_by = user};
}

TEST(LoadFinancialCap, FindsTheActiveCapOnly) {
  FakeFinancialCapRepo caps;
  const domain::OrgId org = domain::OrgId::new_id();
  caps.add(cap_of(org, false));
  // An organization with only an inactive cap gets success with no cap, not an error.
  auto none = run_blocking(load_financial_cap(caps, org));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  const domain::FinancialCap active = cap_of(org, true);
  caps.add(active);
  // Both caps are now stored under the same organization, and only the active one comes back.
  auto found = run_blocking(load_financial_cap(caps, org));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, active);
}

TEST(LoadFinancialCap, MapsRepositoryFailures) {
  FakeFinancialCapRepo caps;
  caps.fail_next(RepositoryError::backend("io error"));
  const domain::OrgId org = domain::OrgId::new_id();
  auto result = run_blocking(load_financial_cap(caps, org));
  ASSERT_FALSE(result.has_value());
  // The store's detail is kept after the "fallo de persistencia: " prefix.
  EXPECT_EQ(result.error(), domain::BudgetError::backend("fallo de persistencia: io error"));
}

}  // namespace
}  // namespace financial_cap_loader_test
}  // namespace kestro::app
