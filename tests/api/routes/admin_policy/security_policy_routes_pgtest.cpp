// GET and PUT /v1/admin/security/policy through the whole router over PostgreSQL.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "api/routes/admin_policy/admin_policy_harness.hpp"

namespace kestro::api::admin_policy_test {
namespace security_policy_routes_pgtest {
namespace {

const std::string kPolicy = "/v1/admin/security/policy";
constexpr std::string_view kMsgMode = "Modo inválido. Esperado: off | log | block | redact.";
constexpr std::string_view kMsgEmpty = "Debe enviar al menos un campo para actualizar.";
constexpr std::string_view kMsgObject = "El valor debe ser un objeto JSON.";

// Reads the five modes in a fixed order so answers compare against a plain vector; at() throws if
// a mode is missing.
std::vector<std::string> modes_of(const boost::json::object& body) {
  std::vector<std::string> out;
  for (const char* m : {"pii_mode", "prompt_injection_mode", "content_safety_mode",
                        "rag_exfiltration_mode", "output_policy_mode"}) {
    out.emplace_back(body.at(m).as_string());
  }
  return out;
}

// Checks the repository directly, bypassing the routes, so the result is 0 or 1 for the
// organization; a failed lookup throws.
std::size_t stored_policies(PolicyEnv& env, const World& w) {
  infra::PgSecurityPolicyRepo repo(env.backend.pool());
  auto found = run_blocking(repo.find(w.org));
  if (!found) throw std::runtime_error("find failed");
  return found->has_value() ? 1 : 0;
}

// ---- refused PUTs: check order and exact answers; nothing stored, nothing audited ----

struct PutCase {
  std::string name;
  std::string body;
  Expect expect;
};

// Checks run in this order. First, at least one known member must be non-null; null settings and
// unknown members count as nothing. Next come the modes, in a fixed field order, so
// prompt_injection_mode is reported before output_policy_mode even though it is later in the body.
// Last, settings must be an object. Modes match exactly, so case and padding fail. A non-string
// mode, a duplicate member, malformed JSON or an array body gets kInvalidJson.
const std::vector<PutCase> kRefusedPuts = {
    {"EmptyObject", "{}", {400, "INVALID_FIELD", std::string(kMsgEmpty), "body"}},
    {"SettingsNullAlone",
     R"({"settings":null})",
     {400, "INVALID_FIELD", std::string(kMsgEmpty), "body"}},
    {"EveryMemberNull",
     R"({"pii_mode":null,"prompt_injection_mode":null,"content_safety_mode":null,)"
     R"("rag_exfiltration_mode":null,"output_policy_mode":null,"settings":null})",
     {400, "INVALID_FIELD", std::string(kMsgEmpty), "body"}},
    {"OnlyUnknownMembers",
     R"({"family":"pii"})",
     {400, "INVALID_FIELD", std::string(kMsgEmpty), "body"}},
    {"CapitalizedMode",
     R"({"pii_mode":"Block"})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "pii_mode"}},
    {"UpperCaseMode",
     R"({"rag_exfiltration_mode":"BLOCK"})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "rag_exfiltration_mode"}},
    {"EmptyMode",
     R"({"content_safety_mode":""})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "content_safety_mode"}},
    {"PaddedMode",
     R"({"pii_mode":" off"})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "pii_mode"}},
    {"FirstInvalidModeWins",
     R"({"output_policy_mode":"x","prompt_injection_mode":"y"})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "prompt_injection_mode"}},
    {"ModeBeforeSettings",
     R"({"settings":[],"output_policy_mode":"nope"})",
     {400, "INVALID_FIELD", std::string(kMsgMode), "output_policy_mode"}},
    {"SettingsArray",
     R"({"settings":[1]})",
     {400, "INVALID_FIELD", std::string(kMsgObject), "settings"}},
    {"SettingsString",
     R"({"settings":"{}"})",
     {400, "INVALID_FIELD", std::string(kMsgObject), "settings"}},
    {"SettingsNumber",
     R"({"pii_mode":"off","settings":3})",
     {400, "INVALID_FIELD", std::string(kMsgObject), "settings"}},
    {"ModeNotAString", R"({"pii_mode":1})", kInvalidJson},
    {"DuplicateMember", R"({"pii_mode":"off","pii_mode":"log"})", kInvalidJson},
    {"NotJson", "{", kInvalidJson},
    {"ArrayBody", R"(["off"])", kInvalidJson},
};

class RefusedPut : public PolicyRouteTest<PutCase> {};

// Each refused case must leave the organization with no stored policy and no audit entry.
TEST_P(RefusedPut, AnswersTheFirstFailureAndWritesNothing) {
  const PutCase& c = GetParam();
  const World w = env_->seed();
  expect_answer(call(*env_, "PUT", kPolicy, w.owner.token, c.body), c.expect);
  EXPECT_EQ(stored_policies(*env_, w), 0u);
  EXPECT_TRUE(audit_of(*env_, w).empty());
}

INSTANTIATE_TEST_SUITE_P(SecurityPolicy, RefusedPut, testing::ValuesIn(kRefusedPuts),
                         case_name<PutCase>);

// ---- reads and changes ----

class SecurityPolicyRoutes : public PolicyRouteTest<int> {};

// The defaults are redact, block, log, block, log with empty settings. The first GET stores them,
// and an admin token is enough to read.
TEST_F(SecurityPolicyRoutes, FirstReadCreatesTheDefaultPolicyOnce) {
  const World w = env_->seed();
  EXPECT_EQ(stored_policies(*env_, w), 0u);
  const auto first = call(*env_, "GET", kPolicy, w.admin.token);
  expect_answer(first, {});
  const auto body = json_of(first).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"pii_mode", "prompt_injection_mode", "content_safety_mode",
                                      "rag_exfiltration_mode", "output_policy_mode", "settings",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(modes_of(body), (std::vector<std::string>{"redact", "block", "log", "block", "log"}));
  EXPECT_EQ(body.at("settings"), boost::json::object());
  EXPECT_EQ(stored_policies(*env_, w), 1u);

  const auto second = json_of(call(*env_, "GET", kPolicy, w.owner.token)).as_object();
  // An unchanged created_at shows the second GET read the stored row instead of creating another.
  EXPECT_EQ(second.at("created_at"), body.at("created_at"));
  // Creating the default policy through a GET adds no audit entry.
  EXPECT_TRUE(audit_of(*env_, w).empty());
}

TEST_F(SecurityPolicyRoutes, CallersWithoutTheCapabilityAreRefused) {
  const World w = env_->seed();
  // Operator, Developer and Viewer are refused on both the read and the write.
  for (const Who who : {Who::Operator, Who::Developer, Who::Viewer}) {
    expect_answer(call(*env_, "GET", kPolicy, w.member(who).token), kCapabilityMissing);
    expect_answer(call(*env_, "PUT", kPolicy, w.member(who).token, R"({"pii_mode":"off"})"),
                  kCapabilityMissing);
  }
  EXPECT_EQ(stored_policies(*env_, w), 0u);
}

TEST_F(SecurityPolicyRoutes, PutChangesOnlyTheGivenModesAndAuditsThem) {
  const World w = env_->seed();
  // No stored policy: the PUT creates it with the defaults for the rest.
  const auto created = call(*env_, "PUT", kPolicy, w.owner.token,
                            R"({"pii_mode":"off","settings":{"k":[1,2]},"other":1})");
  expect_answer(created, {});
  const auto first = json_of(created).as_object();
  EXPECT_EQ(modes_of(first), (std::vector<std::string>{"off", "block", "log", "block", "log"}));
  EXPECT_EQ(first.at("settings"), boost::json::parse(R"({"k":[1,2]})"));

  const auto changed =
      call(*env_, "PUT", kPolicy, w.owner.token, R"({"content_safety_mode":"block"})");
  expect_answer(changed, {});
  const auto second = json_of(changed).as_object();
  // Only content_safety_mode changes. Settings that are left out keep their stored value.
  EXPECT_EQ(modes_of(second), (std::vector<std::string>{"off", "block", "block", "block", "log"}));
  EXPECT_EQ(second.at("settings"), boost::json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(second.at("created_at"), first.at("created_at"));
  // The timestamps are compared as strings, so this relies on their text sorting in time order.
  // Both writes may land in the same instant, hence >=.
  EXPECT_GE(std::string(second.at("updated_at").as_string()),
            std::string(first.at("updated_at").as_string()));

  const auto audit = audit_of(*env_, w);
  // Audit entries come newest first: audit[1] is the creating PUT and audit[0] the change.
  ASSERT_EQ(audit.size(), 2u);
  const auto& creation = audit[1];
  EXPECT_EQ(creation.action, "security_policy.updated");
  EXPECT_EQ(creation.resource_type, "security_policy");
  EXPECT_EQ(creation.resource_id, w.org.str());
  EXPECT_EQ(creation.actor_principal_id, w.owner.user.str());
  EXPECT_EQ(creation.request_id, "req-admin-access");
  // The creating write has no previous value, and its new value holds the five modes only.
  EXPECT_EQ(creation.previous_value, std::nullopt);
  ASSERT_TRUE(creation.new_value);
  EXPECT_EQ(boost::json::parse(*creation.new_value),
            boost::json::parse(R"({"pii_mode":"off","prompt_injection_mode":"block",)"
                               R"("content_safety_mode":"log","rag_exfiltration_mode":"block",)"
                               R"("output_policy_mode":"log"})"));
  const auto& change = audit[0];
  ASSERT_TRUE(change.previous_value && change.new_value);
  // The change's previous value equals the creation's new value, so each entry captures the full
  // modes before and after.
  EXPECT_EQ(boost::json::parse(*change.previous_value), boost::json::parse(*creation.new_value));
  EXPECT_EQ(boost::json::parse(*change.new_value).at("content_safety_mode"), "block");
  // settings never enter the audit trail
  EXPECT_FALSE(boost::json::parse(*change.new_value).as_object().contains("settings"));
}

TEST_F(SecurityPolicyRoutes, SettingsAreReplacedWhole) {
  const World w = env_->seed();
  // Settings are replaced, not merged: {"a":1,"b":{"c":2}} followed by {"b":{"d":3}} leaves
  // exactly the second object, and {} empties them.
  expect_answer(call(*env_, "PUT", kPolicy, w.owner.token, R"({"settings":{"a":1,"b":{"c":2}}})"),
                {});
  const auto replaced = call(*env_, "PUT", kPolicy, w.owner.token, R"({"settings":{"b":{"d":3}}})");
  expect_answer(replaced, {});
  EXPECT_EQ(json_of(replaced).at("settings"), boost::json::parse(R"({"b":{"d":3}})"));
  const auto emptied = call(*env_, "PUT", kPolicy, w.owner.token, R"({"settings":{}})");
  EXPECT_EQ(json_of(emptied).at("settings"), boost::json::object());
  EXPECT_EQ(json_of(call(*env_, "GET", kPolicy, w.owner.token)).at("settings"),
            boost::json::object());
}

TEST_F(SecurityPolicyRoutes, SameValuesStillWriteAndAudit) {
  const World w = env_->seed();
  const std::string body = R"({"output_policy_mode":"log"})";
  // The second PUT changes nothing yet still writes and audits; its entry has equal previous and
  // new values.
  expect_answer(call(*env_, "PUT", kPolicy, w.owner.token, body), {});
  expect_answer(call(*env_, "PUT", kPolicy, w.owner.token, body), {});
  const auto audit = audit_of(*env_, w);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].previous_value, audit[0].new_value);
}

TEST(SecurityPolicyAuditOutage, PutStillAnswersTheNewPolicy) {
  // The audit log here fails on every write; the PUT must still answer and persist, as the later
  // GET shows.
  PolicyEnv env({.audit = std::make_shared<FailingAuditLog>()});
  const World w = env.seed();
  const auto res = call(env, "PUT", kPolicy, w.owner.token, R"({"pii_mode":"block"})");
  expect_answer(res, {});
  EXPECT_EQ(json_of(res).at("pii_mode"), "block");
  EXPECT_EQ(json_of(call(env, "GET", kPolicy, w.owner.token)).at("pii_mode"), "block");
}

}  // namespace
}  // namespace security_policy_routes_pgtest
}  // namespace kestro::api::admin_policy_test
