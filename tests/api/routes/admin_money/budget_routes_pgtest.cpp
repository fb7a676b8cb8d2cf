// The budget routes through the whole router over PostgreSQL: create and update with their
// check orders and the sum rule, the list's paging, reading and deletion.

#include <algorithm>
#include <string>
#include <vector>

#include "api/routes/admin_money/money_harness.hpp"

namespace kestro::api::money_test {
namespace budget_routes_pgtest {
namespace {

// The create message carries an example amount that the update message kUpdateLimit lacks, so a
// route answering with the wrong one fails these tests even though both name usd_limit.
const Expect kCreateLimit =
    invalid("usd_limit", "El límite debe ser un monto USD positivo (ej. \"300.00\").");
const Expect kUpdateLimit = invalid("usd_limit", "El límite debe ser un monto USD positivo.");
const Expect kTooLarge = invalid("usd_limit", "El límite no puede superar 99999999.999999 USD.");
const Expect kName = invalid("name", "El nombre debe tener entre 1 y 200 caracteres.");
const Expect kCredits =
    invalid("credits_limit", "El límite de créditos debe ser un número positivo.");
const Expect kCreditsTooLarge =
    invalid("credits_limit", "El límite de créditos no puede superar 9223372036854.775807.");
const Expect kPeriod =
    invalid("period", "Período desconocido. Valores: day, week, month, quarter, year.");
const Expect kEnforcement = invalid(
    "enforcement", "Enforcement desconocido. Valores: block, alert, degrade, track_only.");
const Expect kThresholdsRequired =
    invalid("alert_thresholds", "Se requiere al menos un umbral de alerta (1–100).");
const Expect kThresholdsRange =
    invalid("alert_thresholds", "Los umbrales deben ser enteros entre 1 y 100.");
const Expect kTier = invalid("scope_tier", "Tier desconocido.");
// kOverGlobal is the answer when tier budgets would exceed the active global budget; kOverCap is
// the answer when budgets would exceed the organization's financial cap.
const Expect kOverGlobal =
    invalid("usd_limit", "La suma de presupuestos por tier superaría el presupuesto global.");
const Expect kOverCap =
    invalid("usd_limit", "La suma de presupuestos superaría el cap financiero de la instancia.");
const Expect kBudgetId = invalid("budget_id", "ID de presupuesto inválido.");
const Expect kCursor = invalid("cursor", "Cursor inválido.");

// A create body: the members given replace the defaults; "~" drops a member.
std::string budget_body(std::vector<std::pair<std::string, std::string>> members) {
  // These five members make a valid create body on their own, so each case only states what it
  // breaks; members not listed here are appended after them, in the order given.
  std::vector<std::pair<std::string, std::string>> all = {
      {"name", R"("Equipo")"},   {"usd_limit", R"("100")"},       {"period", R"("month")"},
      {"enforcement", R"("block")"}, {"alert_thresholds", "[50]"},
  };
  for (auto& [k, v] : members) {
    // Looks the key up by the pair's first element, so a given member overrides its default in
    // place and keeps the default's position in the output.
    auto it = std::ranges::find(all, k, &std::pair<std::string, std::string>::first);
    if (it == all.end()) {
      all.emplace_back(k, v);
    } else {
      it->second = v;
    }
  }
  std::string out = "{";
  for (const auto& [k, v] : all) {
    // "~" marks a member to leave out, so {{"alert_thresholds","~"}} yields a body with no
    // alert_thresholds at all, which differs from an explicit null.
    if (v == "~") continue;
    // out starts as "{", one character, so a comma is only written before the second and later
    // members; budget_body({}) gives
    // {"name":"Equipo","usd_limit":"100","period":"month","enforcement":"block","alert_thresholds":[50]}.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

// Concatenates unit n times; repeat("ñ", 200) is 200 characters but 400 UTF-8 bytes, so the name
// tests show the length is counted in characters.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Wraps the budget endpoints with the caller's token so tests can state only the body; created_id
// records a failure but still reads the id when the create is not a 201.
class BudgetRoutes : public MoneyRouteTest {
 protected:
  static TestResponse create(const Seeded& o, std::string body) {
    return call(*env_, "POST", "/v1/admin/budgets", o.token, std::move(body));
  }
  static TestResponse patch(const Seeded& o, const std::string& id, std::string body) {
    return call(*env_, "PATCH", "/v1/admin/budgets/" + id, o.token, std::move(body));
  }
  static std::string created_id(const Seeded& o, std::string body) {
    auto res = create(o, std::move(body));
    EXPECT_EQ(res.status, 201u) << res.body;
    return std::string(json_of(res).at("id").as_string());
  }
  // Counts the rows of one unparameterised list call, which is enough for the few budgets these
  // tests create.
  static std::size_t listed(const Seeded& o) {
    return json_of(get(o, "/v1/admin/budgets")).at("data").as_array().size();
  }
};

// Checks the create response as the stored record: member order, six-decimal amounts, sorted and
// deduplicated thresholds, channels kept as sent, and a scope_tier applied while the api key scope
// is dropped.
TEST_F(BudgetRoutes, CreateAnswersTheStoredBudget) {
  const Seeded o = owner();
  auto res = create(o, budget_body({{"credits_limit", R"("2.5")"},
                                    {"usd_limit", R"("+7.5")"},
                                    {"alert_thresholds", "[100,50,50]"},
                                    {"alert_channels", R"(["slack","email","slack"])"},
                                    {"scope_tier", R"("deep")"},
                                    {"scope_api_key_id", R"("key_abcdefghijklmnopqrstuvwxyz")"},
                                    {"enforcement", R"("track_only")"}}));
  ASSERT_EQ(res.status, 201u) << res.body;
  const auto b = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // The member order is part of the answer, so a reordered serialisation fails here even when
  // every value is right.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "scope_tier", "scope_api_key_id", "scope_user_id",
                      "scope_provider_id", "scope_model_id", "scope_knowledge_space_id",
                      "usd_limit", "credits_limit", "period", "enforcement", "alert_thresholds",
                      "alert_channels", "is_active", "created_by", "updated_by", "created_at",
                      "updated_at"}));
  // "+7.5" is accepted with its sign and written back with six decimals.
  EXPECT_EQ(b.at("usd_limit").as_string(), "7.500000");
  EXPECT_EQ(b.at("credits_limit").as_string(), "2.500000");
  EXPECT_EQ(b.at("scope_tier").as_string(), "deep");
  EXPECT_TRUE(b.at("scope_api_key_id").is_null());  // read, never taken into the scope
  EXPECT_EQ(b.at("enforcement").as_string(), "track_only");
  // [100,50,50] comes back as [50,100]: thresholds are sorted and duplicates removed, unlike
  // alert_channels on the next line, where the repeated "slack" stays.
  EXPECT_EQ(b.at("alert_thresholds"), boost::json::parse("[50,100]"));
  EXPECT_EQ(b.at("alert_channels"), boost::json::parse(R"(["slack","email","slack"])"));
  EXPECT_TRUE(b.at("is_active").as_bool());
  EXPECT_EQ(b.at("created_by").as_string(), o.user.str());
  EXPECT_EQ(b.at("updated_by").as_string(), o.user.str());
  auto read = get(o, "/v1/admin/budgets/" + std::string(b.at("id").as_string()));
  ASSERT_EQ(read.status, 200u) << read.body;
  // The GET of the new id answers exactly the JSON the POST answered, so create returns the stored
  // row, not an echo of the body.
  EXPECT_EQ(json_of(read), json_of(res));
}

// A create body may be a 13-element array read by position: name, usd_limit, credits_limit,
// period, enforcement, alert_thresholds, alert_channels, scope_tier, then five nulls in the scope
// id places.
TEST_F(BudgetRoutes, ArrayBodiesAreReadByPosition) {
  const Seeded o = owner();
  auto res = create(o, R"(["Equipo","+7.5","2.5","week","alert",[100,50],["slack"],"deep",
                           null,null,null,null,null])");
  ASSERT_EQ(res.status, 201u) << res.body;
  const auto b = json_of(res).as_object();
  EXPECT_EQ(b.at("name").as_string(), "Equipo");
  EXPECT_EQ(b.at("usd_limit").as_string(), "7.500000");
  EXPECT_EQ(b.at("credits_limit").as_string(), "2.500000");
  EXPECT_EQ(b.at("period").as_string(), "week");
  EXPECT_EQ(b.at("enforcement").as_string(), "alert");
  EXPECT_EQ(b.at("alert_thresholds"), boost::json::parse("[50,100]"));
  EXPECT_EQ(b.at("alert_channels"), boost::json::parse(R"(["slack"])"));
  EXPECT_EQ(b.at("scope_tier").as_string(), "deep");
  // An element meets the member's checks; a wrong length is a body error.
  expect_answer(
      create(o, R"(["Equipo","0",null,"week","alert",[50],[],null,null,null,null,null,null])"),
      kCreateLimit);
  // Twelve elements instead of thirteen are refused as unreadable JSON, before any member check
  // runs.
  expect_answer(create(o, R"(["Equipo","1",null,"week","alert",[50],[],null,null,null,null,null])"),
                kInvalidJson);

