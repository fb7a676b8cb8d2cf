// The model and model-preference administration routes through the whole router over
// PostgreSQL and Redis, and the whole set-up an operator does before a first chat completion.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "api/routes/admin_catalog/catalog_harness.hpp"
#include "application/ports/model_preferences_repo.hpp"
#include "application/ports/model_repo.hpp"

namespace kestro::api::catalog_test {
namespace model_routes_pgtest {
namespace {

// Drives the model and model-preference admin routes end to end with send(), then reads the
// repositories or raw tables to check what was actually stored. Each test seeds two organizations,
// and most then create a provider through the provider route and splice its id into request
// bodies. The parameterized suites (CreateModel, UpdateModel, PutModelPreferences) each take a
// table of cases that pairs a body with the expected answer and a stored or returned value to
// compare. They also check that a refused request leaves stored state as it was. The fixed tests
// cover defaults, uniqueness, list order and filters, 404 handling, and an operator's full set-up
// ending with calls through the gateway.
const std::string kModels = "/v1/admin/models";
const std::string kPreferences = "/v1/admin/model-preferences";

// Posts a provider named `name` for `who` and returns its id. Any status other than 201 throws
// with the answer body, so a broken set-up stops the test at once instead of passing an empty id
// into later requests.
std::string create_provider(const CatalogEnv& env, const Seeded& who, const std::string& name) {
  const auto res =
      send(env, "POST", "/v1/admin/providers", who.token,
           R"({"name":")" + name + R"(","kind":"openai_compatible","base_url":"http://local"})");
  if (res.status != 201) throw std::runtime_error("provider: " + res.body);
  return std::string(json_of(res).at("id").as_string());
}

// Replaces every occurrence of the marker "{prov}" with `prov`, searching again from the start
// after each replacement. For example, kNames' "provider_id":"{prov}" becomes
// "provider_id":"<created id>".
std::string substitute(std::string body, const std::string& prov) {
  for (auto at = body.find("{prov}"); at != std::string::npos; at = body.find("{prov}")) {
    // 6 is the length of "{prov}".
    body.replace(at, 6, prov);
  }
  return body;
}

// Every member name in `v`, at any depth: the answer's values carry random ids, so only its
// names can show whether a field was left out.
void member_names(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [name, member] : *o) {
      out.emplace_back(name);
      // Recursion collects names nested inside objects and arrays too, so a pricing member buried
      // at any depth is still seen.
      member_names(member, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) member_names(item, out);
  }
}

// Reads the row through the repository, not the routes. The id must parse as a ModelId, and the
// chain of value() calls yields a Model only when the lookup succeeded and found the row.
domain::Model stored_model(const CatalogEnv& env, const domain::OrgId& org, const std::string& id) {
  return run_blocking(env.state->models->find(org, domain::ModelId::parse(id).value()))
      .value()
      .value();
}

// ---- POST /v1/admin/models ----

struct CreateCase {
  // Passed to case_name<CreateCase> when the suite is instantiated.
  std::string name;
  std::string body;  // "{prov}": a provider of the caller
  // The default Expect holds only 201, so a case that gives just a name and a body must be
  // accepted.
  Expect expect{201};
  std::string metadata = "{}";  // stored, as JSON text
};

const std::string kPricingMessage = "El pricing debe ser un número finito mayor o igual a cero.";
const std::string kLimitMessage = "El valor debe estar entre 1 y 2147483647.";
// Holds the three required members without braces. Cases wrap it as "{" + kNames + "}" or append
// optional members after a leading comma.
const std::string kNames = R"("provider_id":"{prov}","external_name":"gpt","display_name":"GPT")";

// The error cases show which check wins. AllNamesBlank reports provider_id first, and
// PricingInputNegative reports input even though output is also negative. A missing or text-typed
// price, a negative context_window and a fractional context_window are shape errors
// (kInvalidJson), while 0 and 2147483648 parse and then fail the range check. Blank means
// whitespace-only ("\t" counts), but a leading space makes provider_id malformed. StatusIgnored is
// accepted, and the test still expects "active".
const std::vector<CreateCase> kCreateCases = {
    {"Minimal", "{" + kNames + "}"},
    {"PricingWholeNumbers",
     "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":3,"output_usd_per_million_tokens":15}})",
     Expect{201}, R"({"pricing":{"input_usd_per_million_tokens":3.0,"output_usd_per_million_tokens":15.0}})"},
    {"PricingZeroAndMinusZero",
     "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":0,"output_usd_per_million_tokens":-0.0}})",
     Expect{201}, R"({"pricing":{"input_usd_per_million_tokens":0.0,"output_usd_per_million_tokens":0.0}})"},
    {"PricingInputNegative",
     "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":-0.01,"output_usd_per_million_tokens":-1}})",
     {400, "INVALID_FIELD", kPricingMessage, "pricing.input_usd_per_million_tokens"}},
    {"PricingOutputNegative",
     "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":1,"output_usd_per_million_tokens":-1}})",
     {400, "INVALID_FIELD", kPricingMessage, "pricing.output_usd_per_million_tokens"}},
    {"PricingMissingOutput", "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":1}})",
     kInvalidJson},
    {"PricingAsText",
     "{" + kNames + R"(,"pricing":{"input_usd_per_million_tokens":"1","output_usd_per_million_tokens":1}})",
     kInvalidJson},
    {"AllNamesBlank", R"({"provider_id":" ","external_name":"","display_name":" "})",
     {400, "INVALID_FIELD", "provider_id no puede estar vacío.", "provider_id"}},
    {"ExternalNameBlank", R"({"provider_id":"{prov}","external_name":"\t","display_name":"d"})",
     {400, "INVALID_FIELD", "external_name no puede estar vacío.", "external_name"}},
    {"DisplayNameBlank", R"({"provider_id":"{prov}","external_name":"e","display_name":""})",
     {400, "INVALID_FIELD", "display_name no puede estar vacío.", "display_name"}},
    {"ProviderIdWithLeadingSpace", R"({"provider_id":" {prov}","external_name":"e","display_name":"d"})",
     {400, "INVALID_FIELD", "provider_id con formato inválido.", "provider_id"}},
    {"ProviderIdMissing", R"({"external_name":"e","display_name":"d"})", kInvalidJson},
    {"TierCapitalised", "{" + kNames + R"(,"tier":"Fast"})",
     {400, "INVALID_FIELD", "Tier inválido.", "tier"}},
    {"TierEmpty", "{" + kNames + R"(,"tier":""})", {400, "INVALID_FIELD", "Tier inválido.", "tier"}},
    {"LocalityCapitalised", "{" + kNames + R"(,"locality":"Local"})",
     {400, "INVALID_FIELD", "Locality inválido.", "locality"}},
    {"ContextWindowZero", "{" + kNames + R"(,"context_window":0})",
     {400, "INVALID_FIELD", kLimitMessage, "context_window"}},
    {"ContextWindowAbove31Bits", "{" + kNames + R"(,"context_window":2147483648})",
     {400, "INVALID_FIELD", kLimitMessage, "context_window"}},
    {"MaxOutputZero", "{" + kNames + R"(,"max_output_tokens":0})",
     {400, "INVALID_FIELD", kLimitMessage, "max_output_tokens"}},
    {"ContextWindowLargest", "{" + kNames + R"(,"context_window":2147483647})"},
    {"ContextWindowNegative", "{" + kNames + R"(,"context_window":-1})", kInvalidJson},
    {"ContextWindowFraction", "{" + kNames + R"(,"context_window":8192.5})", kInvalidJson},
    {"NulInCapability", "{" + kNames + R"(,"capabilities":["a\u0000"]})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "capabilities"}},
    {"UnknownProvider",
     R"({"provider_id":"prov_abcdefghijklmnopqrstuvwxyz","external_name":"e","display_name":"d"})",
     kNotFound},
    {"StatusIgnored", "{" + kNames + R"(,"status":"inactive"})"},
};

