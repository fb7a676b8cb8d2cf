// The API-key administration routes through the whole router over PostgreSQL and Redis: the
// checks of each route in their order, the key material, the audit entries, the store's view of
// the key, and the key layer of /v1 acting on rotation, revocation and status at once.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/routes/admin_catalog/catalog_harness.hpp"
#include "application/ports/api_key_repo.hpp"
#include "application/ports/password_hasher.hpp"

namespace kestro::api::catalog_test {
namespace api_key_routes_pgtest {
namespace {

// Every route under test hangs off this path; the per-key routes append "/" plus the key id, and
// rotation adds "/rotate" after that.
const std::string kKeys = "/v1/admin/api-keys";


// ---- POST /v1/admin/api-keys ----

struct CreateCase {
  std::string name;
  std::string body;
  // Defaults to a 201 answer, so the accepting cases in the table give only a name and a body.
  Expect expect{201};
};

// Shared with the PATCH table, because creation and update refuse a blank label with the same
// answer.
const Expect kEmptyLabel{400, "INVALID_FIELD", "El label no puede estar vacío.", "label"};
// One message covers both rpd_limit and tpm_limit; only the named param tells the two refusals
// apart.
const std::string kUnsupported = "Campo no soportado en Fase 1; usar `rpm_limit`.";
const Expect kBadTier{400, "INVALID_FIELD",
                      "Tier inválido. Esperado: basic | fast | balanced | deep.", "max_tier"};
const Expect kBadNetwork{400, "INVALID_FIELD", "ip_allowlist contiene una red inválida.",
                         "ip_allowlist"};
const Expect kBadRpm{400, "INVALID_FIELD", "rpm_limit debe ser mayor que cero.", "rpm_limit"};

// The order of the checks shows in the cases that send two bad fields. A blank label wins over a
// given environment, a bad tier wins over a bad network, and rpd_limit is named before tpm_limit.
// An empty environment string counts as absent. A tpm_limit of 0 is still refused for being
// present, not for its value. Null limits pass, but null scopes fail as invalid JSON. Mode is
// neither trimmed nor case-folded, so the message echoes " auto" with its space. Tier is trimmed,
// and a blank tier means no tier.
const std::vector<CreateCase> kCreateCases = {
    {"OnlyLabel", R"({"label":"ci"})"},
    {"LabelOfSpaces", R"({"label":"   "})", kEmptyLabel},
    {"LabelOfUnicodeSpaces", R"({"label":"\u3000\t"})", kEmptyLabel},
    {"LabelCheckedBeforeEnvironment", R"({"label":" ","environment":"prod"})", kEmptyLabel},
    {"EnvironmentGiven", R"({"label":"l","environment":"prod"})",
     {400, "INVALID_FIELD", "Campo no soportado en Fase 1; omitilo del request.", "environment"}},
    {"EmptyEnvironmentIgnored", R"({"label":"l","environment":""})"},
    {"RpdLimitGiven", R"({"label":"l","rpd_limit":5,"tpm_limit":5})",
     {400, "INVALID_FIELD", kUnsupported, "rpd_limit"}},
    {"TpmLimitGiven", R"({"label":"l","tpm_limit":0})",
     {400, "INVALID_FIELD", kUnsupported, "tpm_limit"}},
    {"NullLimitsAccepted", R"({"label":"l","rpd_limit":null,"tpm_limit":null})"},
    {"ModeCapitalised", R"({"label":"l","mode":"Cloud"})",
     {400, "INVALID_FIELD", "Mode inválido: Cloud. Esperado: local | cloud | auto.", "mode"}},
    {"ModeWithLeadingSpace", R"({"label":"l","mode":" auto"})",
     {400, "INVALID_FIELD", "Mode inválido:  auto. Esperado: local | cloud | auto.", "mode"}},
    {"TierCapitalised", R"({"label":"l","max_tier":"Fast"})", kBadTier},
    {"BlankTierIsNoTier", R"({"label":"l","max_tier":"  "})"},
    {"NetworkNotAnAddress", R"({"label":"l","ip_allowlist":["10.0.0.0/8","nope"]})",
     kBadNetwork},
    {"NetworkWithHostBits", R"({"label":"l","ip_allowlist":["10.0.0.1/8"]})", kBadNetwork},
    {"NetworkPrefixTooLong", R"({"label":"l","ip_allowlist":["10.0.0.0/33"]})", kBadNetwork},
    {"Ipv6NetworkAndBareAddress", R"({"label":"l","ip_allowlist":["2001:db8::/32","10.1.2.3"]})"},
    {"RpmZero", R"({"label":"l","rpm_limit":0})", kBadRpm},
    {"RpmNegative", R"({"label":"l","rpm_limit":-5})", kBadRpm},
    {"TierErrorBeforeNetworkError", R"({"label":"l","max_tier":"x","ip_allowlist":["x"]})",
     kBadTier},
    {"NulInLabel", R"({"label":"a\u0000b"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "label"}},
    {"NulInScope", R"({"label":"l","scopes":["chat:write\u0000"]})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "scopes"}},
    {"ScopesNull", R"({"label":"l","scopes":null})", kInvalidJson},
    {"ExpiryNotRfc3339", R"({"label":"l","expires_at":"tomorrow"})", kInvalidJson},
    {"RpmBeyond32Bits", R"({"label":"l","rpm_limit":3000000000})", kInvalidJson},
};

// The suite shares one environment. Every test seeds its own organizations, so counts read per
// organization never see keys from other tests.
class CreateApiKey : public CatalogRouteTest<CreateCase> {};

// A refused body must leave the store and the audit log untouched. An accepted one must leave
// exactly one key and one "api_key.created" entry.
TEST_P(CreateApiKey, ChecksInOrderAndStoresNothingOnRefusal) {
  const CreateCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const auto res = send(*env_, "POST", kKeys, o.admin.token, c.body);
  expect_answer(res, c.expect);
  // Reads the organization's keys straight from the store port, not through the routes, so the
  // count does not depend on the list route's own paging.
  auto stored = run_blocking(env_->state->api_keys->list_by_org(o.admin.org, std::nullopt, 10));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), c.expect.status == 201 ? 1U : 0U);
  // Audit entries must match stored keys one for one: none on refusal, one on success.
  EXPECT_EQ(audit_of(env_->backend, o.admin.org, "api_key.created").size(), stored->size());
}

// Test names come from each case's name field, so every name in the table must be unique and a
// valid test identifier.
INSTANTIATE_TEST_SUITE_P(All, CreateApiKey, testing::ValuesIn(kCreateCases),
                         case_name<CreateCase>);

// The int parameter is never read. The class only gives these TEST_F tests the suite-wide
// environment.
class ApiKeyLifecycle : public CatalogRouteTest<int> {};

TEST_F(ApiKeyLifecycle, CreationShowsTheTokenOnceAndKeepsTheExpiryOffset) {
  const Orgs o = seed_orgs(env_->backend);
  // The label has spaces around it and the tier has spaces inside its quotes. The expiry carries a
  // half second and a +02:00 offset, so the answer can show which values are trimmed and which are
  // kept as sent.
  const auto res = send(*env_, "POST", kKeys, o.admin.token,
                        R"({"label":"  ci  ","scopes":["chat:write"],"mode":"cloud",)"
                        R"("ip_allowlist":["10.0.0.0/8"],"max_tier":" fast ","rpm_limit":60,)"
                        R"("expires_at":"2027-03-01T10:00:00.5+02:00"})");
  ASSERT_EQ(res.status, 201U) << res.body;
  const auto body = json_of(res).as_object();
  const auto& key = body.at("api_key").as_object();
  const std::string token(body.at("secret").as_string());
  const std::string prefix(key.at("prefix").as_string());
  // The prefix is "ak_" plus 24 hex digits, 27 characters in all.
  EXPECT_TRUE(std::regex_match(prefix, std::regex("ak_[0-9a-f]{24}")));
  // 92 is the 27-character prefix, one dot, and a 64-hex-digit secret, so substr(0, 28) is the
  // prefix with its dot and substr(28) is the secret alone.
  ASSERT_EQ(token.size(), 92U);
  EXPECT_EQ(token.substr(0, 28), prefix + ".");
  EXPECT_TRUE(std::regex_match(token.substr(28), std::regex("[0-9a-f]{64}")));
  // The label keeps its spaces while the tier is trimmed to "fast", and the creation answer echoes
  // the expiry with its original offset.
  EXPECT_EQ(key.at("label").as_string(), "  ci  ");
  EXPECT_EQ(key.at("max_tier").as_string(), "fast");
  EXPECT_EQ(key.at("expires_at").as_string(), "2027-03-01T10:00:00.5+02:00");
  // A key that has never been used has no last_used_at member at all, not a null one.
  EXPECT_FALSE(key.contains("last_used_at"));

  // Stored: the label as sent, the one mode, a hash of the secret alone; reads show UTC.
  const auto id = domain::ApiKeyId::parse(key.at("id").as_string()).value();
  // find yields a result that may hold no key, hence the two value() calls; either failure would
  // throw and end the test.
  auto stored = run_blocking(env_->state->api_keys->find(o.admin.org, id)).value().value();
  EXPECT_EQ(stored.label, "  ci  ");
  EXPECT_EQ(stored.allowed_modes, (std::vector<domain::RoutingMode>{domain::RoutingMode::Cloud}));
  EXPECT_EQ(stored.owner_user_id, o.admin.user);
  // The stored hash verifies against the 64 hex digits after the dot only. The prefix is not part
  // of the hashed text.
  EXPECT_TRUE(env_->state->auth.api_key_hasher->verify(token.substr(28), stored.secret_hash)
                  .value());
  const auto read = send(*env_, "GET", kKeys + "/" + id.str(), o.admin.token);
  ASSERT_EQ(read.status, 200U);
  // Reads give the same instant in UTC: 10:00:00.5 at +02:00 becomes 08:00:00.5Z, and the fraction
  // survives.
  EXPECT_EQ(json_of(read).at("expires_at").as_string(), "2027-03-01T08:00:00.5Z");
  // The secret appears only in the creation and rotation answers; a plain read never carries it.
  EXPECT_FALSE(json_of(read).as_object().contains("secret"));

  const auto audit = audit_of(env_->backend, o.admin.org, "api_key.created");
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].resource_type, "api_key");
  EXPECT_EQ(audit[0].resource_id, id.str());
  // send sets this x-request-id on every request, and the audit entry must carry it through.
  EXPECT_EQ(audit[0].request_id, "req-admin-access");
  ASSERT_TRUE(audit[0].new_value);
  // The audit keeps the expiry as an array of year, day of year, hour, minute, second, nanosecond
  // and offset parts, so the half second shows as 500000000 and the +02:00 offset as the 2. It
  // names the limit rate_limit_rpm and records no mode.
  EXPECT_EQ(boost::json::parse(*audit[0].new_value),
            boost::json::parse(R"({"expires_at":[2027,60,10,0,0,500000000,2,0,0],)"
                               R"("ip_allowlist":["10.0.0.0/8"],"label":"  ci  ",)"
                               R"("max_tier":"fast","rate_limit_rpm":60,)"
                               R"("scopes":["chat:write"],"status":"active"})"));
  // The audit entry must not contain the secret text anywhere, not just in a secret member.
  EXPECT_EQ(audit[0].new_value->find(token.substr(28)), std::string::npos);
}

TEST_F(ApiKeyLifecycle, WithoutModeTheKeyAllowsAuto) {
  const Orgs o = seed_orgs(env_->backend);
  const auto res = send(*env_, "POST", kKeys, o.admin.token, R"({"label":"x"})");
  ASSERT_EQ(res.status, 201U);
  const auto id = domain::ApiKeyId::parse(json_of(res).at("api_key").at("id").as_string()).value();
  auto stored = run_blocking(env_->state->api_keys->find(o.admin.org, id)).value().value();
  // With no mode in the body, the key stores a single Auto mode.
  EXPECT_EQ(stored.allowed_modes, (std::vector<domain::RoutingMode>{domain::RoutingMode::Auto}));
  const auto second = send(*env_, "POST", kKeys, o.admin.token, R"({"label":"x"})");
  // Two keys with the same label still get different prefixes.
  EXPECT_NE(json_of(second).at("api_key").at("prefix"), json_of(res).at("api_key").at("prefix"));
}

// ---- list, read, revoke, rotate ----

std::string create_key(const CatalogEnv& env, const Seeded& who, std::string body) {
  // Throws rather than asserting so that a failed setup stops the calling test with the server's
  // answer in the message.
  const auto res = send(env, "POST", kKeys, who.token, std::move(body));
  if (res.status != 201) throw std::runtime_error("create failed: " + res.body);
  return std::string(json_of(res).at("api_key").at("id").as_string());
}

TEST_F(ApiKeyLifecycle, ListPagesNewestFirst) {
  const Orgs o = seed_orgs(env_->backend);
  auto empty = send(*env_, "GET", kKeys, o.admin.token);
  ASSERT_EQ(empty.status, 200U);
  // An empty list still answers with every paging member, and next_cursor is an explicit null.
  EXPECT_EQ(json_of(empty), boost::json::parse(R"({"data":[],"next_cursor":null,"has_more":false})"));

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create_key(*env_, o.admin, R"({"label":"k"})"));
  // A key in the other organization must never show up in this organization's pages.
  create_key(*env_, o.other, R"({"label":"elsewhere"})");
  // Sorting the ids in descending order gives the order the list must return. The test takes that
  // order as newest first.
  std::sort(ids.rbegin(), ids.rend());

