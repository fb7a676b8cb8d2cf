#pragma once

// The answers of the financial-cap, budget, report and feedback routes, each text in one place,
// and the conversions of caps and budgets into their response bodies.

#include <string_view>

#include "api/dto/money_responses.hpp"
#include "api/http_errors.hpp"
#include "domain/budget.hpp"

namespace kestro::api::admin_money {

inline constexpr std::string_view kLogTarget = "kestro_api::routes::admin";

// The column limits the store holds, checked by the routes so such input answers 400.
inline constexpr std::uint64_t kMaxLimitMicros = 99'999'999'999'999;   // NUMERIC(14,6)
inline constexpr std::uint64_t kMaxCreditsMicros = 9'223'372'036'854'775'807;  // BIGINT
inline constexpr std::size_t kMaxBudgetNameChars = 200;

ApiError invalid_create_limit();  // usd_limit, with the example
ApiError invalid_update_limit();  // usd_limit, without it
ApiError limit_too_large();
ApiError invalid_credits_limit();
ApiError credits_limit_too_large();
ApiError unknown_period();
ApiError unknown_enforcement();
ApiError unknown_tier();
ApiError thresholds_required();
ApiError thresholds_out_of_range();
ApiError invalid_budget_name();
ApiError invalid_budget_id();
ApiError invalid_cursor();
ApiError limit_not_positive();  // the use case's InvalidLimit
ApiError duplicate_active_cap();

// Logs a failure answered 500 as "<backend_message>" with the reason for Backend, and as
// "<unexpected_message>" with the error's debug form for any other kind; returns the 500.
ApiError internal_after_log(const domain::BudgetError& error, std::string_view backend_message,
                            std::string_view unexpected_message);

FinancialCapDto financial_cap_to_dto(const domain::FinancialCap& cap);
BudgetDto budget_to_dto(const domain::Budget& budget);

}  // namespace kestro::api::admin_money
