// Stored log rows as the console shows them: route decisions, stored JSON that does not parse,
// severity names.

#include "api/routes/admin_logs/log_items.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/json/body.hpp"
#include "support/log_capture.hpp"

namespace kestro::api {
namespace log_items_test {
namespace {

// Checks how stored log rows become the console's item DTOs and how severity names are read. A
// request-log route decision is parsed and written back with sorted keys. Tier and fallbacks are
// read from it, and anything unreadable becomes null or an empty array without any log event.
// Audit values and security-event metadata that fail to parse are left out and logged once. Each
// conversion runs inside a log capture so the test can check what was logged.
app::RequestLog log_with(std::optional<std::string> decision) {
  return app::RequestLog{.id = domain::RequestLogId::new_id(),
                         .request_id = "corr-1",
                         .organization_id = domain::OrgId::new_id(),
                         .route_decision_json = std::move(decision)};
}

// One case: the stored decision text (nullopt for none) and the JSON text each of the three DTO
// fields must write.
struct DecisionCase {
  std::string name;
  std::optional<std::string> stored;
  std::string route_reason;  // as written
  std::string tier_used;
  std::string fallback_chain;
};

TEST(RequestLogToDto, ReadsTierAndFallbacksFromTheRouteDecision) {
  // Keys come back sorted at every depth, so y,x becomes x,y. tier_used is set only when tier is a
  // string, so a number gives null. fallback_chain copies fallback_candidates only when it is an
  // array and is otherwise []. A top-level array or string is still echoed as route_reason but
  // yields no tier or chain.
  const std::vector<DecisionCase> cases = {
      {"Absent", std::nullopt, "null", "null", "[]"},
      {"NotJson", "{tier", "null", "null", "[]"},
      {"OnlyTier", R"({"tier":"fast"})", R"({"tier":"fast"})", R"("fast")", "[]"},
      {"NumericTier", R"({"tier":3})", R"({"tier":3})", "null", "[]"},
      {"Fallbacks", R"({"fallback_candidates":[1,"b",{"y":1,"x":2}]})",
       R"({"fallback_candidates":[1,"b",{"x":2,"y":1}]})", "null", R"([1,"b",{"x":2,"y":1}])"},
      {"FallbacksNotAnArray", R"({"fallback_candidates":"b"})", R"({"fallback_candidates":"b"})",
       "null", "[]"},
      {"Array", R"(["tier"])", R"(["tier"])", "null", "[]"},
      {"String", R"("cheapest")", R"("cheapest")", "null", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the empty-events check covers only this one conversion.
    testing_support::LogCapture capture;
    const RequestLogItemDto dto = request_log_to_dto(log_with(c.stored));
    EXPECT_EQ(*json::to_json(dto.route_reason), c.route_reason);
    EXPECT_EQ(*json::to_json(dto.tier_used), c.tier_used);
    EXPECT_EQ(*json::to_json(dto.fallback_chain), c.fallback_chain);
    EXPECT_TRUE(capture.events().empty());  // an unreadable decision is not logged
  }
}

TEST(AuditLogToDto, LeavesOutAndLogsAStoredValueThatIsNotJson) {
  testing_support::LogCapture capture;
  const AuditLogItemDto dto = audit_log_to_dto(app::AuditLogEntry{
      .id = domain::AuditLogId::new_id(),
      .organization_id = domain::OrgId::new_id(),
      .actor_principal_id = "usr_1",
      .action = "budget.changed",
      .resource_type = "budget",
      .previous_value = "{not json",
      .new_value = R"({"b":2,"a":1})"});
  EXPECT_FALSE(dto.previous_value.has_value());
  ASSERT_TRUE(dto.new_value.has_value());
  EXPECT_EQ(*json::to_json(*dto.new_value), R"({"a":1,"b":2})");
  const auto written = *json::to_json(dto);
  // Checked on the written text too: an empty optional must drop the key entirely, not write it as
  // null.
  EXPECT_FALSE(boost::json::parse(written).as_object().contains("previous_value")) << written;
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].target, "kestro_api::routes::admin");
  EXPECT_EQ(events[0].message, "audit_log entry con JSON inválido en DB");
  // Besides the fixed message, the event must carry a non-empty reason field.
  EXPECT_FALSE(events[0].fields.at("reason").empty());
}

TEST(SecurityEventToDto, LeavesOutAndLogsMetadataThatIsNotJson) {
  testing_support::LogCapture capture;
  const SecurityEventItemDto bad = security_event_to_dto(app::SecurityEvent{
      .id = domain::SecurityEventId::new_id(), .event_kind = "x", .metadata = "[1,"});
  EXPECT_FALSE(bad.metadata.has_value());
  EXPECT_FALSE(boost::json::parse(*json::to_json(bad)).as_object().contains("metadata"));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "security_event metadata con JSON inválido en DB");

  // Valid metadata, even an empty object, is kept and written back as {}.
  const SecurityEventItemDto good = security_event_to_dto(app::SecurityEvent{
      .id = domain::SecurityEventId::new_id(), .event_kind = "x", .metadata = "{}"});
  ASSERT_TRUE(good.metadata.has_value());
  EXPECT_EQ(*json::to_json(*good.metadata), "{}");
}

TEST(ParseSeverity, TakesTheFiveNamesExactly) {
  const std::vector<std::pair<std::string, domain::Severity>> names = {
      {"info", domain::Severity::Info},
      {"low", domain::Severity::Low},
      {"medium", domain::Severity::Medium},
      {"high", domain::Severity::High},
      {"critical", domain::Severity::Critical}};
  for (const auto& [text, severity] : names) EXPECT_EQ(parse_severity(text), severity);
  // Matching is exact: no case folding, no trimming, and the empty string is refused.
  for (const char* bad : {"", "High", " high", "high ", "severe"}) {
    EXPECT_EQ(parse_severity(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace log_items_test
}  // namespace kestro::api
