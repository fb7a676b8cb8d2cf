// /v1/admin/security/rules through the whole router over PostgreSQL.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/routes/admin_policy/admin_policy_harness.hpp"

namespace kestro::api::admin_policy_test {
namespace security_rule_routes_pgtest {
namespace {

const std::string kRules = "/v1/admin/security/rules";
const std::string kFamilyMsg =
    "Family inválida. Esperado: pii | prompt_injection | content_safety | rag_exfiltration | "
    "output_policy.";
const std::string kSeverityMsg =
    "Severity inválida. Esperado: info | low | medium | high | critical.";
const std::string kEmptyMsg = "El valor no puede estar vacío.";
const std::string kTooLongMsg = "El valor supera el largo máximo de 200 caracteres.";
const std::string kObjectMsg = "El valor debe ser un objeto JSON.";
const std::string kEmptyPatchMsg = "Debe enviar al menos un campo para actualizar.";
// A pattern over its byte limit answers 413, not a 400 field error.
const Expect kTooLarge{413, "PAYLOAD_TOO_LARGE", "Payload excede el límite permitido."};
const Expect kConflict{409, "RESOURCE_CONFLICT", "Ya existe una regla con esa familia y nombre."};

// Repeats a piece n times. repeat("é", 201) is 201 characters but 402 bytes, which separates
// character limits from byte limits.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// family and name go through boost::json serialization, so quotes and control characters are
// escaped. severity is always "high". extra is spliced in before the closing brace and must start
// with a comma.
std::string rule_body(std::string family, std::string name, std::string extra = "") {
  return R"({"family":)" + boost::json::serialize(boost::json::value(family)) + R"(,"name":)" +
         boost::json::serialize(boost::json::value(name)) + R"(,"severity":"high")" + extra + "}";
}

// Creates a rule as the owner. A non-201 answer is recorded as a failure, and the error body is
// then parsed and returned.
boost::json::object create_rule(PolicyEnv& env, const World& w, const std::string& body) {
  const auto res = call(env, "POST", kRules, w.owner.token, body);
  EXPECT_EQ(res.status, 201u) << res.body;
  return json_of(res).as_object();
}

// ---- create: check order and exact answers ----

struct CreateCase {
  std::string name;
  std::string body;
  Expect expect;
};

// Fields are checked in the order family, name, config, severity, so the first bad one is
// reported. A space, a tab and U+3000 all count as blank for the name. 201 two-byte characters
// exceed the 200-character name limit. A missing severity, a text enabled, a null name, and array
// forms with too few values or a null severity get kInvalidJson.
const std::vector<CreateCase> kRefusedCreates = {
    {"FamilyUpperCase", rule_body("PII", "x"), {400, "INVALID_FIELD", kFamilyMsg, "family"}},
    {"FamilyPadded", rule_body(" pii", "x"), {400, "INVALID_FIELD", kFamilyMsg, "family"}},
    {"FamilyBeforeName", rule_body("nope", " "), {400, "INVALID_FIELD", kFamilyMsg, "family"}},
    {"NameBlank", rule_body("pii", " \t\u3000"), {400, "INVALID_FIELD", kEmptyMsg, "name"}},
    {"Name201Chars",
     rule_body("pii", repeat("é", 201)),
     {400, "INVALID_FIELD", kTooLongMsg, "name"}},
    {"NameBeforeConfig",
     rule_body("pii", "", R"(,"config":[])"),
     {400, "INVALID_FIELD", kEmptyMsg, "name"}},
    {"ConfigArray",
     rule_body("pii", "x", R"(,"config":[])"),
     {400, "INVALID_FIELD", kObjectMsg, "config"}},
    {"ConfigBeforeSeverity",
     R"({"family":"pii","name":"x","config":1,"severity":"HIGH"})",
     {400, "INVALID_FIELD", kObjectMsg, "config"}},
    {"SeverityCapitalized",
     R"({"family":"pii","name":"x","severity":"High"})",
     {400, "INVALID_FIELD", kSeverityMsg, "severity"}},
    {"PatternOneByteTooLong", rule_body("pii", "x", R"(,"pattern":")" + repeat("a", 4097) + "\""),
     kTooLarge},
    {"SeverityMissing", R"({"family":"pii","name":"x"})", kInvalidJson},
    {"EnabledAsText", rule_body("pii", "x", R"(,"enabled":"true")"), kInvalidJson},
    {"NameNull", R"({"family":"pii","name":null,"severity":"low"})", kInvalidJson},
    {"ShortSequence", R"(["pii","x",null,null,"low"])", kInvalidJson},
    {"SequenceWithNullSeverity", R"(["pii","x",null,null,null,null])", kInvalidJson},
};

class RefusedCreate : public PolicyRouteTest<CreateCase> {};

// Each refused create must leave the list empty and the audit log untouched.
TEST_P(RefusedCreate, AnswersTheFirstFailureAndStoresNothing) {
  const CreateCase& c = GetParam();
  const World w = env_->seed();
  expect_answer(call(*env_, "POST", kRules, w.owner.token, c.body), c.expect);
  const auto list = json_of(call(*env_, "GET", kRules, w.owner.token)).as_object();
  EXPECT_TRUE(list.at("data").as_array().empty());
  EXPECT_TRUE(audit_of(*env_, w).empty());
}

INSTANTIATE_TEST_SUITE_P(SecurityRule, RefusedCreate, testing::ValuesIn(kRefusedCreates),
                         case_name<CreateCase>);

// ---- create, read, uniqueness ----

class SecurityRuleRoutes : public PolicyRouteTest<int> {};

TEST_F(SecurityRuleRoutes, CreateTrimsTheNameAndDefaultsTheRest) {
  const World w = env_->seed();
  // The name loses its leading and trailing blanks, U+00A0 included. Pattern defaults to null,
  // config to {} and enabled to true; the key order is fixed too.
  const auto rule = create_rule(*env_, w, rule_body("pii", "  Tarjetas \u00a0"));
  std::vector<std::string> keys;
  for (const auto& kv : rule) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "family", "name", "pattern", "config", "severity",
                                            "enabled", "created_at", "updated_at"}));
  EXPECT_EQ(rule.at("name"), "Tarjetas");
  EXPECT_TRUE(rule.at("pattern").is_null());
  EXPECT_EQ(rule.at("config"), boost::json::object());
  EXPECT_EQ(rule.at("enabled"), true);
  EXPECT_EQ(rule.at("severity"), "high");

  const std::string id(rule.at("id").as_string());
  const auto read = call(*env_, "GET", kRules + "/" + id, w.admin.token);
  expect_answer(read, {});
  // A GET by id, even with an admin token, answers the same object the create returned.
  EXPECT_EQ(json_of(read), boost::json::value(rule));

  const auto audit = audit_of(*env_, w);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].action, "security_rule.created");
  EXPECT_EQ(audit[0].resource_type, "security_policy");
  EXPECT_EQ(audit[0].resource_id, id);
  EXPECT_EQ(audit[0].previous_value, std::nullopt);
  ASSERT_TRUE(audit[0].new_value);
  // The audit value holds family, name, severity and enabled only; pattern and config are left
  // out.
  EXPECT_EQ(
      boost::json::parse(*audit[0].new_value),
      boost::json::parse(R"({"family":"pii","name":"Tarjetas","severity":"high","enabled":true})"));
}