  auto first = json_of(send(*env_, "GET", kKeys + "?limit=2", o.admin.token)).as_object();
  ASSERT_EQ(first.at("data").as_array().size(), 2U);
  EXPECT_EQ(first.at("data").as_array()[0].at("id").as_string(), ids[0]);
  EXPECT_TRUE(first.at("has_more").as_bool());
  // next_cursor is the id of the last item on the page, ids[1] here.
  EXPECT_EQ(first.at("next_cursor").as_string(), ids[1]);
  // The cursor is exclusive: the page after ids[1] starts at ids[2], the one remaining key.
  auto second = json_of(send(*env_, "GET", kKeys + "?limit=2&cursor=" + ids[1], o.admin.token))
                    .as_object();
  ASSERT_EQ(second.at("data").as_array().size(), 1U);
  EXPECT_EQ(second.at("data").as_array()[0].at("id").as_string(), ids[2]);
  EXPECT_FALSE(second.at("has_more").as_bool());
  EXPECT_TRUE(second.at("next_cursor").is_null());
  // When the limit equals the number of keys, has_more is false; no empty extra page is promised.
  auto exact = json_of(send(*env_, "GET", kKeys + "?limit=3", o.admin.token)).as_object();
  EXPECT_EQ(exact.at("data").as_array().size(), 3U);
  EXPECT_FALSE(exact.at("has_more").as_bool());
  // A limit of 0 is not refused; it yields a single item.
  auto zero = json_of(send(*env_, "GET", kKeys + "?limit=0", o.admin.token)).as_object();
  EXPECT_EQ(zero.at("data").as_array().size(), 1U);