  const std::string id(b.at("id").as_string());
  // An update array has seven positions with is_active last; nulls leave their members unchanged,
  // which is why usd_limit stays 7.500000.
  auto patched = patch(o, id, R"(["Otro",null,null,null,null,null,false])");
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(json_of(patched).at("name").as_string(), "Otro");
  EXPECT_EQ(json_of(patched).at("usd_limit").as_string(), "7.500000");
  EXPECT_FALSE(json_of(patched).at("is_active").as_bool());
  // An empty update array is also the wrong length and is refused as unreadable.
  expect_answer(patch(o, id, "[]"), kInvalidJson);
}

// 200 two-byte characters, the largest usd_limit and the largest credits_limit are each the last
// value accepted; one more unit of each is refused in kCreateRefusals.
TEST_F(BudgetRoutes, ValuesAtTheColumnLimitsAreStored) {
  const Seeded o = owner();
  auto res = create(o, budget_body({{"name", "\"" + repeat("ñ", 200) + "\""},
                                    {"usd_limit", R"("99999999.999999")"},
                                    {"credits_limit", R"("9223372036854.775807")"}}));
  ASSERT_EQ(res.status, 201u) << res.body;
  EXPECT_EQ(json_of(res).at("credits_limit").as_string(), "9223372036854.775807");
  EXPECT_EQ(json_of(res).at("usd_limit").as_string(), "99999999.999999");
}

// name becomes the test name through case_name, and members are given to budget_body, so each case
// only lists what differs from the valid defaults.
struct CreateCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> members;
  Expect expect;
};