TEST_F(SecurityRuleRoutes, LimitsCountCharactersForNamesAndBytesForPatterns) {
  const World w = env_->seed();
  // 2047 two-byte é plus two spaces is exactly 4096 bytes, the largest pattern accepted. Its
  // blanks are kept, unlike the name's.
  const std::string pattern = " " + repeat("é", 2047) + " ";  // 4096 bytes, blanks kept
  const auto rule =
      create_rule(*env_, w,
                  rule_body("pii", repeat("ñ", 200),
                            R"(,"pattern":)" + boost::json::serialize(boost::json::value(pattern)) +
                                R"(,"config":null,"enabled":null)"));
  EXPECT_EQ(rule.at("pattern").as_string(), pattern);
  EXPECT_EQ(rule.at("name").as_string(), repeat("ñ", 200));
  EXPECT_EQ(rule.at("config"), boost::json::object());
  EXPECT_EQ(rule.at("enabled"), true);
}

TEST_F(SecurityRuleRoutes, TheSequenceFormReadsTheSixValuesInOrder) {
  const World w = env_->seed();
  const auto rule =
      create_rule(*env_, w, R"(["output_policy","Seq","p.*",{"k":1},"critical",false])");
  EXPECT_EQ(rule.at("family"), "output_policy");
  EXPECT_EQ(rule.at("name"), "Seq");
  EXPECT_EQ(rule.at("pattern"), "p.*");
  EXPECT_EQ(rule.at("config"), boost::json::parse(R"({"k":1})"));
  EXPECT_EQ(rule.at("severity"), "critical");
  EXPECT_EQ(rule.at("enabled"), false);
}