  const Expect bad_cursor{400, "INVALID_FIELD", "Cursor inválido.", "cursor"};
  // A user id is well formed but is the wrong kind of id, so it is refused like the malformed
  // "key_abc".
  expect_answer(send(*env_, "GET", kKeys + "?cursor=" + o.admin.user.str(), o.admin.token),
                bad_cursor);
  expect_answer(send(*env_, "GET", kKeys + "?cursor=key_abc", o.admin.token), bad_cursor);
  // A limit that is not a number fails before the route runs. It gets a plain-text deserialization
  // message instead of the JSON error shape.
  const auto unreadable = send(*env_, "GET", kKeys + "?limit=x", o.admin.token);
  EXPECT_EQ(unreadable.status, 400U);
  EXPECT_TRUE(unreadable.body.starts_with("Failed to deserialize query string"));
}

struct PathCase {
  std::string name;
  std::string method;
  // Appended after the id in the path.
  std::string suffix;  // after the id
};
const std::vector<PathCase> kPathCases = {
    {"Read", "GET", ""}, {"Revoke", "DELETE", ""}, {"Rotate", "POST", "/rotate"},
    {"Update", "PATCH", ""}};

class ApiKeyNotFound : public CatalogRouteTest<PathCase> {};

// A key of another organization, an unknown key id, a malformed id and a user id must all get the
// same 404. An answer therefore reveals nothing about whether a foreign key exists.
TEST_P(ApiKeyNotFound, MalformedMissingAndForeignIdsAnswerAlike) {
  const PathCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const std::string foreign = create_key(*env_, o.other, R"({"label":"theirs"})");
  const std::optional<std::string> body =
      c.method == "PATCH" ? std::optional<std::string>(R"({"label":"x"})") : std::nullopt;
  for (const std::string& id :
       {foreign, domain::ApiKeyId::new_id().str(), std::string("key_short"), o.admin.user.str()}) {
    SCOPED_TRACE(id);
    expect_answer(send(*env_, c.method, kKeys + "/" + id + c.suffix, o.admin.token, body),
                  kNotFound);
  }
  // After revoke, rotate and update were all tried on it, the foreign key must still hold its
  // label and Active status.
  auto theirs = run_blocking(env_->state->api_keys->find(
      o.other.org, domain::ApiKeyId::parse(foreign).value()));
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ((*theirs)->label, "theirs");
  EXPECT_EQ((*theirs)->status, domain::ApiKeyStatus::Active);
}