// Cases named "XBeforeY" break two members and expect the first one's answer, which pins the check
// order name, usd_limit, credits_limit, period, enforcement, alert_thresholds, scope_tier; values
// whose JSON type or range cannot be read (256, -1, null, a number limit, a missing enforcement)
// get kInvalidJson instead of a member error.
const std::vector<CreateCase> kCreateRefusals = {
    {"EmptyName", {{"name", R"("")"}}, kName},
    {"NameOf201Characters", {{"name", "\"" + repeat("ñ", 201) + "\""}}, kName},
    {"NameBeforeLimit", {{"name", R"("")"}, {"usd_limit", R"("0")"}}, kName},
    {"ZeroLimit", {{"usd_limit", R"("0.00")"}}, kCreateLimit},
    {"LimitZeroAfterSixDecimals", {{"usd_limit", R"("0.0000001")"}}, kCreateLimit},
    {"NegativeLimit", {{"usd_limit", R"("-7")"}}, kCreateLimit},
    {"LetterInTheDecimals", {{"usd_limit", R"("7.5a")"}}, kCreateLimit},
    {"EmptyLimit", {{"usd_limit", R"("")"}}, kCreateLimit},
    {"LimitAboveTheColumn", {{"usd_limit", R"("100000000")"}}, kTooLarge},
    {"LimitBeforeCredits", {{"usd_limit", R"("0")"}, {"credits_limit", R"("0")"}}, kCreateLimit},
    {"ZeroCredits", {{"credits_limit", R"("0")"}}, kCredits},
    {"CreditsAboveTheColumn", {{"credits_limit", R"("9223372036854.775808")"}}, kCreditsTooLarge},
    {"CreditsBeforePeriod", {{"credits_limit", R"("x")"}, {"period", R"("Month")"}}, kCredits},
    {"CapitalisedPeriod", {{"period", R"("Month")"}}, kPeriod},
    {"PeriodBeforeEnforcement", {{"period", R"("")"}, {"enforcement", R"("stop")"}}, kPeriod},
    {"UnknownEnforcement", {{"enforcement", R"("blocked")"}}, kEnforcement},
    {"MissingThresholds", {{"alert_thresholds", "~"}}, kThresholdsRequired},
    {"EmptyThresholds", {{"alert_thresholds", "[]"}}, kThresholdsRequired},
    {"ZeroThreshold", {{"alert_thresholds", "[0]"}}, kThresholdsRange},
    {"Threshold101", {{"alert_thresholds", "[101]"}}, kThresholdsRange},
    {"ThresholdsBeforeTier", {{"alert_thresholds", "[]"}, {"scope_tier", R"("Basic")"}},
     kThresholdsRequired},
    {"CapitalisedTier", {{"scope_tier", R"("Basic")"}}, kTier},
    {"Threshold256", {{"alert_thresholds", "[256]"}}, kInvalidJson},
    {"NegativeThreshold", {{"alert_thresholds", "[-1]"}}, kInvalidJson},
    {"NullThresholds", {{"alert_thresholds", "null"}}, kInvalidJson},
    {"MissingEnforcement", {{"enforcement", "~"}}, kInvalidJson},
    {"LimitAsNumber", {{"usd_limit", "100"}}, kInvalidJson},
    {"ScopeIdOfWrongType", {{"scope_user_id", "7"}}, kInvalidJson},
};