TEST_F(SecurityRuleRoutes, NamesAreUniquePerFamilyIgnoringCase) {
  const World w = env_->seed();
  const auto first = create_rule(*env_, w, rule_body("pii", "Emails"));
  // The same name in other letters within the same family conflicts. In another family, as with
  // the next create, it does not.
  expect_answer(call(*env_, "POST", kRules, w.owner.token, rule_body("pii", "EMAILS")), kConflict);
  create_rule(*env_, w, rule_body("content_safety", "emails"));
  const auto other = create_rule(*env_, w, rule_body("pii", "Phones"));
  const std::string other_path = kRules + "/" + std::string(other.at("id").as_string());
  expect_answer(call(*env_, "PATCH", other_path, w.owner.token, R"({"name":"emails"})"), kConflict);
  // renaming a rule to its own name in other letters is no conflict
  const std::string first_path = kRules + "/" + std::string(first.at("id").as_string());
  // A rule may be renamed to its own name in other letters, and the new spelling is stored.
  const auto renamed = call(*env_, "PATCH", first_path, w.owner.token, R"({"name":"EMAILS"})");
  expect_answer(renamed, {});
  EXPECT_EQ(json_of(renamed).at("name"), "EMAILS");
  // another organization may use the name
  const World other_world = env_->seed();
  create_rule(*env_, other_world, rule_body("pii", "Emails"));
}

// ---- patch ----

struct PatchCase {
  std::string name;
  // A literal id is sent as it stands; the two placeholders are replaced by the test.
  std::string target;  // "{id}" for the row's rule, "{other}" for another organization's
  std::string body;
  Expect expect;
};

