#pragma once

// Bodies of the budget, financial-cap, usage, cost, feedback and log routes. Dollar amounts are
// decimal text with six decimals in a JSON string; the request log's cost is a number.

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/literal.hpp"
#include "domain/budget.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/money.hpp"
#include "domain/time.hpp"
#include "domain/word_enum.hpp"

namespace kestro::api {

// A budget; the list answers json::CursorList<BudgetDto>.
struct BudgetDto {
  domain::BudgetId id;
  std::string name{};
  std::optional<domain::ModelTier> scope_tier{};
  std::optional<domain::ApiKeyId> scope_api_key_id{};
  std::optional<domain::UserId> scope_user_id{};
  std::optional<domain::ProviderId> scope_provider_id{};
  std::optional<domain::ModelId> scope_model_id{};
  std::optional<domain::KnowledgeSpaceId> scope_knowledge_space_id{};
  domain::UsdAmount usd_limit{};
  std::optional<std::string> credits_limit{};  // decimal integer text, a string on the wire
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  domain::BudgetEnforcement enforcement = domain::BudgetEnforcement::Block;
  std::vector<std::uint8_t> alert_thresholds{};  // percentages, in configured order
  std::vector<std::string> alert_channels{};
  bool is_active = true;
  std::string created_by{};
  std::string updated_by{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<BudgetDto>) {
  using T = BudgetDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("name", &T::name),
      json::member("scope_tier", &T::scope_tier),
      json::member("scope_api_key_id", &T::scope_api_key_id),
      json::member("scope_user_id", &T::scope_user_id),
      json::member("scope_provider_id", &T::scope_provider_id),
      json::member("scope_model_id", &T::scope_model_id),
      json::member("scope_knowledge_space_id", &T::scope_knowledge_space_id),
      json::member("usd_limit", &T::usd_limit), json::member("credits_limit", &T::credits_limit),
      json::member("period", &T::period), json::member("enforcement", &T::enforcement),
      json::member("alert_thresholds", &T::alert_thresholds),
      json::member("alert_channels", &T::alert_channels), json::member("is_active", &T::is_active),
      json::member("created_by", &T::created_by), json::member("updated_by", &T::updated_by),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// GET and PUT /v1/admin/financial-cap. No member is ever absent.
struct FinancialCapDto {
  domain::FinancialCapId id;
  domain::UsdAmount usd_limit{};
  domain::BudgetPeriod period = domain::BudgetPeriod::Month;
  std::vector<std::uint8_t> alert_thresholds{};
  std::vector<std::string> alert_channels{};
  bool is_active = true;
  std::string created_by{};
  std::string updated_by{};
  domain::Timestamp created_at{};
  domain::Timestamp updated_at{};
};
constexpr auto describe(json::Tag<FinancialCapDto>) {
  using T = FinancialCapDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("usd_limit", &T::usd_limit),
      json::member("period", &T::period), json::member("alert_thresholds", &T::alert_thresholds),
      json::member("alert_channels", &T::alert_channels), json::member("is_active", &T::is_active),
      json::member("created_by", &T::created_by), json::member("updated_by", &T::updated_by),
      json::member("created_at", &T::created_at), json::member("updated_at", &T::updated_at));
}

// GET /v1/admin/financial-cap/usage: spend in the cap's current window.
struct FinancialCapUsageDto {
  domain::Timestamp period_start{};
  domain::Timestamp period_end{};
  domain::UsdAmount usd_limit{};
  domain::UsdAmount usd_used{};
  std::vector<std::uint8_t> thresholds_fired{};  // already crossed in the window
};
constexpr auto describe(json::Tag<FinancialCapUsageDto>) {
  using T = FinancialCapUsageDto;
  return json::closed_object(
      json::member("period_start", &T::period_start), json::member("period_end", &T::period_end),
      json::member("usd_limit", &T::usd_limit), json::member("usd_used", &T::usd_used),
      json::member("thresholds_fired", &T::thresholds_fired));
}

// How the usage and cost reports group their records (codes 0 to 4).
class ReportGrouping : public domain::WordEnum<ReportGrouping> {
 public:
  enum Value : std::uint8_t { Total, ApiKey, Provider, Model, Day };
  static constexpr std::array<std::string_view, 5> kWords{"total", "api_key", "provider", "model",
                                                          "day"};
  constexpr ReportGrouping(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

struct UsageRowDto {
  ReportGrouping group_by = ReportGrouping::Total;
  std::optional<std::string> group{};  // null for records that carry no value
  std::uint64_t request_count = 0;
  std::uint64_t tokens_input = 0;
  std::uint64_t tokens_output = 0;
  std::uint64_t tokens_total = 0;
};
constexpr auto describe(json::Tag<UsageRowDto>) {
  using T = UsageRowDto;
  return json::closed_object(json::member("group_by", &T::group_by),
                             json::member("group", &T::group),
                             json::member("request_count", &T::request_count),
                             json::member("tokens_input", &T::tokens_input),
                             json::member("tokens_output", &T::tokens_output),
                             json::member("tokens_total", &T::tokens_total));
}

// A report's bound as the caller wrote it: the instant and the offset it was given with, which
// the answer echoes ("2026-05-01T00:00:00-03:00"); a zero offset is written "Z".
struct ReportBound {
  domain::Timestamp at{};
  std::int32_t offset_seconds = 0;
};

}  // namespace kestro::api

namespace kestro::api::json {
template <>
struct Codec<ReportBound> {
  static void write(Writer& w, const ReportBound& v);
};
}  // namespace kestro::api::json

namespace kestro::api {

// GET /v1/admin/usage.
struct UsageReportDto {
  ReportBound from{};
  ReportBound to{};
  std::vector<UsageRowDto> rows{};
};
constexpr auto describe(json::Tag<UsageReportDto>) {
  using T = UsageReportDto;
  return json::closed_object(json::member("from", &T::from), json::member("to", &T::to),
                             json::member("rows", &T::rows));
}

struct CostRowDto {
  ReportGrouping group_by = ReportGrouping::Total;
  std::optional<std::string> group{};
  std::uint64_t request_count = 0;
  domain::UsdAmount cost_usd{};
  bool cost_estimated = false;
};
constexpr auto describe(json::Tag<CostRowDto>) {
  using T = CostRowDto;
  return json::closed_object(
      json::member("group_by", &T::group_by), json::member("group", &T::group),
      json::member("request_count", &T::request_count), json::member("cost_usd", &T::cost_usd),
      json::member("cost_estimated", &T::cost_estimated));
}

// GET /v1/admin/costs.
struct CostReportDto {
  ReportBound from{};
  ReportBound to{};
  json::Literal<"USD"> currency{};
  std::vector<CostRowDto> rows{};
};
constexpr auto describe(json::Tag<CostReportDto>) {
  using T = CostReportDto;
  return json::closed_object(json::member("from", &T::from), json::member("to", &T::to),
                             json::member("currency", &T::currency),
                             json::member("rows", &T::rows));
}

// One group of the cost aggregation.
struct CostGroupTotals {
  std::uint64_t request_count = 0;
  std::uint64_t cost_micros = 0;  // millionths of a dollar
  bool estimated = false;
};

// The aggregation keyed by group value: std::optional orders "no value" first, then the values
// in ascending byte order, which is the order the report's rows are written in.
using CostGroups = std::map<std::optional<std::string>, CostGroupTotals>;

// One row of the cost report.
CostRowDto cost_report_row(ReportGrouping group_by, const std::optional<std::string>& group,
                           const CostGroupTotals& totals);

// Every group as a row, in the map's order.
std::vector<CostRowDto> cost_report_rows(ReportGrouping group_by, const CostGroups& groups);

// A row of GET /v1/admin/feedback (json::DataList).
struct FeedbackItemDto {
  domain::FeedbackId id;
  std::string request_id{};
  std::string api_key_id{};
  std::optional<std::string> end_user_id{};
  std::string score{};  // as stored: "thumbs_up", "thumbs_down", "rating_1" to "rating_5"
  std::optional<std::string> comment_redacted{};
  domain::Timestamp created_at{};
};
constexpr auto describe(json::Tag<FeedbackItemDto>) {
  using T = FeedbackItemDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("request_id", &T::request_id),
      json::member("api_key_id", &T::api_key_id), json::member("end_user_id", &T::end_user_id),
      json::member("score", &T::score), json::member("comment_redacted", &T::comment_redacted),
      json::member("created_at", &T::created_at));
}

// A row of GET /v1/admin/request-logs (json::CursorPage).
struct RequestLogItemDto {
  std::string request_id{};  // the gateway request's correlation id
  std::optional<domain::ApiKeyId> api_key_id{};
  domain::RequestLogStatus status = domain::RequestLogStatus::Success;
  std::optional<domain::RoutingMode> mode{};
  json::Literal<"chat"> modality{};
  std::optional<std::string> provider_id{};
  std::optional<std::string> model_id{};
  std::optional<std::string> end_user_id{};
  std::optional<std::string> tier_used{};  // as the routing decision recorded it
  std::optional<std::uint32_t> tokens_input{};
  std::optional<std::uint32_t> tokens_output{};
  std::optional<double> cost_usd{};  // also null when not finite
  std::optional<std::uint32_t> latency_ms{};
  std::optional<std::uint32_t> ttft_ms{};
  std::optional<boost::json::value> route_reason{};  // the stored route decision, any JSON
  std::vector<boost::json::value> fallback_chain{};
  std::optional<std::string> knowledge_space_id{};
  std::optional<std::string> conversation_id{};
  std::optional<std::string> error_type{};
  domain::Timestamp created_at{};
};
constexpr auto describe(json::Tag<RequestLogItemDto>) {
  using T = RequestLogItemDto;
  return json::closed_object(
      json::member("request_id", &T::request_id), json::member("api_key_id", &T::api_key_id),
      json::member("status", &T::status), json::member("mode", &T::mode),
      json::member("modality", &T::modality), json::member("provider_id", &T::provider_id),
      json::member("model_id", &T::model_id), json::member("end_user_id", &T::end_user_id),
      json::member("tier_used", &T::tier_used), json::member("tokens_input", &T::tokens_input),
      json::member("tokens_output", &T::tokens_output), json::member("cost_usd", &T::cost_usd),
      json::member("latency_ms", &T::latency_ms), json::member("ttft_ms", &T::ttft_ms),
      json::member("route_reason", &T::route_reason),
      json::member("fallback_chain", &T::fallback_chain),
      json::member("knowledge_space_id", &T::knowledge_space_id),
      json::member("conversation_id", &T::conversation_id),
      json::member("error_type", &T::error_type), json::member("created_at", &T::created_at));
}

// A row of GET /v1/admin/audit-logs (json::CursorPage). A missing previous or new value is left
// out; a missing resource id or request id is null.
struct AuditLogItemDto {
  domain::AuditLogId id;
  std::string actor_id{};
  domain::AuditActorType actor_type = domain::AuditActorType::User;
  std::string action{};  // "api_key.created", ...
  std::string resource_type{};
  std::optional<std::string> resource_id{};
  std::optional<boost::json::value> previous_value{};
  std::optional<boost::json::value> new_value{};
  std::optional<std::string> request_id{};
  domain::Timestamp occurred_at{};
};
constexpr auto describe(json::Tag<AuditLogItemDto>) {
  using T = AuditLogItemDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("actor_id", &T::actor_id),
      json::member("actor_type", &T::actor_type), json::member("action", &T::action),
      json::member("resource_type", &T::resource_type),
      json::member("resource_id", &T::resource_id),
      json::omitted_when_absent("previous_value", &T::previous_value),
      json::omitted_when_absent("new_value", &T::new_value),
      json::member("request_id", &T::request_id), json::member("occurred_at", &T::occurred_at));
}

// A row of GET /v1/admin/security-events (json::CursorPage).
struct SecurityEventItemDto {
  domain::SecurityEventId id;
  std::string event_kind{};  // "api_key.auth_denied", ...
  domain::Severity severity = domain::Severity::Info;
  domain::SecurityDecision decision = domain::SecurityDecision::Allow;
  std::optional<std::string> request_id{};
  std::optional<std::string> api_key_id{};
  std::optional<std::string> user_id{};
  std::optional<std::string> rule_id{};
  std::optional<boost::json::value> metadata{};
  domain::Timestamp occurred_at{};
};
constexpr auto describe(json::Tag<SecurityEventItemDto>) {
  using T = SecurityEventItemDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("event_kind", &T::event_kind),
      json::member("severity", &T::severity), json::member("decision", &T::decision),
      json::member("request_id", &T::request_id), json::member("api_key_id", &T::api_key_id),
      json::member("user_id", &T::user_id), json::member("rule_id", &T::rule_id),
      json::omitted_when_absent("metadata", &T::metadata),
      json::member("occurred_at", &T::occurred_at));
}

}  // namespace kestro::api