class CreateModel : public CatalogRouteTest<CreateCase> {};

TEST_P(CreateModel, ChecksInOrderAndStoresPricesOnlyInMetadata) {
  const CreateCase& c = GetParam();
  // Every case gets fresh organizations and a fresh provider, so the uniqueness rules never
  // interfere between cases.
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto res = send(*env_, "POST", kModels, o.admin.token, substitute(c.body, prov));
  expect_answer(res, c.expect);
  // Lists the org's models straight from the repository, so a refused request can be shown to have
  // stored nothing.
  auto listed = run_blocking(
      env_->state->models->list(app::ModelQuery{.organization_id = o.admin.org}));
  ASSERT_TRUE(listed);
  if (c.expect.status != 201) {
    EXPECT_TRUE(listed->empty());
    return;
  }
  const auto body = json_of(res).as_object();
  // Prices may live only in the stored metadata. The answer must carry no metadata or pricing
  // member, and member_names also rejects any name containing "usd" or "pricing" at any depth.
  EXPECT_FALSE(body.contains("metadata") || body.contains("pricing"));
  std::vector<std::string> names;
  member_names(body, names);
  for (const auto& name : names) {
    EXPECT_EQ(name.find("usd"), std::string::npos) << name;
    EXPECT_EQ(name.find("pricing"), std::string::npos) << name;
  }
  EXPECT_EQ(body.at("status"), "active");
  const domain::Model m = stored_model(*env_, o.admin.org, std::string(body.at("id").as_string()));
  // Compared as parsed JSON, so spacing in the stored text does not matter. A case without pricing
  // expects "{}".
  EXPECT_EQ(boost::json::parse(m.metadata_json), boost::json::parse(c.metadata));
  if (c.metadata != "{}") {
    // 3 is kept as 3.0 in the stored text, not only in value.
    EXPECT_NE(m.metadata_json.find(".0"), std::string::npos) << m.metadata_json;
  }
}