// Each kCreateRefusals entry runs as its own test with a fresh owner.
class BudgetCreateRefusals : public MoneyRouteTableTest<CreateCase> {};

// Beyond the answer, the list must stay empty, so a refused create must not leave a row behind.
TEST_P(BudgetCreateRefusals, AnswerTheFirstFailedCheckAndStoreNothing) {
  const CreateCase& c = GetParam();
  const Seeded o = owner();
  expect_answer(call(*env_, "POST", "/v1/admin/budgets", o.token, budget_body(c.members)),
                c.expect);
  EXPECT_EQ(json_of(get(o, "/v1/admin/budgets")).at("data").as_array().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(All, BudgetCreateRefusals, testing::ValuesIn(kCreateRefusals),
                         case_name<CreateCase>);

// A budget without scope_tier is the global one at 100; the fast and deep tiers take 60 and 30,
// leaving exactly 10 for basic.
TEST_F(BudgetRoutes, TierBudgetsStayWithinTheGlobalBudget) {
  const Seeded o = owner();
  created_id(o, budget_body({{"usd_limit", R"("100")"}}));
  created_id(o, budget_body({{"usd_limit", R"("60")"}, {"scope_tier", R"("fast")"}}));
  created_id(o, budget_body({{"usd_limit", R"("30")"}, {"scope_tier", R"("deep")"}}));
  // 90 + 10.000001 = 100.000001, one micro-dollar over the global 100, and is refused.
  expect_answer(create(o, budget_body({{"usd_limit", R"("10.000001")"},
                                       {"scope_tier", R"("basic")"}})),
                kOverGlobal);
  // Equal to the global limit passes.
  const std::string last =
      created_id(o, budget_body({{"usd_limit", R"("10")"}, {"scope_tier", R"("basic")"}}));
  // Raising a tier budget past the global one is refused on update too, and nothing changes.
  expect_answer(patch(o, last, R"({"usd_limit":"10.5"})"), kOverGlobal);
  // The refused update (90 + 10.5 = 100.5) left the stored limit at 10.
  EXPECT_EQ(json_of(get(o, "/v1/admin/budgets/" + last)).at("usd_limit").as_string(),
            "10.000000");
  // The global budget plus three tier budgets; the refused create added nothing.
  EXPECT_EQ(listed(o), 4u);
}

// The cap of 400 first answers 201 because it is new; deep 300 plus fast 100 reach it exactly, and
// any further micro-dollar is refused.
TEST_F(BudgetRoutes, BudgetsStayWithinTheCap) {
  const Seeded o = owner();
  ASSERT_EQ(call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                 R"({"usd_limit":"400","period":"month","alert_thresholds":[80]})")
                .status,
            201u);
  // Without a global budget the tier budgets may sum to the cap exactly.
  const std::string deep =
      created_id(o, budget_body({{"usd_limit", R"("300")"}, {"scope_tier", R"("deep")"}}));
  // Together with deep this sums to 400, so the next create of 0.000001 is over by one
  // micro-dollar.
  created_id(o, budget_body({{"usd_limit", R"("100")"}, {"scope_tier", R"("fast")"}}));
  expect_answer(create(o, budget_body({{"usd_limit", R"("0.000001")"},
                                       {"scope_tier", R"("basic")"}})),
                kOverCap);
  // A global budget above the cap is refused.
  expect_answer(create(o, budget_body({{"usd_limit", R"("500")"}})), kOverCap);
  // Deactivating one takes it out of the rule, for the change itself and for later ones.
  auto off = patch(o, deep, R"({"is_active":false})");
  // Deactivation is accepted even though the sum is at the cap, and it frees deep's 300 for the
  // basic budget created next (fast 100 + basic 300 = 400).
  ASSERT_EQ(off.status, 200u) << off.body;
  EXPECT_FALSE(json_of(off).at("is_active").as_bool());
  created_id(o, budget_body({{"usd_limit", R"("300")"}, {"scope_tier", R"("basic")"}}));
  // An inactive budget cannot be changed here, not even to reactivate it.
  expect_answer(patch(o, deep, R"({"is_active":true})"), kNotFound);
  // After the cap is lowered, any change is judged against the whole list.
  ASSERT_EQ(call(*env_, "PUT", "/v1/admin/financial-cap", o.token,
                 R"({"usd_limit":"100","period":"month","alert_thresholds":[80]})")
                .status,
            200u);
  // With the cap now 100, fast 100 plus basic 300 is 400, so even an empty patch on any active
  // budget is refused.
  const auto listed_now = json_of(get(o, "/v1/admin/budgets")).at("data").as_array();
  for (const auto& b : listed_now) {
    // Inactive budgets are skipped because a patch to them answers not found, not kOverCap.
    if (!b.at("is_active").as_bool()) continue;
    expect_answer(patch(o, std::string(b.at("id").as_string()), "{}"), kOverCap);
  }
}

// body is sent as written, so cases can control member order and types directly.
struct UpdateCase {
  std::string name;
  std::string body;
  Expect expect;
};

// As with create, the "XBeforeY" cases pin the update check order name, usd_limit, period,
// enforcement, alert_thresholds; [50,0] shows one bad element refuses the whole list.
const std::vector<UpdateCase> kUpdateRefusals = {
    {"EmptyName", R"({"name":""})", kName},
    {"NameBeforeLimit", R"({"usd_limit":"0","name":""})", kName},
    {"NameTooLong", "{\"name\":\"" + repeat("a", 201) + "\"}", kName},
    {"UnreadableLimit", R"({"usd_limit":"abc"})", kUpdateLimit},
    {"ZeroLimit", R"({"usd_limit":"0"})", kUpdateLimit},
    {"LimitAboveTheColumn", R"({"usd_limit":"100000000"})", kTooLarge},
    {"LimitBeforePeriod", R"({"period":"x","usd_limit":"0"})", kUpdateLimit},
    {"UnknownPeriod", R"({"period":"Week"})", kPeriod},
    {"PeriodBeforeEnforcement", R"({"enforcement":"x","period":"x"})", kPeriod},
    {"UnknownEnforcement", R"({"enforcement":"none"})", kEnforcement},
    {"ThresholdOutOfRange", R"({"alert_thresholds":[50,0]})", kThresholdsRange},
    {"ThresholdBeyondAByte", R"({"alert_thresholds":[300]})", kInvalidJson},
    {"ActiveFlagAsText", R"({"is_active":"false"})", kInvalidJson},
};

class BudgetUpdateRefusals : public MoneyRouteTableTest<UpdateCase> {};

// Each case starts from a default budget; comparing the later GET with the create answer shows no
// member changed, updated_by and updated_at included.
TEST_P(BudgetUpdateRefusals, AnswerTheFirstFailedCheckAndChangeNothing) {
  const UpdateCase& c = GetParam();
  const Seeded o = owner();
  auto created = call(*env_, "POST", "/v1/admin/budgets", o.token, budget_body({}));
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id(json_of(created).at("id").as_string());
  expect_answer(call(*env_, "PATCH", "/v1/admin/budgets/" + id, o.token, c.body), c.expect);
  EXPECT_EQ(json_of(get(o, "/v1/admin/budgets/" + id)), json_of(created));
}

INSTANTIATE_TEST_SUITE_P(All, BudgetUpdateRefusals, testing::ValuesIn(kUpdateRefusals),
                         case_name<UpdateCase>);

// other owns a separate organization, while second is an admin in o's organization, so both
// writers and foreign callers are covered.
TEST_F(BudgetRoutes, UpdateChangesOnlyWhatIsGiven) {
  const Seeded o = owner();
  const Seeded other = owner();
  const Seeded second = run_blocking(
      testing_support::seed_member_in(env_->backend, o.org, {.role = domain::Role::Admin}));
  auto created = create(o, budget_body({{"credits_limit", R"("5")"},
                                        {"alert_channels", R"(["email"])"}}));
  ASSERT_EQ(created.status, 201u) << created.body;
  const auto before = json_of(created).as_object();
  const std::string id(before.at("id").as_string());

  // An empty body stores the caller as updated_by and nothing else.
  auto touched = patch(second, id, "{}");
  ASSERT_EQ(touched.status, 200u) << touched.body;
  auto after = json_of(touched).as_object();
  EXPECT_EQ(after.at("updated_by").as_string(), second.user.str());
  for (const char* member : {"name", "usd_limit", "credits_limit", "period", "enforcement",
                             "alert_thresholds", "alert_channels", "is_active", "created_by",
                             "created_at", "scope_tier"}) {
    EXPECT_EQ(after.at(member), before.at(member)) << member;
  }

  // Null counts as absent; scope_tier and credits_limit are ignored; an empty threshold list
  // is stored.
  auto changed = patch(o, id,
                       R"({"usd_limit":null,"name":"Nuevo","alert_thresholds":[],)"
                       R"("scope_tier":"deep","credits_limit":"9","period":"day"})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  after = json_of(changed).as_object();
  EXPECT_EQ(after.at("usd_limit"), before.at("usd_limit"));
  EXPECT_EQ(after.at("name").as_string(), "Nuevo");
  EXPECT_EQ(after.at("alert_thresholds"), boost::json::array());
  EXPECT_TRUE(after.at("scope_tier").is_null());
  EXPECT_EQ(after.at("credits_limit").as_string(), "5.000000");
  EXPECT_EQ(after.at("period").as_string(), "day");

  // Path and body order: a bad body wins over a malformed id.
  expect_answer(patch(o, "bgt_123", "{"), kInvalidJson);
  expect_answer(patch(o, "bgt_123", "{}"), kBudgetId);
  // A well-formed id that matches nothing, and a real id asked for by another organization, both
  // answer not found.
  expect_answer(patch(o, domain::BudgetId::new_id().str(), "{}"), kNotFound);
  expect_answer(patch(other, id, "{}"), kNotFound);
}

// Five budgets, one deactivated and one deleted, leave four; sorting the ids with std::greater
// gives the order the list must return.
TEST_F(BudgetRoutes, ListPagesByDescendingIdUntilAnEmptyPage) {
  const Seeded o = owner();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(created_id(o, budget_body({})));
  // An inactive budget is listed; a deleted one is not.
  ASSERT_EQ(patch(o, ids[1], R"({"is_active":false})").status, 200u);
  ASSERT_EQ(call(*env_, "DELETE", "/v1/admin/budgets/" + ids[2], o.token).status, 204u);
  ids.erase(ids.begin() + 2);
  // The expected order compares id strings from greatest to least.
  std::ranges::sort(ids, std::greater<>());

  std::vector<std::string> seen;
  std::string target = "/v1/admin/budgets?limit=2";
  // At most ten pages guards against a cursor that never ends the walk.
  for (int page = 0; page < 10; ++page) {
    auto res = get(o, target);
    ASSERT_EQ(res.status, 200u) << res.body;
    const auto body = json_of(res).as_object();
    // Only data and next_cursor are present.
    ASSERT_EQ(body.size(), 2u) << res.body;  // data and next_cursor, no has_more
    const auto& data = body.at("data").as_array();
    if (data.empty()) {
      EXPECT_TRUE(body.at("next_cursor").is_null());
      break;
    }
    EXPECT_LE(data.size(), 2u);
    for (const auto& b : data) seen.emplace_back(b.at("id").as_string());
    // The cursor is the last id of every page with rows, the last page's too.
    EXPECT_EQ(body.at("next_cursor"), data.back().at("id"));
    target = "/v1/admin/budgets?limit=2&cursor=" + std::string(body.at("next_cursor").as_string());
  }
  EXPECT_EQ(seen, ids);
  // limit=0 still returns one row, and limit=5000 returns all four, not an error.
  EXPECT_EQ(json_of(get(o, "/v1/admin/budgets?limit=0")).at("data").as_array().size(), 1u);
  EXPECT_EQ(json_of(get(o, "/v1/admin/budgets?limit=5000")).at("data").as_array().size(), 4u);

  // An empty cursor and one that is not a valid id are both refused as kCursor; a negative limit
  // is a 400 too.
  expect_answer(get(o, "/v1/admin/budgets?cursor="), kCursor);
  expect_answer(get(o, "/v1/admin/budgets?cursor=bgt_ABCDEFGHIJKLMNOPQRSTUVWXYZ"), kCursor);
  EXPECT_EQ(get(o, "/v1/admin/budgets?limit=-1").status, 400u);
}

// A budget is neither readable nor deletable from another organization; malformed ids answer
// kBudgetId and unknown well-formed ids answer not found.
TEST_F(BudgetRoutes, ReadAndDeleteStayInTheOrganization) {
  const Seeded o = owner();
  const Seeded other = owner();
  const std::string id = created_id(o, budget_body({}));
  expect_answer(get(other, "/v1/admin/budgets/" + id), kNotFound);
  expect_answer(call(*env_, "DELETE", "/v1/admin/budgets/" + id, other.token), kNotFound);
  expect_answer(get(o, "/v1/admin/budgets/bgt_123"), kBudgetId);
  expect_answer(call(*env_, "DELETE", "/v1/admin/budgets/bgt_123", o.token), kBudgetId);
  expect_answer(call(*env_, "DELETE", "/v1/admin/budgets/" + domain::BudgetId::new_id().str(),
                     o.token),
                kNotFound);

  // A successful delete answers 204 with an empty body.
  auto first = call(*env_, "DELETE", "/v1/admin/budgets/" + id, o.token);
  EXPECT_EQ(first.status, 204u);
  EXPECT_TRUE(first.body.empty());
  // Deleting again succeeds; the deleted budget reads as missing.
  EXPECT_EQ(call(*env_, "DELETE", "/v1/admin/budgets/" + id, o.token).status, 204u);
  expect_answer(get(o, "/v1/admin/budgets/" + id), kNotFound);
}

}  // namespace
}  // namespace budget_routes_pgtest
}  // namespace kestro::api::money_test
