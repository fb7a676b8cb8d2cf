// GET and PATCH /v1/admin/organization and the role and capability catalogues, through the whole
// router over PostgreSQL and Redis.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <string>
#include <vector>

#include "application/ports/audit_log_repo.hpp"
#include "application/ports/org_repo.hpp"
#include "support/log_capture.hpp"
#include "api/routes/admin_access/admin_access_harness.hpp"

namespace kestro::api::admin_access_test {
namespace organization_routes_pgtest {
namespace {

using testing_support::records_of;
using testing_support::run_blocking;

// Reads the organization row directly from the org repository rather than through the router. A
// failed lookup or a missing row throws, so the test fails outright instead of comparing against
// an empty value.
app::Organization stored_org(ConsoleBackend& b, const domain::OrgId& id) {
  auto found = run_blocking(b.orgs->find_by_id(id));
  if (!found || !*found) throw std::runtime_error("organization not found");
  return **found;
}

// Keeps only the audit part of route_records for the world's organization. The PATCH tests check
// its length and its single entry against expectations.
std::vector<app::AuditLogEntry> audit_of(ConsoleBackend& b, const World& w) {
  return route_records(b, w.org).audit;
}

// ---- GET ----

struct GetCase {
  std::string name;
  Who actor = Who::Viewer;
  std::string setup_sql{};  // "{org}" stands for the row's organization
  Expect expect{};
  std::string settings{};   // the expected `settings`, as JSON text
};

// Replaces only the first "{org}" (5 characters) with the quoted id, so "WHERE id = {org}" becomes
// "WHERE id = '<id>'". A second placeholder would stay literal, so each setup statement uses it
// once.
std::string with_org(std::string sql, const domain::OrgId& org) {
  const auto at = sql.find("{org}");
  if (at != std::string::npos) sql.replace(at, 5, "'" + org.str() + "'");
  return sql;
}

// Every role may read the organization. A non-object value written straight into the row comes
// back unchanged. A soft-deleted row answers as not found, with no settings to compare.
const std::vector<GetCase> kGetCases = {
    {"OwnerReads", Who::Owner, "", {}, "{}"},
    {"AdminReads", Who::Admin, "", {}, "{}"},
    {"OperatorReads", Who::Operator, "", {}, "{}"},
    {"DeveloperReads", Who::Developer, "", {}, "{}"},
    {"ViewerReads", Who::Viewer, "", {}, "{}"},
    {"StoredArrayIsAnsweredAsItIs", Who::Viewer,
     R"(UPDATE kestro.organizations SET settings = '[1,"a"]' WHERE id = {org})", {}, R"([1,"a"])"},
    {"DeletedOrganizationIsMissing", Who::Owner,
     "UPDATE kestro.organizations SET deleted_at = now() WHERE id = {org}", kNotFound},
};

class GetOrganization : public AdminRouteTest<GetCase> {};

// Each case seeds a fresh world and runs its optional setup SQL before the call, so cases never
// see each other's rows.
TEST_P(GetOrganization, AnswersTheCallersOrganization) {
  const GetCase& c = GetParam();
  const World w = seed();
  if (!c.setup_sql.empty()) {
    run_blocking(testing_support::execute(env_->backend, with_org(c.setup_sql, w.org)));
  }
  const auto res = call(*env_, "GET", "/v1/admin/organization", w.member(c.actor).token);
  expect_answer(res, c.expect);
  // Error answers carry no organization body, so only 200 answers go on to the body checks.
  if (c.expect.status != 200) return;
  const app::Organization org = stored_org(env_->backend, w.org);
  const auto body = json_of(res).as_object();
  // Keys are collected in body order, so this comparison checks both the exact field set and the
  // order in which they are serialized.
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "slug", "default_knowledge_space_id",
                                            "settings", "created_at", "updated_at"}));
  EXPECT_EQ(body.at("id").as_string(), w.org.str());
  EXPECT_EQ(body.at("name").as_string(), org.name);
  EXPECT_EQ(body.at("slug").as_string(), org.slug);
  // The seeded world sets no default knowledge space, so the field must be present as null rather
  // than omitted.
  EXPECT_TRUE(body.at("default_knowledge_space_id").is_null());
  // Compared as parsed JSON, so spacing in the case's expected text does not matter.
  EXPECT_EQ(body.at("settings"), boost::json::parse(c.settings));
}

INSTANTIATE_TEST_SUITE_P(All, GetOrganization, testing::ValuesIn(kGetCases), case_name<GetCase>);

