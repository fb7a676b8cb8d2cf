#pragma once

// Bodies of the financial-cap and budget routes. All open, and each may also come as an array of
// its member values in table order. Amounts are decimal text, passed to the routes untouched (a
// JSON number is refused); words are judged by the routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json/codec.hpp"

namespace kestro::api {

// PUT /v1/admin/financial-cap
struct PutFinancialCapRequestDto {
  std::string usd_limit;
  std::string period;
  std::vector<std::uint8_t> alert_thresholds;  // percentages; the route narrows to 1..100
  std::vector<std::string> alert_channels;
};
constexpr auto describe(json::Tag<PutFinancialCapRequestDto>) {
  using T = PutFinancialCapRequestDto;
  return json::or_array(json::open_object(
      json::member("usd_limit", &T::usd_limit), json::member("period", &T::period),
      json::defaulted("alert_thresholds", &T::alert_thresholds),
      json::defaulted("alert_channels", &T::alert_channels)));
}

// POST /v1/admin/budgets
// The table order is the order of the array form.
struct CreateBudgetRequestDto {
  std::string name;
  std::string usd_limit;
  std::optional<std::string> credits_limit;
  std::string period;
  std::string enforcement;
  std::vector<std::uint8_t> alert_thresholds;
  std::vector<std::string> alert_channels;
  std::optional<std::string> scope_tier;
  std::optional<std::string> scope_api_key_id;
  std::optional<std::string> scope_user_id;
  std::optional<std::string> scope_provider_id;
  std::optional<std::string> scope_model_id;
  std::optional<std::string> scope_knowledge_space_id;
};
constexpr auto describe(json::Tag<CreateBudgetRequestDto>) {
  using T = CreateBudgetRequestDto;
  return json::or_array(json::open_object(
      json::member("name", &T::name), json::member("usd_limit", &T::usd_limit),
      json::member("credits_limit", &T::credits_limit), json::member("period", &T::period),
      json::member("enforcement", &T::enforcement),
      json::defaulted("alert_thresholds", &T::alert_thresholds),
      json::defaulted("alert_channels", &T::alert_channels),
      json::member("scope_tier", &T::scope_tier),
      json::member("scope_api_key_id", &T::scope_api_key_id),
      json::member("scope_user_id", &T::scope_user_id),
      json::member("scope_provider_id", &T::scope_provider_id),
      json::member("scope_model_id", &T::scope_model_id),
      json::member("scope_knowledge_space_id", &T::scope_knowledge_space_id)));
}

// PATCH /v1/admin/budgets/{budget_id}; the scope cannot change, scope members are skipped.
struct UpdateBudgetRequestDto {
  std::optional<std::string> name;
  std::optional<std::string> usd_limit;
  std::optional<std::string> period;
  std::optional<std::string> enforcement;
  std::optional<std::vector<std::uint8_t>> alert_thresholds;
  std::optional<std::vector<std::string>> alert_channels;
  std::optional<bool> is_active;
};
constexpr auto describe(json::Tag<UpdateBudgetRequestDto>) {
  using T = UpdateBudgetRequestDto;
  return json::or_array(json::open_object(
      json::member("name", &T::name), json::member("usd_limit", &T::usd_limit),
      json::member("period", &T::period), json::member("enforcement", &T::enforcement),
      json::member("alert_thresholds", &T::alert_thresholds),
      json::member("alert_channels", &T::alert_channels),
      json::member("is_active", &T::is_active)));
}

}  // namespace kestro::api