INSTANTIATE_TEST_SUITE_P(All, CreateModel, testing::ValuesIn(kCreateCases), case_name<CreateCase>);

// The int parameter is only there to reuse CatalogRouteTest as a fixture. The TEST_F tests below
// never read it.
class ModelRoutes : public CatalogRouteTest<int> {};

TEST_F(ModelRoutes, CreateDefaultsAndNamesAsSent) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  // The names are sent with surrounding spaces. They are not blank, so they are accepted and must
  // come back unchanged.
  const auto res = send(*env_, "POST", kModels, o.admin.token,
                        R"({"provider_id":")" + prov +
                            R"(","external_name":" gpt ","display_name":" GPT "})");
  ASSERT_EQ(res.status, 201U) << res.body;
  const auto body = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // A vector comparison, so both the set and the order of members are fixed. No metadata or
  // pricing member appears among them.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "organization_id", "provider_id", "external_name",
                                            "display_name", "capabilities", "modalities",
                                            "context_window", "max_output_tokens", "tier",
                                            "locality", "status", "created_at", "updated_at"}));
  EXPECT_EQ(body.at("external_name"), " gpt ");
  EXPECT_EQ(body.at("display_name"), " GPT ");
  // Defaults when the members are omitted: tier "balanced", locality "cloud", modalities [] and
  // context_window null.
  EXPECT_EQ(body.at("tier"), "balanced");
  EXPECT_EQ(body.at("locality"), "cloud");
  EXPECT_EQ(body.at("modalities"), boost::json::array());
  EXPECT_TRUE(body.at("context_window").is_null());
}

TEST_F(ModelRoutes, ExternalNamesAreUniquePerProviderUpToCase) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const std::string theirs = create_provider(*env_, o.other, "T");
  const auto body = [&](const std::string& p, const std::string& name) {
    return R"({"provider_id":")" + p + R"(","external_name":")" + name + R"(","display_name":"d"})";
  };
  const auto first = send(*env_, "POST", kModels, o.admin.token, body(prov, "gpt-4"));
  ASSERT_EQ(first.status, 201U);
  // The second name differs from the first only in case, and it still collides with it under the
  // same provider.
  expect_answer(send(*env_, "POST", kModels, o.admin.token, body(prov, "GPT-4")),
                {409, "RESOURCE_CONFLICT",
                 "Ya existe un modelo con ese external_name para el provider."});
  // Another organization's provider is not the caller's to use.
  expect_answer(send(*env_, "POST", kModels, o.admin.token, body(theirs, "x")), kNotFound);
  // Deleting the first model frees its name: the re-post of "GPT-4" below is accepted, so only
  // models that are not deleted count toward uniqueness.
  const std::string id(json_of(first).at("id").as_string());
  ASSERT_EQ(send(*env_, "DELETE", kModels + "/" + id, o.admin.token).status, 204U);
  EXPECT_EQ(send(*env_, "POST", kModels, o.admin.token, body(prov, "GPT-4")).status, 201U);
}