// ---- PATCH ----

struct PatchCase {
  std::string name;
  Who actor = Who::Admin;
  // Sent as raw text, so a case can carry malformed or NUL-bearing JSON.
  std::string body;
  Expect expect{};
  std::optional<std::string> stored_name{};      // expected after the call (nullopt: unchanged)
  std::optional<std::string> stored_settings{};  // expected, as JSON text (nullopt: unchanged)
  std::vector<std::string> audited_fields{};     // empty: no audit entry
};

// Concatenates `piece` `times` times; zero gives an empty string.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// {"k":"xxx..."} of exactly `bytes` compact bytes, sent with white space around every token.
std::string settings_of_size(std::size_t bytes) {
  // The compact form `{"k":"` plus `"}` is 8 bytes, so 16384 gives 16376 x's, matching the stored
  // value expected below. The outer "settings" wrapper and the padding spaces are not counted, so
  // `bytes` must be at least 8.
  return R"({"settings" : {  "k" :  ")" + std::string(bytes - 8, 'x') + "\"  } }";
}

// Each ñ is two UTF-8 bytes. Accepting 255 of them while rejecting 256 shows the limit counts
// characters, not bytes.
const std::string kName255 = repeat("ñ", 255);  // 510 bytes
const std::string kName256 = repeat("ñ", 256);
const Expect kSettingsNotObject{400, "INVALID_FIELD",
                                "El campo `settings` debe ser un objeto JSON.", "settings"};
const Expect kEmptyName{400, "INVALID_FIELD", "El nombre no puede estar vacío.", "name"};

const std::vector<PatchCase> kPatchCases = {
    {"NameIsTrimmed", Who::Admin, R"({"name":"  Acme \t"})", {}, "Acme", {}, {"name"}},
    {"OwnerRenames", Who::Owner, R"({"name":"Acme"})", {}, "Acme", {}, {"name"}},
    {"Name255MultiByteCharacters", Who::Admin, R"({"name":")" + kName255 + "\"}", {}, kName255,
     {}, {"name"}},
    {"Name256Characters", Who::Admin, R"({"name":")" + kName256 + "\"}",
     {400, "INVALID_FIELD", "El nombre supera el largo máximo de 255 caracteres.", "name"}},
    {"NameOfWhiteSpaceOnly", Who::Admin, R"({"name":" \t\u3000 "})", kEmptyName},
    {"NameErrorBeforeSettingsError", Who::Admin, R"({"name":"  ","settings":[1]})", kEmptyName},
    {"SettingsArray", Who::Admin, R"({"settings":[1]})", kSettingsNotObject},
    {"SettingsString", Who::Admin, R"({"settings":"x"})", kSettingsNotObject},
    {"SettingsNumber", Who::Admin, R"({"settings":1})", kSettingsNotObject},
    {"SettingsBoolean", Who::Admin, R"({"settings":true})", kSettingsNotObject},
    {"EmptySettingsReplaceTheStoredOnes", Who::Admin, R"({"settings":{}})", {}, {}, "{}",
     {"settings"}},
    {"SettingsKeysSorted", Who::Admin, R"({"settings":{"zeta":1,"alpha":{"y":2,"b":3}}})", {}, {},
     R"({"alpha":{"b":3,"y":2},"zeta":1})", {"settings"}},
    {"Settings16384CompactBytes", Who::Admin, settings_of_size(16'384), {}, {},
     R"({"k":")" + std::string(16'376, 'x') + "\"}", {"settings"}},
    {"Settings16385CompactBytes", Who::Admin, settings_of_size(16'385),
     {413, "PAYLOAD_TOO_LARGE", "Payload excede el límite permitido."}},
    {"NameAndSettings", Who::Admin, R"({"settings":{"a":"ü"},"name":"Both"})", {}, "Both",
     R"({"a":"ü"})", {"name", "settings"}},
    {"EmptyBodyWritesNothing", Who::Admin, "{}"},
    {"NullMembersWriteNothing", Who::Admin, R"({"name":null,"settings":null})"},
    {"NulInName", Who::Admin, R"({"name":"a\u0000b"})", kInvalidJson},
    {"NulInSettingsValue", Who::Admin, R"({"settings":{"a":["\u0000"]}})", kInvalidJson},
    {"NulInSettingsKey", Who::Admin, R"({"settings":{"a\u0000":1}})", kInvalidJson},
    {"NameNotAString", Who::Admin, R"({"name":5})", kInvalidJson},
    {"NotJson", Who::Admin, R"({"name":)", kInvalidJson},
    {"ViewerCannotChange", Who::Viewer, R"({"name":"Nope"})", kCapabilityMissing},
    {"DeveloperCannotChange", Who::Developer, R"({"name":"Nope"})", kCapabilityMissing},
};