INSTANTIATE_TEST_SUITE_P(All, ApiKeyNotFound, testing::ValuesIn(kPathCases), case_name<PathCase>);

TEST_F(ApiKeyLifecycle, RevokeTwiceAnswers204Then404) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string id = create_key(*env_, o.admin, R"({"label":"k"})");
  const auto first = send(*env_, "DELETE", kKeys + "/" + id, o.admin.token);
  EXPECT_EQ(first.status, 204U);
  // A 204 answer carries no body.
  EXPECT_TRUE(first.body.empty());
  expect_answer(send(*env_, "DELETE", kKeys + "/" + id, o.admin.token), kNotFound);
  expect_answer(send(*env_, "GET", kKeys + "/" + id, o.admin.token), kNotFound);
  // A revoked key drops out of the list as well as out of reads.
  EXPECT_EQ(json_of(send(*env_, "GET", kKeys, o.admin.token)).at("data").as_array().size(), 0U);
  const auto audit = audit_of(env_->backend, o.admin.org, "api_key.revoked");
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].resource_id, id);
  // A revocation audit entry has no new value.
  EXPECT_FALSE(audit[0].new_value);
}

TEST_F(ApiKeyLifecycle, RotationChangesOnlyTheKeyMaterial) {
  const Orgs o = seed_orgs(env_->backend);
  const auto created = json_of(send(*env_, "POST", kKeys, o.admin.token,
                                    R"({"label":"k","scopes":["chat:write"]})"));
  const std::string id(created.at("api_key").at("id").as_string());
  const auto before = json_of(send(*env_, "GET", kKeys + "/" + id, o.admin.token));
  const auto res = send(*env_, "POST", kKeys + "/" + id + "/rotate", o.admin.token);
  ASSERT_EQ(res.status, 200U) << res.body;
  const auto body = json_of(res);
  const std::string prefix(body.at("api_key").at("prefix").as_string());
  const std::string token(body.at("secret").as_string());
  EXPECT_NE(prefix, created.at("api_key").at("prefix").as_string());
  // The new token still begins with the new prefix and a dot.
  EXPECT_EQ(token.substr(0, prefix.size() + 1), prefix + ".");
  // Everything but the prefix is as stored before.
  auto after = body.at("api_key").as_object();
  // Copying the old prefix into the rotated key makes the comparison cover every other member, so
  // any other change fails the test.
  after["prefix"] = before.at("prefix");
  EXPECT_EQ(boost::json::value(after), before);

  const auto audit = audit_of(env_->backend, o.admin.org, "api_key.rotated");
  ASSERT_EQ(audit.size(), 1U);
  ASSERT_TRUE(audit[0].new_value);
  // The fixture's clock reads 2033-05-18T03:33:20Z.
  EXPECT_EQ(boost::json::parse(*audit[0].new_value),
            boost::json::parse(R"({"prefix":")" + prefix +
                               R"(","rotated_at":[2033,138,3,33,20,0,0,0,0]})"));
}