// The id is checked before the body, so a malformed id with an invalid member answers 404. Unknown
// ids and another organization's ids answer 404 too. The body needs at least one patchable member;
// family and unknown members do not count. Unlike a create, a null name or severity gets a typed
// message, a null config is refused, and name is checked before pattern whatever their order in
// the body.
const std::vector<PatchCase> kRefusedPatches = {
    {"MalformedIdBeforeMembers", "ks_00000000000000000000000000", R"({"name":null})", kNotFound},
    {"UnknownRule", "srl_aaaaaaaaaaaaaaaaaaaaaaaaaa", R"({"enabled":false})", kNotFound},
    {"OtherOrganizationsRule", "{other}", R"({"enabled":false})", kNotFound},
    {"EmptyObject", "{id}", "{}", {400, "INVALID_FIELD", kEmptyPatchMsg, "body"}},
    {"OnlyFamily",
     "{id}",
     R"({"family":"output_policy","x":1})",
     {400, "INVALID_FIELD", kEmptyPatchMsg, "body"}},
    {"BodyNotAnObject",
     "{id}",
     "[1]",
     {400, "INVALID_FIELD", "El body debe ser un objeto JSON.", "body"}},
    {"NameNull",
     "{id}",
     R"({"name":null})",
     {400, "INVALID_FIELD", "name debe ser string.", "name"}},
    {"NameBlank", "{id}", R"({"name":"  "})", {400, "INVALID_FIELD", kEmptyMsg, "name"}},
    {"NameBeforePattern",
     "{id}",
     R"({"pattern":1,"name":5})",
     {400, "INVALID_FIELD", "name debe ser string.", "name"}},
    {"PatternNumber",
     "{id}",
     R"({"pattern":1})",
     {400, "INVALID_FIELD", "pattern debe ser string o null.", "pattern"}},
    {"ConfigNull", "{id}", R"({"config":null})", {400, "INVALID_FIELD", kObjectMsg, "config"}},
    {"SeverityNull",
     "{id}",
     R"({"severity":null})",
     {400, "INVALID_FIELD", "severity debe ser string.", "severity"}},
    {"SeverityUnknown",
     "{id}",
     R"({"severity":"urgent"})",
     {400, "INVALID_FIELD", kSeverityMsg, "severity"}},
    {"EnabledText",
     "{id}",
     R"({"enabled":"no"})",
     {400, "INVALID_FIELD", "enabled debe ser boolean.", "enabled"}},
    {"PatternTooLong", "{id}", R"({"pattern":")" + repeat("x", 4097) + "\"}", kTooLarge},
    {"NotJson", "{id}", "{", kInvalidJson},
};

class RefusedPatch : public PolicyRouteTest<PatchCase> {};

TEST_P(RefusedPatch, AnswersTheFirstFailureAndChangesNothing) {
  const PatchCase& c = GetParam();
  const World w = env_->seed();
  // Every case starts from one rule named Keep; after the refusal, a GET must return it unchanged.
  const auto rule = create_rule(*env_, w, rule_body("pii", "Keep"));
  const std::string id(rule.at("id").as_string());
  std::string target = c.target;
  if (target == "{id}") target = id;
  if (target == "{other}") {
    // The other organization's rule is created by its own owner, so w's owner targets a real id
    // outside w.
    const World other = env_->seed();
    target =
        std::string(create_rule(*env_, other, rule_body("pii", "Theirs")).at("id").as_string());
  }
  expect_answer(call(*env_, "PATCH", kRules + "/" + target, w.owner.token, c.body), c.expect);
  EXPECT_EQ(json_of(call(*env_, "GET", kRules + "/" + id, w.owner.token)),
            boost::json::value(rule));
  // Only the creation may be audited.
  EXPECT_EQ(audit_of(*env_, w).size(), 1u);  // the creation only
}

INSTANTIATE_TEST_SUITE_P(SecurityRule, RefusedPatch, testing::ValuesIn(kRefusedPatches),
                         case_name<PatchCase>);

TEST_F(SecurityRuleRoutes, PatchAppliesEachMemberAndAuditsBeforeAndAfter) {
  const World w = env_->seed();
  const auto rule = create_rule(
      *env_, w, rule_body("pii", "Cards", R"(,"pattern":"\\d+","config":{"a":1,"b":2})"));
  const std::string path = kRules + "/" + std::string(rule.at("id").as_string());

  // A null pattern clears it and config is replaced whole. family is ignored and stays pii.
  const auto cleared = call(*env_, "PATCH", path, w.owner.token,
                            R"({"pattern":null,"config":{"c":3},"family":"output_policy"})");
  expect_answer(cleared, {});
  EXPECT_TRUE(json_of(cleared).at("pattern").is_null());
  EXPECT_EQ(json_of(cleared).at("config"), boost::json::parse(R"({"c":3})"));
  EXPECT_EQ(json_of(cleared).at("family"), "pii");

  // An empty pattern is stored as "", not as null, and the name is trimmed to "Cards2".
  const auto set = call(*env_, "PATCH", path, w.owner.token,
                        R"({"pattern":"","severity":"low","enabled":false,"name":" Cards2 "})");
  expect_answer(set, {});
  const auto body = json_of(set).as_object();
  EXPECT_EQ(body.at("pattern"), "");
  EXPECT_EQ(body.at("severity"), "low");
  EXPECT_EQ(body.at("enabled"), false);
  EXPECT_EQ(body.at("name"), "Cards2");

  const auto audit = audit_of(*env_, w);
  // Three entries, newest first. audit[0] is the second patch. Its previous value still shows name
  // Cards, severity high and enabled true, because the first patch changed only pattern and
  // config, which are not audited.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].action, "security_rule.updated");
  ASSERT_TRUE(audit[0].previous_value && audit[0].new_value);
  EXPECT_EQ(
      boost::json::parse(*audit[0].previous_value),
      boost::json::parse(R"({"family":"pii","name":"Cards","severity":"high","enabled":true})"));
  EXPECT_EQ(
      boost::json::parse(*audit[0].new_value),
      boost::json::parse(R"({"family":"pii","name":"Cards2","severity":"low","enabled":false})"));
}

