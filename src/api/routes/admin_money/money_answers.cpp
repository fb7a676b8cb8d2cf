/*
 * Builds the refusals of the money routes, each a field error or a conflict with a fixed text, so
 * each wording lives in one place. internal_after_log turns a BudgetError into the internal answer
 * after logging it under kLogTarget, choosing the log line by whether the error is of the Backend
 * kind. The two converters copy a domain cap or budget into its response body, turning user ids
 * into strings and a budget's credits count back into a decimal amount.
 */
#include "api/routes/admin_money/money_answers.hpp"

#include <optional>
#include <string>

#include "api/routes/admin_access/access_errors.hpp"
#include "logging/log.hpp"

namespace kestro::api::admin_money {

ApiError invalid_create_limit() {
  return ApiError::invalid_field("usd_limit",
                                 "El límite debe ser un monto USD positivo (ej. \"300.00\").");
}
ApiError invalid_update_limit() {
  return ApiError::invalid_field("usd_limit", "El límite debe ser un monto USD positivo.");
}
ApiError limit_too_large() {
  // The figure in the text is kMaxLimitMicros written in dollars; the two must change together.
  return ApiError::invalid_field("usd_limit", "El límite no puede superar 99999999.999999 USD.");
}
ApiError invalid_credits_limit() {
  return ApiError::invalid_field("credits_limit",
                                 "El límite de créditos debe ser un número positivo.");
}
ApiError credits_limit_too_large() {
  // The figure is kMaxCreditsMicros read as an amount with six decimals, matching how
  // credits_limit is parsed.
  return ApiError::invalid_field("credits_limit",
                                 "El límite de créditos no puede superar 9223372036854.775807.");
}
ApiError unknown_period() {
  return ApiError::invalid_field("period",
                                 "Período desconocido. Valores: day, week, month, quarter, year.");
}
ApiError unknown_enforcement() {
  return ApiError::invalid_field(
      "enforcement", "Enforcement desconocido. Valores: block, alert, degrade, track_only.");
}
ApiError unknown_tier() { return ApiError::invalid_field("scope_tier", "Tier desconocido."); }
ApiError thresholds_required() {
  return ApiError::invalid_field("alert_thresholds",
                                 "Se requiere al menos un umbral de alerta (1–100).");
}
ApiError thresholds_out_of_range() {
  return ApiError::invalid_field("alert_thresholds",
                                 "Los umbrales deben ser enteros entre 1 y 100.");
}
ApiError invalid_budget_name() {
  // The 200 here is kMaxBudgetNameChars, counted in code points by the route.
  return ApiError::invalid_field("name", "El nombre debe tener entre 1 y 200 caracteres.");
}
ApiError invalid_budget_id() {
  return ApiError::invalid_field("budget_id", "ID de presupuesto inválido.");
}
ApiError invalid_cursor() { return ApiError::invalid_field("cursor", "Cursor inválido."); }
ApiError limit_not_positive() {
  return ApiError::invalid_field("usd_limit", "El límite debe ser mayor que cero.");
}
ApiError duplicate_active_cap() {
  return admin_access::resource_conflict("Ya existe un cap activo para esta organización.");
}

// The Backend kind logs its reason field; other kinds log the whole error through debug(). The
// answer is ApiError::internal() either way, and neither message is passed into it.
ApiError internal_after_log(const domain::BudgetError& error, std::string_view backend_message,
                            std::string_view unexpected_message) {
  if (error.kind == domain::BudgetError::Kind::Backend) {
    logging::error(kLogTarget, backend_message, {{"reason", error.reason}});
  } else {
    const std::string err = error.debug();
    logging::error(kLogTarget, unexpected_message, {{"err", err}});
  }
  return ApiError::internal();
}

FinancialCapDto financial_cap_to_dto(const domain::FinancialCap& cap) {
  return FinancialCapDto{.id = cap.id,
                         .usd_limit = cap.usd_limit,
                         .period = cap.period,
                         .alert_thresholds = cap.alert_thresholds,
                         .alert_channels = cap.alert_channels,
                         .is_active = cap.is_active,
                         .created_by = cap.created_by.str(),
                         .updated_by = cap.updated_by.str(),
                         .created_at = cap.created_at,
                         .updated_at = cap.updated_at};
}

BudgetDto budget_to_dto(const domain::Budget& budget) {
  // credits_limit is stored as a micros count and shown as a decimal amount, so 1,500,000 becomes
  // the text of 1.5 USD; a budget without one leaves the field absent.
  std::optional<std::string> credits;
  if (budget.credits_limit) {
    credits = domain::UsdAmount::from_micros(*budget.credits_limit).to_string();
  }
  // Every scope id is copied, including those the console's create ignores; scope_kn_space_id
  // becomes scope_knowledge_space_id.
  return BudgetDto{.id = budget.id,
                   .name = budget.name,
                   .scope_tier = budget.scope_tier,
                   .scope_api_key_id = budget.scope_api_key_id,
                   .scope_user_id = budget.scope_user_id,
                   .scope_provider_id = budget.scope_provider_id,
                   .scope_model_id = budget.scope_model_id,
                   .scope_knowledge_space_id = budget.scope_kn_space_id,
                   .usd_limit = budget.usd_limit,
                   .credits_limit = std::move(credits),
                   .period = budget.period,
                   .enforcement = budget.enforcement,
                   .alert_thresholds = budget.alert_thresholds,
                   .alert_channels = budget.alert_channels,
                   .is_active = budget.is_active,
                   .created_by = budget.created_by.str(),
                   .updated_by = budget.updated_by.str(),
                   .created_at = budget.created_at,
                   .updated_at = budget.updated_at};
}

}  // namespace kestro::api::admin_money