// ---- PATCH /v1/admin/api-keys/{id} ----

struct UpdateCase {
  std::string name;
  std::string body;
  Expect expect{200};
  // Split at the first '=': the text before it names a member of the answer and the text after it
  // is that member's expected JSON.
  std::string check{};  // member of the answer to compare, as "name=json"
};

// The refusal names "body" because no single field is at fault.
const Expect kEmptyPatch{400, "INVALID_FIELD",
                         "El patch no contiene cambios. Enviá al menos un campo.", "body"};
const std::string kUnsupportedUpdate = "Campo no soportado en Fase 1.";

// Nulls, like missing fields, count as no change, and so does a blank tier after trimming, so such
// bodies get the empty-patch refusal. Status takes only active or disabled, compared without case
// folding, so revocation stays with DELETE. The label keeps its spaces, the tier is trimmed, and
// an empty scopes array clears the scopes.
const std::vector<UpdateCase> kUpdateCases = {
    {"Label", R"({"label":" renamed "})", {}, R"(label=" renamed ")"},
    {"EmptyScopesClear", R"({"scopes":[]})", {}, "scopes=[]"},
    {"TierTrimmed", R"({"max_tier":" deep "})", {}, R"(max_tier="deep")"},
    {"Disable", R"({"status":"disabled"})", {}, R"(status="disabled")"},
    {"Rpm", R"({"rpm_limit":30})", {}, "rpm_limit=30"},
    {"Networks", R"({"ip_allowlist":["192.168.0.0/16"]})", {}, R"(ip_allowlist=["192.168.0.0/16"])"},
    {"EmptyBody", "{}", kEmptyPatch},
    {"NullsOnly", R"({"label":null,"scopes":null})", kEmptyPatch},
    {"BlankTierOnly", R"({"max_tier":"   "})", kEmptyPatch},
    {"RpdLimit", R"({"rpd_limit":1,"tpm_limit":1})",
     {400, "INVALID_FIELD", kUnsupportedUpdate, "rpd_limit"}},
    {"TpmLimit", R"({"tpm_limit":1})", {400, "INVALID_FIELD", kUnsupportedUpdate, "tpm_limit"}},
    {"StatusRevoked", R"({"status":"revoked"})",
     {400, "INVALID_FIELD", "Status inválido: revoked. Esperado: active | disabled.", "status"}},
    {"StatusCapitalised", R"({"status":"Active"})",
     {400, "INVALID_FIELD", "Status inválido: Active. Esperado: active | disabled.", "status"}},
    {"TierCapitalised", R"({"max_tier":"Deep"})", kBadTier},
    {"BlankLabel", R"({"label":"  "})", kEmptyLabel},
    {"BadNetwork", R"({"ip_allowlist":["::1/129"]})", kBadNetwork},
    {"RpmZero", R"({"rpm_limit":0})", kBadRpm},
    {"NotJson", R"({"label":)", kInvalidJson},
};