TEST_F(SecurityRuleRoutes, GetAnswersNotFoundForMalformedAndForeignIds) {
  const World w = env_->seed();
  const World other = env_->seed();
  const auto theirs = create_rule(*env_, other, rule_body("pii", "Theirs"));
  // A too-short id, an upper-case prefix and another organization's id all answer the same 404.
  const std::vector<std::string> ids = {"srl_", "SRL_aaaaaaaaaaaaaaaaaaaaaaaaaa",
                                        std::string(theirs.at("id").as_string())};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    expect_answer(call(*env_, "GET", kRules + "/" + id, w.owner.token), kNotFound);
  }
}

// ---- list ----

// `count` rules of one organization inserted by one statement, so all share one created_at.
std::set<std::string> insert_same_instant(PolicyEnv& env, const World& w, int count) {
  // The ids are returned as a set so paged results can be compared without regard to order.
  std::set<std::string> ids;
  // Rows alternate family, with even indexes content_safety and odd ones pii. Severity is high
  // when the index divides by 3, otherwise low. Names run "rule 0", "rule 1", and so on so tests
  // can pick rows by name; count 4 gives rules 0 and 2 as content_safety, 1 and 3 as pii.
  std::string sql =
      "INSERT INTO kestro.security_rules (id, organization_id, family, name, severity) VALUES ";
  for (int i = 0; i < count; ++i) {
    const std::string id = domain::SecurityRuleId::new_id().str();
    ids.insert(id);
    if (i != 0) sql += ",";
    sql += "('" + id + "','" + w.org.str() + "','" + (i % 2 ? "pii" : "content_safety") +
           "','rule " + std::to_string(i) + "','" + (i % 3 ? "low" : "high") + "')";
  }
  env.sql(sql);
  return ids;
}

TEST_F(SecurityRuleRoutes, PagesOverRulesOfOneInstantSkipNothingAndRepeatNothing) {
  const World w = env_->seed();
  const std::set<std::string> ids = insert_same_instant(*env_, w, 11);
  // Pages over rules that share one created_at must still visit each rule once. The sizes cover 1,
  // a divisor, non-divisors, exactly 11 and more than 11.
  for (const unsigned size : {1u, 2u, 3u, 5u, 10u, 11u, 12u}) {
    SCOPED_TRACE(size);
    std::vector<std::string> seen;
    std::string query = "?limit=" + std::to_string(size);
    // guard bounds the loop: size 1 takes 11 full pages plus a final empty one, 12 requests.
    for (int guard = 0; guard < 30; ++guard) {
      const auto res = call(*env_, "GET", kRules + query, w.owner.token);
      expect_answer(res, {});
      const auto page = json_of(res).as_object();
      for (const auto& rule : page.at("data").as_array()) {
        seen.emplace_back(rule.at("id").as_string());
      }
      // has_more must be true exactly when the page is full, so at size 11 the first page says
      // true and an empty second page ends the loop.
      EXPECT_EQ(page.at("has_more").as_bool(), page.at("data").as_array().size() == size);
      if (!page.at("has_more").as_bool()) {
        EXPECT_TRUE(page.at("next_cursor").is_null());
        break;
      }
      query = "?limit=" + std::to_string(size) +
              "&cursor=" + std::string(page.at("next_cursor").as_string());
    }
    // Equal counts show nothing repeated, and set equality shows nothing skipped.
    EXPECT_EQ(seen.size(), ids.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), ids);
  }
}

