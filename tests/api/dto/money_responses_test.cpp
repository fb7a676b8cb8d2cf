/*
 * Pins the JSON for budget, financial-cap, usage and cost report, feedback, request-log, audit and
 * security-event DTOs. Builders produce a bare and a full variant. The expected strings show
 * micro-dollar UsdAmount values written as quoted six-decimal text, nullable ids as null, and
 * embedded boost::json values with their keys in sorted order. Separate tests cover
 * cost_report_row's micro-to-dollar text and the order in which cost_report_rows emits groups.
 */
#include "api/dto/money_responses.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "response_case.hpp"

namespace kestro::api {
namespace money_responses_test {
namespace {

using namespace std::chrono_literals;
using domain::UsdAmount;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// Fixed ids, reused verbatim in the expected strings.
constexpr std::string_view kBudget = "bgt_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kKey = "key_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUser = "usr_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kProv = "prov_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kModel = "mdl_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kSpace = "ks_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kCap = "fcp_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kFeedback = "fbk_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kAudit = "aud_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kEvent = "sec_abcdefghijklmnopqrstuvwxyz";

// 300,000,000 micros is written as "300.000000". Unscoped budgets write every scope_* key and
// credits_limit as null, and take the default period "month", enforcement "block", empty lists and
// is_active true.
BudgetDto budget(bool scoped) {
  BudgetDto b{.id = id<domain::BudgetId>(kBudget),
              .name = "Equipo datos",
              .usd_limit = UsdAmount::from_micros(300'000'000),
              .created_by = "usr_a",
              .updated_by = "usr_b",
              .created_at = at(),
              .updated_at = at()};
  if (scoped) {
    b.scope_tier = domain::ModelTier::Deep;
    b.scope_api_key_id = id<domain::ApiKeyId>(kKey);
    b.scope_user_id = id<domain::UserId>(kUser);
    b.scope_provider_id = id<domain::ProviderId>(kProv);
    b.scope_model_id = id<domain::ModelId>(kModel);
    b.scope_knowledge_space_id = id<domain::KnowledgeSpaceId>(kSpace);
    b.credits_limit = "5000";
    b.period = domain::BudgetPeriod::Quarter;
    b.enforcement = domain::BudgetEnforcement::TrackOnly;
    // Thresholds are written as given: no sorting or de-duplication, and 255 and 0 are kept in
    // place.
    b.alert_thresholds = {50, 80, 100, 255, 0};
    b.alert_channels = {"email", "webhook"};
    b.is_active = false;
  }
  return b;
}

// Shared by the unscoped and list cases, so both compare against the same budget text.
constexpr std::string_view kBareBudgetJson =
    R"({"id":"bgt_abcdefghijklmnopqrstuvwxyz","name":"Equipo datos","scope_tier":null,"scope_api_key_id":null,"scope_user_id":null,"scope_provider_id":null,"scope_model_id":null,"scope_knowledge_space_id":null,"usd_limit":"300.000000","credits_limit":null,"period":"month","enforcement":"block","alert_thresholds":[],"alert_channels":[],"is_active":true,"created_by":"usr_a","updated_by":"usr_b","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})";

// Only request_id and created_at are set in the bare variant. There, status defaults to "success",
// modality to "chat", every nullable is written as null and fallback_chain as []. The full variant
// writes tokens_output at 4294967295 and cost_usd as a plain JSON number rather than quoted text,
// and ttft_ms 0 stays 0.
RequestLogItemDto request_log(bool full) {
  RequestLogItemDto r{.request_id = "req-1", .created_at = at(42us)};
  if (full) {
    r.api_key_id = id<domain::ApiKeyId>(kKey);
    r.status = domain::RequestLogStatus::Cancelled;
    r.mode = domain::RoutingMode::Cloud;
    r.provider_id = "prov_x";
    r.model_id = "mdl_x";
    r.end_user_id = "cliente-7";
    r.tier_used = "fast";
    r.tokens_input = 12;
    r.tokens_output = 4294967295u;
    r.cost_usd = 0.000123;
    r.latency_ms = 850;
    r.ttft_ms = 0;
    // route_reason takes any JSON value. It is a string here and an object in a later case.
    r.route_reason = boost::json::value("cheapest");
    r.fallback_chain = {boost::json::value("mdl_a"), boost::json::value("mdl_b")};
    r.knowledge_space_id = "ks_x";
    r.conversation_id = "conv_x";
    r.error_type = "provider_error";
  }
  return r;
}

// In the bare variant resource_id and request_id are written as null, but previous_value and
// new_value, being unset, are left out entirely.
AuditLogItemDto audit(bool full) {
  AuditLogItemDto a{.id = id<domain::AuditLogId>(kAudit),
                    .actor_id = "system",
                    .actor_type = domain::AuditActorType::System,
                    .action = "api_key.created",
                    .resource_type = "api_key",
                    .occurred_at = at()};
  if (full) {
    a.actor_id = "usr_1";
    a.actor_type = domain::AuditActorType::ApiKey;
    a.resource_id = "key_1";
    // Output lists object keys in sorted order rather than parse order: "label" comes out before
    // "status" here, and route_reason and metadata below are reordered the same way.
    a.previous_value = boost::json::parse(R"({"status":"active","label":"a"})");
    a.new_value = boost::json::parse(R"({"status":"revoked","label":"a"})");
    a.request_id = "req-2";
  }
  return a;
}

const std::vector<ResponseCase>
    kMoneyCases =
        {
            {"BudgetEveryScope", [] { return written(budget(true)); },
             R"({"id":"bgt_abcdefghijklmnopqrstuvwxyz","name":"Equipo datos","scope_tier":"deep","scope_api_key_id":"key_abcdefghijklmnopqrstuvwxyz","scope_user_id":"usr_abcdefghijklmnopqrstuvwxyz","scope_provider_id":"prov_abcdefghijklmnopqrstuvwxyz","scope_model_id":"mdl_abcdefghijklmnopqrstuvwxyz","scope_knowledge_space_id":"ks_abcdefghijklmnopqrstuvwxyz","usd_limit":"300.000000","credits_limit":"5000","period":"quarter","enforcement":"track_only","alert_thresholds":[50,80,100,255,0],"alert_channels":["email","webhook"],"is_active":false,"created_by":"usr_a","updated_by":"usr_b","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
            {"BudgetUnscoped", [] { return written(budget(false)); }, std::string(kBareBudgetJson)},
            {"BudgetListHasNoFlag",
             [] {
               // CursorList writes data and next_cursor but no has_more key, unlike CursorPage.
               json::CursorList<BudgetDto> list;
               list.data.push_back(budget(false));
               return written(list);
             },
             R"({"data":[)" + std::string(kBareBudgetJson) + R"(],"next_cursor":null})"},
            {"FinancialCap",
             [] {
               // Positional fields. 1,500,000 micros is written as "1.500000", and updated_at is
               // 1s later, so it shows ":01Z".
               return written(FinancialCapDto{id<domain::FinancialCapId>(kCap),
                                              UsdAmount::from_micros(1'500'000),
                                              domain::BudgetPeriod::Week,
                                              {80, 100},
                                              {"email"},
                                              true,
                                              "usr_a",
                                              "usr_a",
                                              at(),
                                              at(1s)});
             },
             R"({"id":"fcp_abcdefghijklmnopqrstuvwxyz","usd_limit":"1.500000","period":"week","alert_thresholds":[80,100],"alert_channels":["email"],"is_active":true,"created_by":"usr_a","updated_by":"usr_a","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:01Z"})"},
            {"FinancialCapEmptyLists",
             [] {
               // Defaults: usd_limit zero writes "0.000000", and the unset creator fields write ""
               // rather than null.
               return written(FinancialCapDto{.id = id<domain::FinancialCapId>(kCap),
                                              .period = domain::BudgetPeriod::Year,
                                              .is_active = false,
                                              .created_at = at(),
                                              .updated_at = at()});
             },
             R"({"id":"fcp_abcdefghijklmnopqrstuvwxyz","usd_limit":"0.000000","period":"year","alert_thresholds":[],"alert_channels":[],"is_active":false,"created_by":"","updated_by":"","created_at":"2026-05-22T08:30:00Z","updated_at":"2026-05-22T08:30:00Z"})"},
            {"FinancialCapUsage",
             [] {
               // 81,000,001 micros is written as "81.000001", so the last micro survives. 24h * 31
               // moves period_end 31 days on.
               return written(FinancialCapUsageDto{at(),
                                                   at(24h * 31),
                                                   UsdAmount::from_micros(100'000'000),
                                                   UsdAmount::from_micros(81'000'001),
                                                   {50, 80}});
             },
             R"({"period_start":"2026-05-22T08:30:00Z","period_end":"2026-06-22T08:30:00Z","usd_limit":"100.000000","usd_used":"81.000001","thresholds_fired":[50,80]})"},
            {"FinancialCapUsageNothingFired",
             [] { return written(FinancialCapUsageDto{.period_start = at(), .period_end = at()}); },
             R"({"period_start":"2026-05-22T08:30:00Z","period_end":"2026-05-22T08:30:00Z","usd_limit":"0.000000","usd_used":"0.000000","thresholds_fired":[]})"},
            {"UsageReport",
             [] {
               // Rows are grouping, group, request_count, tokens_input, tokens_output and
               // tokens_total. A request_count of 18446744073709551615 is written exactly, and a
               // nullopt group is written as null.
               return written(UsageReportDto{
                   {at()},
                   {at(24h)},
                   {{ReportGrouping::Model, std::nullopt, 1, 0, 0, 0},
                    {ReportGrouping::Model, "mdl_x", 18446744073709551615u, 10, 20, 30}}});
             },
             R"({"from":"2026-05-22T08:30:00Z","to":"2026-05-23T08:30:00Z","rows":[{"group_by":"model","group":null,"request_count":1,"tokens_input":0,"tokens_output":0,"tokens_total":0},{"group_by":"model","group":"mdl_x","request_count":18446744073709551615,"tokens_input":10,"tokens_output":20,"tokens_total":30}]})"},
            {"UsageReportEmptyRange",
             [] {
               return written(UsageReportDto{{at()}, {at()}, {}});
             },
             R"({"from":"2026-05-22T08:30:00Z","to":"2026-05-22T08:30:00Z","rows":[]})"},
            {"ReportBoundsKeepTheirOffsets",
             [] {
               // The second bound member is an offset in seconds: -3*3600-30*60 = -12600 gives
               // -03:30, and the instant is shown in that local time. So 08:30:00.5Z becomes
               // 05:00:00.5-03:30, and 5*3600 turns 08:30Z into 13:30+05:00.
               return written(UsageReportDto{{at(500ms), -3 * 3600 - 30 * 60}, {at(), 5 * 3600}, {}});
             },
             R"({"from":"2026-05-22T05:00:00.5-03:30","to":"2026-05-22T13:30:00+05:00","rows":[]})"},
            {"CostReport",
             [] {
               // Each value is {request_count, micros, estimated}, and the keys are inserted out
               // of order. The output puts the null group first, then the two day keys in
               // ascending byte order, and adds a constant "currency":"USD".
               CostGroups groups;
               groups["2026-05-22"] = {3, 2'000'000, false};
               groups[std::nullopt] = {1, 5, true};
               groups["2026-05-21"] = {2, 1'234'567, false};
               return written(CostReportDto{.from = {at()},
                                            .to = {at(48h)},
                                            .rows = cost_report_rows(ReportGrouping::Day, groups)});
             },
             R"({"from":"2026-05-22T08:30:00Z","to":"2026-05-24T08:30:00Z","currency":"USD","rows":[{"group_by":"day","group":null,"request_count":1,"cost_usd":"0.000005","cost_estimated":true},{"group_by":"day","group":"2026-05-21","request_count":2,"cost_usd":"1.234567","cost_estimated":false},{"group_by":"day","group":"2026-05-22","request_count":3,"cost_usd":"2.000000","cost_estimated":false}]})"},
            {"CostReportEmptyRange",
             [] {
               // No groups gives "rows":[].
               return written(CostReportDto{
                   .from = {at()}, .to = {at()}, .rows = cost_report_rows(ReportGrouping::Total, {})});
             },
             R"({"from":"2026-05-22T08:30:00Z","to":"2026-05-22T08:30:00Z","currency":"USD","rows":[]})"},
            {"FeedbackIsABareDataList",
             [] {
               // DataList writes only data, with no cursor keys.
               return written(json::DataList<FeedbackItemDto>{
                   {{id<domain::FeedbackId>(kFeedback), "req-1", "key_1", "cliente-7", "rating_5",
                     "muy útil [REDACTED:email]", at()},
                    {id<domain::FeedbackId>(kFeedback), "req-2", "key_1", std::nullopt,
                     "thumbs_down", std::nullopt, at()}}});
             },
             R"({"data":[{"id":"fbk_abcdefghijklmnopqrstuvwxyz","request_id":"req-1","api_key_id":"key_1","end_user_id":"cliente-7","score":"rating_5","comment_redacted":"muy útil [REDACTED:email]","created_at":"2026-05-22T08:30:00Z"},{"id":"fbk_abcdefghijklmnopqrstuvwxyz","request_id":"req-2","api_key_id":"key_1","end_user_id":null,"score":"thumbs_down","comment_redacted":null,"created_at":"2026-05-22T08:30:00Z"}]})"},
            {"RequestLogEveryMember", [] { return written(request_log(true)); },
             R"({"request_id":"req-1","api_key_id":"key_abcdefghijklmnopqrstuvwxyz","status":"cancelled","mode":"cloud","modality":"chat","provider_id":"prov_x","model_id":"mdl_x","end_user_id":"cliente-7","tier_used":"fast","tokens_input":12,"tokens_output":4294967295,"cost_usd":0.000123,"latency_ms":850,"ttft_ms":0,"route_reason":"cheapest","fallback_chain":["mdl_a","mdl_b"],"knowledge_space_id":"ks_x","conversation_id":"conv_x","error_type":"provider_error","created_at":"2026-05-22T08:30:00.000042Z"})"},
            {"RequestLogWithoutRoutingDecision",
             [] {
               json::CursorPage<RequestLogItemDto> page;
               page.data.push_back(request_log(false));
               return written(page);
             },
             R"({"data":[{"request_id":"req-1","api_key_id":null,"status":"success","mode":null,"modality":"chat","provider_id":null,"model_id":null,"end_user_id":null,"tier_used":null,"tokens_input":null,"tokens_output":null,"cost_usd":null,"latency_ms":null,"ttft_ms":null,"route_reason":null,"fallback_chain":[],"knowledge_space_id":null,"conversation_id":null,"error_type":null,"created_at":"2026-05-22T08:30:00.000042Z"}],"next_cursor":null,"has_more":false})"},
            {"RequestLogNonFiniteCostAndObjectReason",
             [] {
               // A NaN double cost is written as null. The object reason's keys come out sorted:
               // "at" before "why".
               RequestLogItemDto r = request_log(false);
               r.cost_usd = std::numeric_limits<double>::quiet_NaN();
               r.route_reason = boost::json::parse(R"({"why":"test_override","at":1})");
               return written(r);
             },
             R"({"request_id":"req-1","api_key_id":null,"status":"success","mode":null,"modality":"chat","provider_id":null,"model_id":null,"end_user_id":null,"tier_used":null,"tokens_input":null,"tokens_output":null,"cost_usd":null,"latency_ms":null,"ttft_ms":null,"route_reason":{"at":1,"why":"test_override"},"fallback_chain":[],"knowledge_space_id":null,"conversation_id":null,"error_type":null,"created_at":"2026-05-22T08:30:00.000042Z"})"},
            {"AuditEveryMember", [] { return written(audit(true)); },
             R"({"id":"aud_abcdefghijklmnopqrstuvwxyz","actor_id":"usr_1","actor_type":"api_key","action":"api_key.created","resource_type":"api_key","resource_id":"key_1","previous_value":{"label":"a","status":"active"},"new_value":{"label":"a","status":"revoked"},"request_id":"req-2","occurred_at":"2026-05-22T08:30:00Z"})"},
            {"AuditWithoutValuesLeavesThemOut", [] { return written(audit(false)); },
             R"({"id":"aud_abcdefghijklmnopqrstuvwxyz","actor_id":"system","actor_type":"system","action":"api_key.created","resource_type":"api_key","resource_id":null,"request_id":null,"occurred_at":"2026-05-22T08:30:00Z"})"},
            {"AuditStoredNullValueIsStillWritten",
             [] {
               // Setting new_value to a JSON null still writes the key. Whether the member is set,
               // not the value it holds, decides whether "new_value" appears.
               AuditLogItemDto a = audit(false);
               a.new_value = boost::json::value(nullptr);
               return written(a);
             },
             R"({"id":"aud_abcdefghijklmnopqrstuvwxyz","actor_id":"system","actor_type":"system","action":"api_key.created","resource_type":"api_key","resource_id":null,"new_value":null,"request_id":null,"occurred_at":"2026-05-22T08:30:00Z"})"},
            {"SecurityEventEveryMember",
             [] {
               return written(SecurityEventItemDto{
                   id<domain::SecurityEventId>(kEvent), "api_key.auth_denied",
                   domain::Severity::Critical, domain::SecurityDecision::Redact, "req-3", "key_1",
                   "usr_1", "srl_1",
                   boost::json::parse(R"({"reason":"ip","client_ip":"10.0.0.1"})"), at()});
             },
             R"({"id":"sec_abcdefghijklmnopqrstuvwxyz","event_kind":"api_key.auth_denied","severity":"critical","decision":"redact","request_id":"req-3","api_key_id":"key_1","user_id":"usr_1","rule_id":"srl_1","metadata":{"client_ip":"10.0.0.1","reason":"ip"},"occurred_at":"2026-05-22T08:30:00Z"})"},
            {"SecurityEventNullables",
             [] {
               // Unset severity and decision default to "info" and "allow". Unset ids write null,
               // while the unset metadata is omitted.
               return written(SecurityEventItemDto{.id = id<domain::SecurityEventId>(kEvent),
                                                   .event_kind = "login.failed",
                                                   .occurred_at = at()});
             },
             R"({"id":"sec_abcdefghijklmnopqrstuvwxyz","event_kind":"login.failed","severity":"info","decision":"allow","request_id":null,"api_key_id":null,"user_id":null,"rule_id":null,"occurred_at":"2026-05-22T08:30:00Z"})"},
};

class MoneyResponses : public testing::TestWithParam<ResponseCase> {};
TEST_P(MoneyResponses, WritesExactBytes) { EXPECT_EQ(GetParam().write(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(All, MoneyResponses, testing::ValuesIn(kMoneyCases),
                         [](const auto& info) { return info.param.name; });

// Splits micros into whole dollars and a zero-padded six-digit remainder. For example, 1,234,567
// gives 1 and 234567, so "1.234567", and 5 gives "0.000005". The largest uint64 is formatted
// without overflow.
TEST(CostReportRow, MillionthsAsDollarTextWithSixDecimals) {
  struct Case {
    std::uint64_t micros;
    std::string_view text;
  };
  const std::vector<Case> cases = {{0, "0.000000"},
                                   {5, "0.000005"},
                                   {999'999, "0.999999"},
                                   {1'000'000, "1.000000"},
                                   {2'000'000, "2.000000"},
                                   {1'234'567, "1.234567"},
                                   {18446744073709551615u, "18446744073709.551615"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // ApiKey grouping is written as "api_key". The count and estimate flag pass through untouched.
    const CostRowDto row = cost_report_row(ReportGrouping::ApiKey, "key_1", {7, c.micros, true});
    EXPECT_EQ(written(row),
              R"({"group_by":"api_key","group":"key_1","request_count":7,"cost_usd":")" +
                  std::string(c.text) + R"(","cost_estimated":true})");
  }
}

// The null group sorts first. The rest sort by raw bytes, so uppercase "B" precedes lowercase, "a"
// precedes "ab", and the two-byte non-ASCII key, whose lead byte is above 0x7F, sorts last.
TEST(CostReportRow, GroupsWithoutValueFirstThenByteOrder) {
  CostGroups groups;
  // Every group gets an empty value; only the order is under test.
  for (const char* g : {"b", "B", "a", "\xc3\xa9", "ab"}) groups[std::string(g)] = {};
  groups[std::nullopt] = {};
  std::vector<std::optional<std::string>> order;
  for (const CostRowDto& row : cost_report_rows(ReportGrouping::Provider, groups)) {
    order.push_back(row.group);
  }
  const std::vector<std::optional<std::string>> expected = {std::nullopt, "B", "a",
                                                            "ab",         "b", "\xc3\xa9"};
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace money_responses_test
}  // namespace kestro::api