class UpdateApiKey : public CatalogRouteTest<UpdateCase> {};

TEST_P(UpdateApiKey, ValidatesThenStoresAndAudits) {
  const UpdateCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  // Every case starts from the same key, label "k" with one scope, so the audit's previous label
  // is known.
  const std::string id = create_key(*env_, o.admin, R"({"label":"k","scopes":["chat:write"]})");
  const auto res = send(*env_, "PATCH", kKeys + "/" + id, o.admin.token, c.body);
  expect_answer(res, c.expect);
  const auto audit = audit_of(env_->backend, o.admin.org, "api_key.updated");
  // A refused patch must write no "api_key.updated" entry.
  if (c.expect.status != 200) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  const auto body = json_of(res).as_object();
  const auto eq = c.check.find('=');
  EXPECT_EQ(body.at(c.check.substr(0, eq)), boost::json::parse(c.check.substr(eq + 1)));
  // A read straight after the patch must show exactly what the PATCH answer showed.
  EXPECT_EQ(json_of(send(*env_, "GET", kKeys + "/" + id, o.admin.token)), json_of(res));
  ASSERT_EQ(audit.size(), 1U);
  // previous_value holds the key before the patch, and new_value holds it after.
  const auto before = boost::json::parse(audit[0].previous_value.value());
  const auto after = boost::json::parse(audit[0].new_value.value());
  EXPECT_EQ(before.at("label"), "k");
  EXPECT_EQ(after.at("status"), body.at("status"));
  // The answer omits expires_at when none was set but always carries rpm_limit.
  EXPECT_FALSE(body.contains("expires_at"));
  EXPECT_TRUE(body.contains("rpm_limit"));
}