struct UpdateCase {
  std::string name;
  std::string body;
  Expect expect{200};
  // Split at the first '='. For example, tier="deep" checks member "tier" against the parsed JSON
  // string "deep".
  std::string check{};  // "member=json" of the answer
};

// Every case patches a model created as external_name "e", display_name "D", tier "deep",
// capabilities ["chat"] and priced 1/2. IgnoredMembers shows that provider_id, external_name and
// context_window are dropped silently on a patch. A null tier keeps the stored value.
// WrongTierAndStatus reports tier before status. "archived" is not an accepted status.
const std::vector<UpdateCase> kUpdateCases = {
    {"EmptyBodyKeepsAll", "{}", {}, R"(display_name="D")"},
    {"ClearCapabilities", R"({"capabilities":[]})", {}, "capabilities=[]"},
    {"IgnoredMembers", R"({"provider_id":"x","external_name":"y","context_window":5})", {},
     R"(external_name="e")"},
    {"TierNullKeeps", R"({"tier":null})", {}, R"(tier="deep")"},
    {"Deprecate", R"({"status":"deprecated"})", {}, R"(status="deprecated")"},
    {"WrongTierAndStatus", R"({"tier":"x","status":"y"})",
     {400, "INVALID_FIELD", "Tier inválido.", "tier"}},
    {"StatusArchived", R"({"status":"archived"})",
     {400, "INVALID_FIELD", "Status inválido.", "status"}},
    {"BlankDisplayName", R"({"display_name":"  "})",
     {400, "INVALID_FIELD", "display_name no puede estar vacío.", "display_name"}},
    {"NegativePrice",
     R"({"pricing":{"input_usd_per_million_tokens":1,"output_usd_per_million_tokens":-2}})",
     {400, "INVALID_FIELD", kPricingMessage, "pricing.output_usd_per_million_tokens"}},
};

class UpdateModel : public CatalogRouteTest<UpdateCase> {};

TEST_P(UpdateModel, PatchesAndAlwaysMovesUpdatedAt) {
  const UpdateCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto created = send(*env_, "POST", kModels, o.admin.token,
                            R"({"provider_id":")" + prov +
                                R"(","external_name":"e","display_name":"D","tier":"deep",)"
                                R"("capabilities":["chat"],"pricing":{"input_usd_per_million_tokens":1,"output_usd_per_million_tokens":2}})");
  const std::string id(json_of(created).at("id").as_string());
  // The row is read before the patch, so the comparisons below see exactly what the request
  // changed.
  const domain::Model before = stored_model(*env_, o.admin.org, id);
  const auto res = send(*env_, "PATCH", kModels + "/" + id, o.admin.token, c.body);
  expect_answer(res, c.expect);
  const domain::Model after = stored_model(*env_, o.admin.org, id);
  // No case here changes the stored pricing: the cases without pricing keep it, and NegativePrice
  // is refused. So metadata must match in every case.
  EXPECT_EQ(after.metadata_json, before.metadata_json);
  if (c.expect.status != 200) {
    // A refused patch must leave the whole row equal, updated_at included.
    EXPECT_EQ(after, before);
    return;
  }
  const auto eq = c.check.find('=');
  EXPECT_EQ(json_of(res).at(c.check.substr(0, eq)), boost::json::parse(c.check.substr(eq + 1)));
  // Even the empty patch must move updated_at, which is what the test name promises.
  EXPECT_GT(after.updated_at, before.updated_at);
}

INSTANTIATE_TEST_SUITE_P(All, UpdateModel, testing::ValuesIn(kUpdateCases), case_name<UpdateCase>);

TEST_F(ModelRoutes, NewPricingReplacesTheMetadata) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto created = send(*env_, "POST", kModels, o.admin.token,
                            R"({"provider_id":")" + prov + R"(","external_name":"e","display_name":"d"})");
  const std::string id(json_of(created).at("id").as_string());
  // Writes metadata with a non-pricing member straight into the table. This shows what a later
  // pricing patch does with members it did not set.
  run_blocking(testing_support::execute(
      env_->backend, R"(UPDATE kestro.models SET metadata = '{"other":1}' WHERE id = ')" + id + "'"));
  ASSERT_EQ(send(*env_, "PATCH", kModels + "/" + id, o.admin.token,
                 R"({"pricing":{"input_usd_per_million_tokens":0.5,"output_usd_per_million_tokens":2}})")
                .status,
            200U);
  // "other" is gone: new pricing replaces the whole metadata instead of merging into it, and 2 is
  // stored as 2.0.
  EXPECT_EQ(boost::json::parse(stored_model(*env_, o.admin.org, id).metadata_json),
            boost::json::parse(
                R"({"pricing":{"input_usd_per_million_tokens":0.5,"output_usd_per_million_tokens":2.0}})"));
}

