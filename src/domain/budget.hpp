#pragma once

// Money limits of an organization: the instance financial cap and the budgets, their calendar
// periods, which budgets apply to a request, the rule that keeps budget limits inside their
// parents, and the alert thresholds a charge crosses.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/time.hpp"
#include "domain/word_enum.hpp"

namespace kestro::domain {

// A calendar window, half-open: `start` included, `end` excluded, both at 00:00:00 UTC.
struct BudgetWindow {
  std::chrono::sys_days start;
  std::chrono::sys_days end;

  friend bool operator==(const BudgetWindow&, const BudgetWindow&) = default;
};

// The period of a budget or of the financial cap.
class BudgetPeriod : public WordEnum<BudgetPeriod> {
 public:
  enum Value : std::uint8_t { Day, Week, Month, Quarter, Year };
  static constexpr std::array<std::string_view, 5> kWords{"day", "week", "month", "quarter",
                                                          "year"};
  constexpr BudgetPeriod(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }

  // The window of this period that holds `at`, by its UTC calendar date. Weeks run from Monday
  // to Monday; quarters start in January, April, July and October. Takes the system's instant
  // rather than the clock's nanoseconds, which end in 2262.
  BudgetWindow window(Timestamp at) const;
};

// What a budget does when exhausted.
class BudgetEnforcement : public WordEnum<BudgetEnforcement> {
 public:
  enum Value : std::uint8_t { Block, Alert, Degrade, TrackOnly };
  static constexpr std::array<std::string_view, 4> kWords{"block", "alert", "degrade",
                                                          "track_only"};
  constexpr BudgetEnforcement(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// A stored budget (one live row of the budgets table).
struct Budget {
  BudgetId id;
  OrgId organization_id;
  std::string name{};
  std::optional<ModelTier> scope_tier{};
  std::optional<ApiKeyId> scope_api_key_id{};
  std::optional<UserId> scope_user_id{};
  std::optional<ProviderId> scope_provider_id{};
  std::optional<ModelId> scope_model_id{};
  std::optional<KnowledgeSpaceId> scope_kn_space_id{};
  UsdAmount usd_limit{};
  std::optional<std::uint64_t> credits_limit{};
  BudgetPeriod period;
  BudgetEnforcement enforcement;
  std::vector<std::uint8_t> alert_thresholds{};  // each 1..100
  std::vector<std::string> alert_channels{};
  bool is_active = true;
  UserId created_by;
  UserId updated_by;
  Timestamp created_at{};
  Timestamp updated_at{};

  // No tier and no scope id: limits the whole organization.
  bool is_organization_global() const;
  // A tier and no scope id.
  bool is_tier_budget() const;
  // At least one of the five scope ids, with or without a tier.
  bool is_scoped() const;

  friend bool operator==(const Budget&, const Budget&) = default;
};

// The organization's financial cap (the owner's overall envelope).
struct FinancialCap {
  FinancialCapId id;
  OrgId organization_id;
  UsdAmount usd_limit{};
  BudgetPeriod period;
  std::vector<std::uint8_t> alert_thresholds{};  // each 1..100
  std::vector<std::string> alert_channels{};
  bool is_active = true;
  UserId created_by;
  UserId updated_by;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const FinancialCap&, const FinancialCap&) = default;
};

// What a gateway request is matched against.
struct BudgetRequestScope {
  OrgId organization_id;
  std::optional<ModelTier> tier;
  std::optional<ApiKeyId> api_key_id;
  std::optional<UserId> user_id;
  std::optional<ProviderId> provider_id;
  std::optional<ModelId> model_id;
  std::optional<KnowledgeSpaceId> knowledge_space_id;
};

// The limit a sum of budgets would exceed. The codes are part of the contract.
enum class BudgetParent : std::uint8_t { InstanceCap = 0, OrganizationGlobal = 1 };

// The error of the budget rules and of the budget and financial-cap administration.
struct BudgetError {
  enum class Kind {
    NotFound,
    InvalidLimit,
    BudgetSumExceedsParent,
    DuplicateActiveCap,
    ScopeOrgMismatch,
    Backend,
  };

  Kind kind = Kind::Backend;
  BudgetParent parent = BudgetParent::InstanceCap;  // BudgetSumExceedsParent only
  std::string reason;                               // Backend only

  static BudgetError not_found() { return {Kind::NotFound, {}, {}}; }
  static BudgetError invalid_limit() { return {Kind::InvalidLimit, {}, {}}; }
  static BudgetError sum_exceeds_parent(BudgetParent parent) {
    return {Kind::BudgetSumExceedsParent, parent, {}};
  }
  static BudgetError duplicate_active_cap() { return {Kind::DuplicateActiveCap, {}, {}}; }
  static BudgetError scope_org_mismatch() { return {Kind::ScopeOrgMismatch, {}, {}}; }
  static BudgetError backend(std::string reason) {
    return {Kind::Backend, {}, std::move(reason)};
  }

  // Names the case and its field, as in `BudgetSumExceedsParent { parent: InstanceCap }`.
  std::string debug() const;

  friend bool operator==(const BudgetError&, const BudgetError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const BudgetError& e);
};

// Same organization, the budget's tier (when set) equal to the request's, and each scope id the
// budget sets equal to the request's id of that dimension.
bool budget_scope_matches(const Budget& budget, const BudgetRequestScope& scope);

// The active budgets that match, in the order of `budgets`. The pointers point into `budgets`.
std::vector<const Budget*> applicable_budgets(std::span<const Budget> budgets,
                                              const BudgetRequestScope& scope);

// Over the active budgets as they would stand after a change: the tier budgets together stay
// within the largest organization-global budget, which stays within the cap; without a global
// budget the tier budgets stay within the cap. Scoped budgets count nowhere; equal passes.
[[nodiscard]] std::expected<void, BudgetError> validate_budget_sum(
    std::span<const Budget> budgets, const std::optional<FinancialCap>& cap);

// The configured thresholds t with before < t <= after that have not fired yet, in configured
// order (a threshold listed twice comes back twice).
std::vector<std::uint8_t> crossed_thresholds(std::span<const std::uint8_t> configured,
                                             std::uint32_t percent_before,
                                             std::uint32_t percent_after,
                                             std::span<const std::uint8_t> already_fired);

// The same from amounts: each percentage is used * 100 / limit, rounded down and saturated at
// 2^32 - 1. A zero limit crosses nothing.
std::vector<std::uint8_t> crossed_thresholds_for_amounts(std::span<const std::uint8_t> configured,
                                                         UsdAmount used_before,
                                                         UsdAmount used_after, UsdAmount limit,
                                                         std::span<const std::uint8_t> already_fired);

}  // namespace kestro::domain