INSTANTIATE_TEST_SUITE_P(All, UpdateApiKey, testing::ValuesIn(kUpdateCases),
                         case_name<UpdateCase>);

// ---- the key layer sees every change on the very next request ----

unsigned gateway_status(const CatalogEnv& env, const std::string& token) {
  // Sends a minimal body to a /v1 route. The test reads 422 as the key being let through and 401
  // as the key layer refusing it.
  return send(env, "POST", "/v1/images/generations", token, R"({"prompt":"x"})").status;
}

TEST_F(ApiKeyLifecycle, RotationRevocationAndStatusActOnTheNextRequest) {
  const Orgs o = seed_orgs(env_->backend);
  const auto created = json_of(
      send(*env_, "POST", kKeys, o.admin.token, R"({"label":"app","scopes":["chat:write"]})"));
  const std::string id(created.at("api_key").at("id").as_string());
  const std::string old_token(created.at("secret").as_string());
  // Twice, so the second request is served from the verified-key memo.
  ASSERT_EQ(gateway_status(*env_, old_token), 422U);
  ASSERT_EQ(gateway_status(*env_, old_token), 422U);

  const auto rotated = json_of(send(*env_, "POST", kKeys + "/" + id + "/rotate", o.admin.token));
  const std::string new_token(rotated.at("secret").as_string());
  // Right after rotation the old token is refused and the new one accepted.
  EXPECT_EQ(gateway_status(*env_, old_token), 401U);
  EXPECT_EQ(gateway_status(*env_, new_token), 422U);

  ASSERT_EQ(send(*env_, "PATCH", kKeys + "/" + id, o.admin.token, R"({"status":"disabled"})")
                .status,
            200U);
  // A disabled key is refused, and setting it active again restores access on the very next
  // request.
  EXPECT_EQ(gateway_status(*env_, new_token), 401U);
  ASSERT_EQ(send(*env_, "PATCH", kKeys + "/" + id, o.admin.token, R"({"status":"active"})")
                .status,
            200U);
  EXPECT_EQ(gateway_status(*env_, new_token), 422U);

  ASSERT_EQ(send(*env_, "DELETE", kKeys + "/" + id, o.admin.token).status, 204U);
  // Revocation refuses the token on the very next request.
  EXPECT_EQ(gateway_status(*env_, new_token), 401U);
}

// ---- a failing audit port changes no answer ----

TEST(ApiKeyAuditFailure, AnswersStayTheSame) {
  // Builds a separate environment whose audit sink fails every call, so the suite's shared
  // environment is not affected.
  CatalogEnv env(/*failing_audit=*/true);
  const Orgs o = seed_orgs(env.backend);
  const std::string id = create_key(env, o.admin, R"({"label":"k"})");
  // The update, rotation and revocation must each answer as they do when the audit log works.
  EXPECT_EQ(send(env, "PATCH", kKeys + "/" + id, o.admin.token, R"({"label":"j"})").status, 200U);
  EXPECT_EQ(send(env, "POST", kKeys + "/" + id + "/rotate", o.admin.token).status, 200U);
  EXPECT_EQ(send(env, "DELETE", kKeys + "/" + id, o.admin.token).status, 204U);
}

}  // namespace
}  // namespace api_key_routes_pgtest
}  // namespace kestro::api::catalog_test