TEST_F(ModelRoutes, ListOrderFiltersAndMissingIds) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto add = [&](const std::string& name, const std::string& extra) {
    const auto r = send(*env_, "POST", kModels, o.admin.token,
                        R"({"provider_id":")" + prov + R"(","external_name":")" + name +
                            R"(","display_name":"d")" + extra + "}");
    return std::string(json_of(r).at("id").as_string());
  };
  // Created in the order cloud, fast, balanced, with differing tier and locality.
  const std::string cloud = add("cloud", R"(,"tier":"basic")");
  const std::string fast = add("fast", R"(,"locality":"local","tier":"fast")");
  const std::string balanced = add("balanced", R"(,"locality":"local","tier":"balanced")");
  const auto data = json_of(send(*env_, "GET", kModels, o.admin.token)).at("data").as_array();
  ASSERT_EQ(data.size(), 3U);
  // The list comes back in reverse creation order: balanced, fast, cloud.
  EXPECT_EQ(data[0].at("id").as_string(), balanced);
  EXPECT_EQ(data[1].at("id").as_string(), fast);
  EXPECT_EQ(data[2].at("id").as_string(), cloud);
  EXPECT_EQ(json_of(send(*env_, "GET", kModels + "?tier=fast&locality=cloud", o.admin.token))
                .at("data").as_array().size(),
            1U);
  // A limit of 0 still returns one item.
  EXPECT_EQ(json_of(send(*env_, "GET", kModels + "?limit=0", o.admin.token))
                .at("data").as_array().size(),
            1U);
  // Both parameters are invalid, and status is reported first. Status values are case-sensitive.
  expect_answer(send(*env_, "GET", kModels + "?status=Active&tier=x", o.admin.token),
                {400, "INVALID_FIELD", "Status inválido.", "status"});
  // An empty tier is refused; it does not mean "no filter".
  expect_answer(send(*env_, "GET", kModels + "?tier=", o.admin.token),
                {400, "INVALID_FIELD", "Tier inválido.", "tier"});
  // A repeated parameter fails while the query string is being decoded. The answer is plain text,
  // not the JSON error shape that expect_answer reads.
  const auto twice = send(*env_, "GET", kModels + "?status=active&status=active", o.admin.token);
  EXPECT_EQ(twice.status, 400U);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: "));
  // The other organization sees none of the admin's models.
  EXPECT_EQ(json_of(send(*env_, "GET", kModels, o.other.token)), boost::json::parse(R"({"data":[]})"));

  // Three kinds of id that must all give 404 on GET, DELETE and PATCH: a provider id, a malformed
  // model id, and a real model requested with the other organization's token.
  for (const std::string& id : {prov, std::string("mdl_x"), cloud}) {
    SCOPED_TRACE(id);
    // Only the real model's id switches to the other organization's token; the other two are sent
    // by the owner.
    const std::string& token = id == cloud ? o.other.token : o.admin.token;
    expect_answer(send(*env_, "GET", kModels + "/" + id, token), kNotFound);
    expect_answer(send(*env_, "DELETE", kModels + "/" + id, token), kNotFound);
    expect_answer(send(*env_, "PATCH", kModels + "/" + id, token, "{}"), kNotFound);
  }
  // Once deleted, the model answers 404 like any unknown id, even to its owner.
  ASSERT_EQ(send(*env_, "DELETE", kModels + "/" + cloud, o.admin.token).status, 204U);
  expect_answer(send(*env_, "DELETE", kModels + "/" + cloud, o.admin.token), kNotFound);
  expect_answer(send(*env_, "GET", kModels + "/" + cloud, o.admin.token), kNotFound);
}

// ---- model preferences ----

struct PutCase {
  std::string name;
  std::string body;
  Expect expect{200};
  // Compared member by member against the GET that follows the PUT.
  std::string answer{};  // expected {default_mode, default_tier, ranking} as JSON text
};