TEST_F(SecurityRuleRoutes, ListFiltersClampsAndChecksItsQuery) {
  const World w = env_->seed();
  insert_same_instant(*env_, w, 4);  // families alternate, starting with content_safety
  // Disabling rule 1 leaves one enabled pii rule of the two.
  env_->sql("UPDATE kestro.security_rules SET enabled = false WHERE name = 'rule 1'");
  const auto count = [&](const std::string& query) {
    const auto res = call(*env_, "GET", kRules + query, w.owner.token);
    EXPECT_EQ(res.status, 200u) << res.body;
    return json_of(res).at("data").as_array().size();
  };
  EXPECT_EQ(count("?family=pii"), 2u);
  EXPECT_EQ(count("?family=pii&enabled=true"), 1u);
  EXPECT_EQ(count("?enabled=false"), 1u);
  // limit=0 still returns one rule, and limit=500 returns all four there are.
  EXPECT_EQ(count("?limit=0"), 1u);
  EXPECT_EQ(count("?limit=500"), 4u);
  // a well-formed cursor naming no rule still pages, by id
  EXPECT_EQ(count("?cursor=srl_22222222222222222222222222"), 0u);
  // With these well-formed cursors that name no rule, all 2s returns nothing and all z's returns
  // all four rules.
  EXPECT_EQ(count("?cursor=srl_zzzzzzzzzzzzzzzzzzzzzzzzzz"), 4u);

  // An empty cursor and one with the wrong prefix are both refused as cursor errors.
  expect_answer(call(*env_, "GET", kRules + "?cursor=", w.owner.token),
                {400, "INVALID_FIELD", "Cursor inválido.", "cursor"});
  expect_answer(call(*env_, "GET", kRules + "?cursor=ks_x", w.owner.token),
                {400, "INVALID_FIELD", "Cursor inválido.", "cursor"});
  expect_answer(call(*env_, "GET", kRules + "?family=PII", w.owner.token),
                {400, "INVALID_FIELD", kFamilyMsg, "family"});
  // A negative limit fails while the query string is parsed, before the handler runs, so the body
  // is plain text. rfind at position 0 is a starts-with test.
  const auto bad_limit = call(*env_, "GET", kRules + "?limit=-1", w.owner.token);
  EXPECT_EQ(bad_limit.status, 400u);
  EXPECT_EQ(bad_limit.body.rfind("Failed to deserialize query string", 0), 0u) << bad_limit.body;

  // An organization with no rules gets exactly this shape, with a null cursor.
  const World empty = env_->seed();
  EXPECT_EQ(json_of(call(*env_, "GET", kRules, empty.owner.token)),
            boost::json::parse(R"({"data":[],"next_cursor":null,"has_more":false})"));
}

TEST(SecurityRuleAuditOutage, CreateAndPatchStillAnswer) {
  // The audit log here fails on every write; both the create and the patch must still answer
  // successfully.
  PolicyEnv env({.audit = std::make_shared<FailingAuditLog>()});
  const World w = env.seed();
  const auto created = call(env, "POST", kRules, w.owner.token, rule_body("pii", "x"));
  expect_answer(created, {201});
  const std::string path = kRules + "/" + std::string(json_of(created).at("id").as_string());
  expect_answer(call(env, "PATCH", path, w.owner.token, R"({"enabled":false})"), {});
}

}  // namespace
}  // namespace security_rule_routes_pgtest
}  // namespace kestro::api::admin_policy_test
