// GET and PATCH /v1/admin/system-config through the whole router over PostgreSQL. The settings
// are one row for the whole database, so each test makes its own database.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <future>
#include <string>
#include <vector>

#include "api/routes/admin_policy/admin_policy_harness.hpp"

namespace kestro::api::admin_policy_test {
namespace system_config_routes_pgtest {
namespace {

const std::string kConfig = "/v1/admin/system-config";
// The message every out-of-range retention refusal carries: 1 up to 2147483647, the largest signed
// 32-bit value, both ends included.
const std::string kRangeMsg = "El valor debe estar entre 1 y 2147483647.";

// Tells whether the single settings row exists. A failed query throws, so it can never pass for a
// missing row.
bool has_row(PolicyEnv& env) {
  auto rows = run_blocking(env.backend.pool().query_optional(
      infra::pg::Statement{"test_system_config_row", "SELECT 1 FROM kestro.system_config"}));
  if (!rows) throw std::runtime_error("query failed");
  return rows->has_value();
}

// A GET before any write answers the built-in defaults, with updated_at at the epoch, and inserts
// no row.
TEST(SystemConfigRoutes, WithoutARowReadsTheDefaultsAndWritesNothing) {
  PolicyEnv env;
  const World w = env.seed();
  const auto res = call(env, "GET", kConfig, w.viewer.token);
  expect_answer(res, {});
  EXPECT_EQ(json_of(res),
            boost::json::parse(R"({"otlp_enabled":false,"otlp_endpoint":null,)"
                               R"("log_retention_days":90,"audit_log_retention_days":365,)"
                               R"("default_locale":"es","default_timezone":"UTC",)"
                               R"("updated_at":"1970-01-01T00:00:00Z"})"));
  EXPECT_FALSE(has_row(env));
}

TEST(SystemConfigRoutes, PatchChangesOnlyWhatItNamesAndNullClearsOnlyTheEndpoint) {
  PolicyEnv env;
  const World w = env.seed();
  // An empty patch (an unknown member alone) creates the row with the defaults.
  auto res = call(env, "PATCH", kConfig, w.owner.token, R"({"unknown":1})");
  expect_answer(res, {});
  EXPECT_TRUE(has_row(env));
  EXPECT_EQ(json_of(res).at("log_retention_days"), 90);

  // Strings are stored as sent. An empty locale and a timezone with surrounding spaces are neither
  // trimmed nor refused.
  res = call(env, "PATCH", kConfig, w.owner.token,
             R"({"otlp_enabled":true,"otlp_endpoint":"http://collector:4317",)"
             R"("default_locale":"","default_timezone":" America/Lima "})");
  expect_answer(res, {});
  // A null here leaves otlp_enabled and default_locale as they were, as the checks below show.
  // Members the body does not name also keep their values.
  res = call(env, "PATCH", kConfig, w.owner.token,
             R"({"log_retention_days":30,"otlp_enabled":null,"default_locale":null})");
  expect_answer(res, {});
  auto body = json_of(res).as_object();
  EXPECT_EQ(body.at("log_retention_days"), 30);
  EXPECT_EQ(body.at("audit_log_retention_days"), 365);
  EXPECT_EQ(body.at("otlp_enabled"), true);
  EXPECT_EQ(body.at("otlp_endpoint"), "http://collector:4317");
  EXPECT_EQ(body.at("default_locale"), "");
  EXPECT_EQ(body.at("default_timezone"), " America/Lima ");

  // Only otlp_endpoint treats null as a clear. Clearing it leaves otlp_enabled true.
  res = call(env, "PATCH", kConfig, w.owner.token, R"({"otlp_endpoint":null})");
  expect_answer(res, {});
  EXPECT_TRUE(json_of(res).at("otlp_endpoint").is_null());
  EXPECT_EQ(json_of(res).at("otlp_enabled"), true);
  // A later GET must return exactly what the PATCH answered.
  EXPECT_EQ(json_of(call(env, "GET", kConfig, w.owner.token)), json_of(res));
}

// One refused PATCH body and the answer it must get.
struct RefusedCase {
  std::string name;
  std::string body;
  Expect expect;
};

// Integers from 0 up to 4294967295 are parsed, and those outside 1..2147483647 get INVALID_FIELD
// naming the member. Negatives, fractions, larger numbers, wrong types and repeated members get
// kInvalidJson instead. In the case that also sets otlp_enabled, the valid member is not applied
// either.
const std::vector<RefusedCase> kRefused = {
    {"LogRetentionZero",
     R"({"log_retention_days":0})",
     {400, "INVALID_FIELD", kRangeMsg, "log_retention_days"}},
    {"AuditRetentionZero",
     R"({"audit_log_retention_days":0})",
     {400, "INVALID_FIELD", kRangeMsg, "audit_log_retention_days"}},
    {"LogRetentionAboveSigned",
     R"({"log_retention_days":2147483648})",
     {400, "INVALID_FIELD", kRangeMsg, "log_retention_days"}},
    {"AuditRetentionUnsignedMax",
     R"({"otlp_enabled":true,"audit_log_retention_days":4294967295})",
     {400, "INVALID_FIELD", kRangeMsg, "audit_log_retention_days"}},
    {"NegativeRetention", R"({"log_retention_days":-1})", kInvalidJson},
    {"FractionalRetention", R"({"log_retention_days":1.5})", kInvalidJson},
    {"RetentionAboveUnsigned", R"({"log_retention_days":4294967296})", kInvalidJson},
    {"EnabledAsText", R"({"otlp_enabled":"true"})", kInvalidJson},
    {"MemberTwice", R"({"default_locale":"es","default_locale":"en"})", kInvalidJson},
};

class RefusedSystemConfig : public PolicyRouteTest<RefusedCase> {};

TEST_P(RefusedSystemConfig, AnswersAndStoresNothing) {
  const RefusedCase& c = GetParam();
  const World w = env_->seed();
  expect_answer(call(*env_, "PATCH", kConfig, w.owner.token, c.body), c.expect);
  // No row means the refused patch wrote nothing, not even the defaults row.
  EXPECT_FALSE(has_row(*env_));
}

INSTANTIATE_TEST_SUITE_P(SystemConfig, RefusedSystemConfig, testing::ValuesIn(kRefused),
                         case_name<RefusedCase>);

TEST(SystemConfigRoutes, LargestRetentionIsAccepted) {
  PolicyEnv env;
  const World w = env.seed();
  const auto res =
      call(env, "PATCH", kConfig, w.owner.token, R"({"audit_log_retention_days":2147483647})");
  expect_answer(res, {});
  // The upper bound is inclusive and comes back unchanged.
  EXPECT_EQ(json_of(res).at("audit_log_retention_days"), 2147483647);
}

// Two patches of different members run at the same time, and both values must survive. A patch
// that rewrote the whole row from an older read would lose one of them. Each round uses new values
// (100 to 109), so a value left by an earlier round cannot satisfy the check.
TEST(SystemConfigRoutes, ConcurrentPatchesOfDifferentMembersAreBothKept) {
  PolicyEnv env;
  const World w = env.seed();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string days = std::to_string(100 + round);
    // The lambdas capture by reference. This holds only because both futures are joined with get()
    // before days and w go out of scope.
    auto a = std::async(std::launch::async, [&] {
      return call(env, "PATCH", kConfig, w.owner.token, R"({"log_retention_days":)" + days + "}");
    });
    auto b = std::async(std::launch::async, [&] {
      return call(env, "PATCH", kConfig, w.admin.token,
                  R"({"default_timezone":"Zone/)" + days + "\"}");
    });
    EXPECT_EQ(a.get().status, 200u);
    EXPECT_EQ(b.get().status, 200u);
    const auto body = json_of(call(env, "GET", kConfig, w.owner.token)).as_object();
    EXPECT_EQ(body.at("log_retention_days"), 100 + round);
    EXPECT_EQ(body.at("default_timezone").as_string(), "Zone/" + days);
  }
}

// Viewers hold read access only: their PATCH is refused with kCapabilityMissing. An admin may
// patch, and the viewer then reads the admin's value.
TEST(SystemConfigRoutes, ViewerMayReadButNotChange) {
  PolicyEnv env;
  const World w = env.seed();
  expect_answer(call(env, "GET", kConfig, w.viewer.token), {});
  expect_answer(call(env, "PATCH", kConfig, w.viewer.token, R"({"log_retention_days":5})"),
                kCapabilityMissing);
  expect_answer(call(env, "PATCH", kConfig, w.admin.token, R"({"log_retention_days":5})"), {});
  EXPECT_EQ(json_of(call(env, "GET", kConfig, w.viewer.token)).at("log_retention_days"), 5);
}

}  // namespace
}  // namespace system_config_routes_pgtest
}  // namespace kestro::api::admin_policy_test