// Well-formed model ids that match no created model. The PUT accepts them, so the ranking is not
// checked against stored models.
const std::string kRankA = "mdl_abcdefghijklmnopqrstuvwxyz";
const std::string kRankB = "mdl_zyxwvutsrqponmlkjihgfedcba";

// A PUT replaces the whole row: any member left out falls back to its default ("auto", null, [])
// instead of keeping the stored value. Ranking entries are trimmed of whitespace, and duplicates
// and order are kept. An unknown member like "other" is ignored. default_mode is neither trimmed
// nor case-folded. RankingShortId is one character short, and a provider-prefixed id or an inner
// space is also refused. A non-string entry is a shape error.
const std::vector<PutCase> kPutCases = {
    {"EmptyObjectResetsAll", "{}", {}, R"({"default_mode":"auto","default_tier":null,"ranking":[]})"},
    {"OnlyRankingResetsModeAndTier", R"({"ranking":[")" + kRankA + R"("]})", {},
     R"({"default_mode":"auto","default_tier":null,"ranking":[")" + kRankA + R"("]})"},
    {"RankingTrimmedAndRepeated",
     R"({"default_mode":"local","default_tier":"fast","ranking":[" \t)" + kRankA + R"(\n",")" +
         kRankB + R"(",")" + kRankA + R"("],"other":1})",
     {},
     R"({"default_mode":"local","default_tier":"fast","ranking":[")" + kRankA + R"(",")" + kRankB +
         R"(",")" + kRankA + R"("]})"},
    {"ModeCapitalised", R"({"default_mode":"AUTO","ranking":["x"]})",
     {400, "INVALID_FIELD", "default_mode inválido.", "default_mode"}},
    {"ModeWithSpace", R"({"default_mode":" auto"})",
     {400, "INVALID_FIELD", "default_mode inválido.", "default_mode"}},
    {"TierEmpty", R"({"default_tier":"","ranking":["x"]})",
     {400, "INVALID_FIELD", "default_tier inválido.", "default_tier"}},
    {"RankingShortId", R"({"ranking":["mdl_abcdefghijklmnopqrstuvwxy"]})",
     {400, "INVALID_FIELD", "ranking contiene un model_id inválido.", "ranking"}},
    {"RankingProviderId", R"({"ranking":["prov_abcdefghijklmnopqrstuvwxyz"]})",
     {400, "INVALID_FIELD", "ranking contiene un model_id inválido.", "ranking"}},
    {"RankingSpaceInside", R"({"ranking":["mdl_abcdefghijklm nopqrstuvwxyz"]})",
     {400, "INVALID_FIELD", "ranking contiene un model_id inválido.", "ranking"}},
    {"RankingNotText", R"({"ranking":[1]})", kInvalidJson},
};

class PutModelPreferences : public CatalogRouteTest<PutCase> {};

TEST_P(PutModelPreferences, ReplacesTheWholeRow) {
  const PutCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  // A non-default row is stored first, so a reset to defaults can be told apart from keeping the
  // old values.
  const std::string stored_before =
      R"({"default_mode":"cloud","default_tier":"deep","ranking":[")" + kRankB + R"("]})";
  ASSERT_EQ(send(*env_, "PUT", kPreferences, o.admin.token, stored_before).status, 200U);
  const auto res = send(*env_, "PUT", kPreferences, o.admin.token, c.body);
  expect_answer(res, c.expect);
  const auto read = json_of(send(*env_, "GET", kPreferences, o.admin.token)).as_object();
  // A refused PUT must leave the earlier row readable as it was.
  const std::string expected = c.expect.status == 200 ? c.answer : stored_before;
  auto want = boost::json::parse(expected).as_object();
  // Only the members in `want` are compared. The read also carries organization_id and updated_at.
  for (const auto& kv : want) EXPECT_EQ(read.at(kv.key()), kv.value()) << kv.key();
  if (c.expect.status == 200) {
    const auto body = json_of(res).as_object();
    std::vector<std::string> keys;
    for (const auto& kv : body) keys.emplace_back(kv.key());
    // The order of the answer's members is fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{"organization_id", "default_mode", "default_tier",
                                              "ranking", "updated_at"}));
    // The PUT's answer must match the next GET exactly, updated_at included.
    EXPECT_EQ(body, read);
  }
}