class PatchOrganization : public AdminRouteTest<PatchCase> {};

TEST_P(PatchOrganization, ValidatesStoresAndAudits) {
  const PatchCase& c = GetParam();
  const World w = seed();
  // Snapshot taken before the call, so an unchanged field is checked against its own earlier
  // value.
  const app::Organization before = stored_org(env_->backend, w.org);

  const auto res = call(*env_, "PATCH", "/v1/admin/organization", w.member(c.actor).token, c.body);
  expect_answer(res, c.expect);
  const app::Organization after = stored_org(env_->backend, w.org);
  EXPECT_EQ(after.name, c.stored_name.value_or(before.name));
  // Parsing both sides removes spacing differences between stored text and expected text.
  EXPECT_EQ(boost::json::parse(after.settings_json),
            boost::json::parse(c.stored_settings.value_or(before.settings_json)));

  const auto audit = audit_of(env_->backend, w);
  // No audit entry must also mean no write, so updated_at must not move. This covers both rejected
  // requests and requests that change nothing.
  if (c.audited_fields.empty()) {
    EXPECT_TRUE(audit.empty());
    EXPECT_EQ(after.updated_at, before.updated_at);
  } else {
    // One entry per successful PATCH, even when both fields change.
    ASSERT_EQ(audit.size(), 1U);
    const auto& entry = audit.front();
    EXPECT_EQ(entry.action, "organization.updated");
    EXPECT_EQ(entry.resource_type, "organization");
    EXPECT_EQ(entry.resource_id, w.org.str());
    EXPECT_EQ(entry.actor_principal_id, w.member(c.actor).user.str());
    EXPECT_EQ(entry.request_id, "req-admin-access");
    // Only the new side is recorded, and only as field names, never values.
    EXPECT_EQ(entry.previous_value, std::nullopt);
    boost::json::array fields;
    for (const auto& f : c.audited_fields) fields.emplace_back(f);
    ASSERT_TRUE(entry.new_value.has_value());
    // Array order matters here. For NameAndSettings the body sends settings first, yet the entry
    // lists ["name","settings"], so the order comes from the route, not the request.
    EXPECT_EQ(boost::json::parse(*entry.new_value), (boost::json::object{{"fields", fields}}));
  }
  // A successful answer must reflect what was stored, such as the trimmed "Acme" rather than the
  // raw input.
  if (c.expect.status == 200) {
    const auto body = json_of(res).as_object();
    EXPECT_EQ(body.at("name").as_string(), after.name);
    EXPECT_EQ(body.at("settings"), boost::json::parse(after.settings_json));
    EXPECT_TRUE(body.at("default_knowledge_space_id").is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(All, PatchOrganization, testing::ValuesIn(kPatchCases),
                         case_name<PatchCase>);

// The same name sent again still writes and audits: the store cannot tell it apart.
class PatchOrganizationRepeat : public AdminRouteTest<int> {};
TEST_F(PatchOrganizationRepeat, SameNameAgainStillUpdates) {
  const World w = seed();
  const std::string body = R"({"name":"Same"})";
  // Both identical requests must succeed and each must add its own audit entry, giving 2 in total.
  ASSERT_EQ(call(*env_, "PATCH", "/v1/admin/organization", w.admin.token, body).status, 200U);
  ASSERT_EQ(call(*env_, "PATCH", "/v1/admin/organization", w.admin.token, body).status, 200U);
  EXPECT_EQ(audit_of(env_->backend, w).size(), 2U);
}

// A store that fails answers 500 and logs the reason once; nothing of it reaches the client.
TEST(OrganizationStoreFailure, InternalErrorLoggedOnce) {
  // Uses its own environment instead of the fixture, because renaming the table breaks every
  // organization query for the rest of this test.
  AdminAccessEnv env;
  const World w = run_blocking(seed_world(env.backend));
  run_blocking(testing_support::execute(
      env.backend, "ALTER TABLE kestro.organizations RENAME TO organizations_gone"));
  // Both methods hit the same broken table, each with its own expected log message. SCOPED_TRACE
  // names the failing method.
  for (const auto& [method, message] :
       std::vector<std::pair<std::string, std::string>>{
           {"GET", "get_organization backend error"},
           {"PATCH", "patch_organization backend error"}}) {
    SCOPED_TRACE(method);
    // The capture is created per iteration, so the GET's events are not counted again for the
    // PATCH.
    testing_support::LogCapture logs;
    // The PATCH carries a valid body so it passes validation and reaches the failing store.
    const auto res = call(env, method, "/v1/admin/organization", w.admin.token,
                          method == "PATCH" ? std::optional<std::string>(R"({"name":"x"})")
                                            : std::nullopt);
    expect_answer(res, {500, "INTERNAL_ERROR", "Error interno."});
    // Only events from the admin routes target count. Exactly one must appear, at ERROR level,
    // with a non-empty reason field.
    int logged = 0;
    for (const auto& e : logs.events()) {
      if (e.target != "kestro_api::routes::admin") continue;
      ++logged;
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.message, message);
      EXPECT_FALSE(e.fields.at("reason").empty());
    }
    EXPECT_EQ(logged, 1);
  }
}

// ---- Catalogues ----

struct CatalogCase {
  std::string name;
  Who actor;
};
const std::vector<CatalogCase> kCatalogCases = {
    {"Owner", Who::Owner}, {"Admin", Who::Admin}, {"Developer", Who::Developer},
    {"Viewer", Who::Viewer}, {"OtherOrganization", Who::OtherOrg}};

class Catalogues : public AdminRouteTest<CatalogCase> {};

// The caller from another organization gets the same answer, so both catalogues are global and are
// not scoped to the caller's organization.
TEST_P(Catalogues, SameFixedAnswerForEveryCaller) {
  const World w = seed();
  const auto roles = call(*env_, "GET", "/v1/admin/roles", w.member(GetParam().actor).token);
  expect_answer(roles, {});
  const auto caps = call(*env_, "GET", "/v1/admin/capabilities", w.member(GetParam().actor).token);
  expect_answer(caps, {});

  const auto role_rows = json_of(roles).at("data").as_array();
  // Five system roles in fixed order, from owner down to viewer.
  ASSERT_EQ(role_rows.size(), 5U);
  const std::vector<std::string> names{"owner", "admin", "operator", "developer", "viewer"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(role_rows[i].at("name").as_string(), names[i]);
    EXPECT_EQ(role_rows[i].at("is_system"), true);
  }
  EXPECT_EQ(role_rows[4].at("description").as_string(),
            "Visualizador: acceso de sólo lectura básico.");

  const auto rows = json_of(caps).at("data").as_array();
  // 23 capabilities, with the first and last keys pinned so that any reordering shows up.
  ASSERT_EQ(rows.size(), 23U);
  EXPECT_EQ(rows.front().at("key").as_string(), "transfer_ownership");
  EXPECT_EQ(rows.back().at("key").as_string(), "manage_oracle");
  // Linear search by key. Throws if the key is absent, so a dropped capability fails the test
  // instead of reading a default.
  const auto row = [&](std::string_view key) {
    for (const auto& r : rows) {
      if (r.at("key").as_string() == key) return r.as_object();
    }
    throw std::runtime_error("missing row");
  };
  // Serializing keeps member order, so this pins both the exact field order and every value of one
  // row.
  EXPECT_EQ(boost::json::serialize(row("configure_velmora")),
            R"({"key":"configure_velmora","description_key":"capabilities.configure_velmora",)"
            R"("category":"providers","override_forbidden":false,)"
            R"("requires_role_at_least":"admin"})");
  EXPECT_EQ(row("manage_knowledge_spaces").at("requires_role_at_least").as_string(), "operator");
  EXPECT_EQ(row("view_request_logs").at("requires_role_at_least").as_string(), "operator");
  // override_forbidden must be true exactly when the minimum role is owner, and exactly four rows
  // are like that.
  int forbidden = 0;
  for (const auto& r : rows) {
    const bool is_forbidden = r.at("override_forbidden").as_bool();
    forbidden += is_forbidden ? 1 : 0;
    EXPECT_EQ(is_forbidden, r.at("requires_role_at_least").as_string() == "owner");
  }
  EXPECT_EQ(forbidden, 4);
}

INSTANTIATE_TEST_SUITE_P(All, Catalogues, testing::ValuesIn(kCatalogCases),
                         case_name<CatalogCase>);

}  // namespace
}  // namespace organization_routes_pgtest
}  // namespace kestro::api::admin_access_test
