#pragma once

// The organization's instance financial cap; at most one is active. PgFinancialCapRepo in
// production, FakeFinancialCapRepo in tests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/repository_error.hpp"
#include "domain/budget.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"

namespace kestro::app {

struct NewFinancialCap {
  domain::OrgId organization_id;
  domain::UsdAmount usd_limit{};
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  std::vector<std::uint8_t> alert_thresholds{};
  std::vector<std::string> alert_channels{};
  domain::UserId created_by;
};

// An absent field keeps the stored value; `updated_by` is always written.
struct FinancialCapPatch {
  std::optional<domain::UsdAmount> usd_limit{};
  std::optional<domain::BudgetPeriod> period{};
  std::optional<std::vector<std::uint8_t>> alert_thresholds{};
  std::optional<std::vector<std::string>> alert_channels{};
  std::optional<bool> is_active{};
  domain::UserId updated_by;
};

class FinancialCapRepo {
 public:
  using FindResult = std::expected<std::optional<domain::FinancialCap>, RepositoryError>;
  using CapResult = std::expected<domain::FinancialCap, RepositoryError>;

  virtual ~FinancialCapRepo() = default;

  // The organization's active cap, or nullopt. Reads only.
  virtual Awaitable<FindResult> find_active(domain::OrgId organization_id) = 0;
  // Any cap by id, active or not, whatever its organization.
  virtual Awaitable<FindResult> find_by_id(domain::FinancialCapId id) = 0;
  // UniqueViolation "instance_financial_caps_one_active_uidx" when an active cap exists.
  // PreconditionFailed "instance_financial_caps.<column> fuera de rango", before anything is
  // sent, for a limit of zero or above 99,999,999.999999 or a threshold outside 1..=100.
  virtual Awaitable<CapResult> insert(NewFinancialCap cap) = 0;
  // NotFound when the organization has no cap with the id (another organization's cap is
  // absent too); PreconditionFailed as for insert.
  virtual Awaitable<CapResult> update(domain::OrgId organization_id, domain::FinancialCapId id,
                                      FinancialCapPatch patch) = 0;
};

}  // namespace kestro::app