INSTANTIATE_TEST_SUITE_P(All, PutModelPreferences, testing::ValuesIn(kPutCases),
                         case_name<PutCase>);

TEST_F(ModelRoutes, PreferencesReadAsDefaultsWithoutStoring) {
  const Orgs o = seed_orgs(env_->backend);
  // The organization has never stored preferences.
  const auto res = send(*env_, "GET", kPreferences, o.admin.token);
  ASSERT_EQ(res.status, 200U);
  EXPECT_EQ(json_of(res),
            boost::json::parse(R"({"organization_id":")" + o.admin.org.str() +
                               R"(","default_mode":"auto","default_tier":null,"ranking":[],)"
                               R"("updated_at":"2033-05-18T03:33:20Z"})"));
  // The GET answered defaults without writing a row: the lookup succeeds and finds nothing.
  auto stored = run_blocking(env_->state->model_preferences->find(o.admin.org));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

// ---- the whole set-up ----

// Provider, credential, priced model, preferences ranking it and an API key, then the key on the
// gateway. Console sessions come from the fixture: the login routes are not part of this router
// yet.
TEST_F(ModelRoutes, AnOperatorSetsUpEverythingAChatCompletionNeeds) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "Local");
  // Adds a credential for the new provider before the model is created.
  const auto cred = send(*env_, "POST", "/v1/admin/credentials", o.admin.token,
                         R"({"provider_id":")" + prov + R"(","label":"main","secret":"sk-1"})");
  ASSERT_EQ(cred.status, 201U) << cred.body;
  const auto model = send(
      *env_, "POST", kModels, o.admin.token,
      R"({"provider_id":")" + prov +
          R"(","external_name":"llama","display_name":"Llama","locality":"local",)"
          R"("pricing":{"input_usd_per_million_tokens":3,"output_usd_per_million_tokens":15}})");
  ASSERT_EQ(model.status, 201U) << model.body;
  const std::string model_id(json_of(model).at("id").as_string());
  // An exact text comparison, unlike the parsed comparisons elsewhere. It fixes the stored spacing
  // and the 3.0/15.0 form of the whole-number prices.
  EXPECT_EQ(stored_model(*env_, o.admin.org, model_id).metadata_json,
            R"({"pricing": {"input_usd_per_million_tokens": 3.0, "output_usd_per_million_tokens": 15.0}})");
  // Ranks the new model first with local mode; the default_tier is left at its default.
  const auto prefs = send(*env_, "PUT", kPreferences, o.admin.token,
                          R"({"default_mode":"local","ranking":[")" + model_id + R"("]})");
  ASSERT_EQ(prefs.status, 200U) << prefs.body;
  EXPECT_EQ(json_of(prefs).at("ranking").as_array()[0].as_string(), model_id);

  // Creates a key scoped to chat:write. Its secret is returned only in this answer and in the
  // rotate answer.
  const auto key = send(*env_, "POST", "/v1/admin/api-keys", o.admin.token,
                        R"({"label":"app","scopes":["chat:write"]})");
  ASSERT_EQ(key.status, 201U) << key.body;
  const std::string id(json_of(key).at("api_key").at("id").as_string());
  const std::string token(json_of(key).at("secret").as_string());
  // Returns only the status. 401 marks a key the gateway refuses, while 422 shows the key got past
  // that check and the body was refused instead.
  const auto gateway = [&](const std::string& t) {
    return send(*env_, "POST", "/v1/images/generations", t, R"({"prompt":"x"})").status;
  };
  EXPECT_EQ(gateway(token), 422U);
  // Rotation invalidates the old secret at once and returns a new one that works.
  const auto rotated = send(*env_, "POST", "/v1/admin/api-keys/" + id + "/rotate", o.admin.token);
  ASSERT_EQ(rotated.status, 200U);
  const std::string new_token(json_of(rotated).at("secret").as_string());
  EXPECT_EQ(gateway(token), 401U);
  EXPECT_EQ(gateway(new_token), 422U);
  // Deleting the key also invalidates the rotated secret.
  ASSERT_EQ(send(*env_, "DELETE", "/v1/admin/api-keys/" + id, o.admin.token).status, 204U);
  EXPECT_EQ(gateway(new_token), 401U);
}

}  // namespace
}  // namespace model_routes_pgtest
}  // namespace kestro::api::catalog_test
