// The provider and credential administration routes through the whole router over PostgreSQL
// and Redis: each route's checks in order, the stored rows, the audit entries, and the sealed
// credential secret that no answer, audit row or log line shows.

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "api/routes/admin_catalog/catalog_harness.hpp"
#include "application/ports/provider_credential_repo.hpp"
#include "application/ports/provider_repo.hpp"
#include "application/ports/secret_provider.hpp"
#include "support/log_capture.hpp"

namespace kestro::api::catalog_test {
namespace provider_credential_routes_pgtest {
namespace {

// Drives the provider and credential admin routes end to end with send(), and checks stored rows
// and audit entries through audit_of, route_records and the repositories. Tables of cases for
// provider create and patch and for credential create and patch each pair a body with the expected
// answer. A refused request must write no audit entry. A patch that changes nothing must answer
// the stored row unchanged and write no audit entry either. Fixed tests cover name uniqueness, 404
// for foreign, malformed and deleted ids, list order and cursor paging, the secret staying out of
// answers, logs and audit values, and routes that keep answering when audit writes fail.
const std::string kProviders = "/v1/admin/providers";
const std::string kCredentials = "/v1/admin/credentials";

// Concatenates n copies of `piece`. With two-byte UTF-8 characters such as "ñ", repeat("ñ", 120)
// is 240 bytes yet passes the 120-character limit, so the limit counts characters, not bytes.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// `extra` goes just before the closing brace, so it must start with a comma.
std::string provider_body(const std::string& name, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","kind":"openai_compatible","base_url":"https://api.example")" +
         extra + "}";
}

// Throws with the answer body on any status but 201, so a failed set-up stops the test.
std::string create_provider(const CatalogEnv& env, const Seeded& who, const std::string& name) {
  const auto res = send(env, "POST", kProviders, who.token, provider_body(name));
  if (res.status != 201) throw std::runtime_error("provider: " + res.body);
  return std::string(json_of(res).at("id").as_string());
}

// ---- POST /v1/admin/providers ----

struct ProviderCase {
  std::string name;
  std::string body;
  // The default Expect holds only 201, so a case giving just a name and a body must be accepted.
  Expect expect{201};
  std::string settings = "{}";  // expected in the answer when created
};

const Expect kEmptyName{400, "INVALID_FIELD", "El valor no puede estar vacío.", "name"};
const Expect kBadScheme{400, "INVALID_FIELD", "base_url debe empezar con http:// o https://.",
                        "base_url"};
const Expect kNotObject{400, "INVALID_FIELD", "El campo `settings` debe ser un objeto JSON.",
                        "settings"};
const std::string kKind = R"("kind":"openai_compatible")";

// The framing takes 8 bytes: 6 before the x's and 2 after. For example, 16384 gives 16376 x's.
// `bytes` must be at least 8.
std::string settings_of_size(std::size_t bytes) {  // compact size of {"k":"x..."}
  return R"({"k":")" + std::string(bytes - 8, 'x') + "\"}";
}

const std::vector<ProviderCase> kProviderCases = {
    {"Minimal", provider_body("Local")},
    {"NameTrimmed", provider_body(" \\t Local  ")},
    {"Name120TwoByteCharacters", provider_body(repeat("ñ", 120))},
    {"Name121Characters", provider_body(repeat("ñ", 121)),
     {400, "INVALID_FIELD", "El valor supera el largo máximo de 120 caracteres.", "name"}},
    {"NameOfSpaces", provider_body("   "), kEmptyName},
    {"NameReportedBeforeKind",
     R"({"name":"","kind":"x","base_url":"ftp://a"})", kEmptyName},
    {"KindCapitalised", R"({"name":"n","kind":"OpenAI_compatible","base_url":"http://a"})",
     {400, "INVALID_FIELD", "Kind inválido. Esperado: openai_compatible.", "kind"}},
    {"KindMissing", R"({"name":"n","base_url":"http://a"})", kInvalidJson},
    {"PlainHttpAlone", R"({"name":"n",)" + kKind + R"(,"base_url":"http://"})"},
    {"SchemeCapitalised", R"({"name":"n",)" + kKind + R"(,"base_url":"HTTPS://a"})", kBadScheme},
    {"FtpScheme", R"({"name":"n",)" + kKind + R"(,"base_url":"ftp://a"})", kBadScheme},
    {"BaseUrl2048", R"({"name":"n",)" + kKind + R"(,"base_url":"https://)" +
                        std::string(2040, 'a') + "\"}"},
    {"BaseUrl2049", R"({"name":"n",)" + kKind + R"(,"base_url":"https://)" +
                        std::string(2041, 'a') + "\"}",
     {400, "INVALID_FIELD", "El valor supera el largo máximo de 2048 caracteres.", "base_url"}},
    {"UserInfoInBaseUrl", R"({"name":"n",)" + kKind + R"(,"base_url":"https://u:p@host/v1"})",
     {400, "INVALID_FIELD", "", "base_url"}},
    {"AtSignInPathIsFine", R"({"name":"n",)" + kKind + R"(,"base_url":"https://host/v1@x"})"},
    {"SettingsArray", provider_body("n", R"(,"settings":[1])"), kNotObject},
    {"SettingsNullIsEmpty", provider_body("n", R"(,"settings":null)")},
    {"SettingsSorted", provider_body("n", R"(,"settings":{ "b" : 1, "a" : {"d":2,"c":3} })"), Expect{201},
     R"({"a":{"c":3,"d":2},"b":1})"},
    {"Settings16384Bytes", provider_body("n", R"(,"settings":)" + settings_of_size(16'384)), Expect{201},
     settings_of_size(16'384)},
    {"Settings16385Bytes", provider_body("n", R"(,"settings":)" + settings_of_size(16'385)),
     {413, "PAYLOAD_TOO_LARGE", "Payload excede el límite permitido."}},
    {"NulInName", provider_body("a\\u0000b"),
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "name"}},
    {"NulInSettings", provider_body("n", R"(,"settings":{"a":"\u0000"})"),
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "settings"}},
};

class CreateProvider : public CatalogRouteTest<ProviderCase> {};

TEST_P(CreateProvider, ChecksInOrderThenStoresAndAudits) {
  const ProviderCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const auto res = send(*env_, "POST", kProviders, o.admin.token, c.body);
  expect_answer(res, c.expect);
  // Read in every case, so a refused request can be shown to have written no audit entry.
  const auto audit = audit_of(env_->backend, o.admin.org, "provider.created");
  if (c.expect.status != 201) {
    EXPECT_TRUE(audit.empty());
    return;
  }
  const auto body = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  // Fixes both the set and the order of the answer's members.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "base_url", "settings", "status",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(body.at("settings"), boost::json::parse(c.settings));
  EXPECT_EQ(body.at("status"), "active");
  const std::string name(body.at("name").as_string());
  // The stored name carries no surrounding whitespace (see NameTrimmed).
  EXPECT_FALSE(name.starts_with(' ') || name.starts_with('\t') || name.ends_with(' '));
  // Exactly one entry, tied to the new provider's id.
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].resource_type, "provider");
  EXPECT_EQ(audit[0].resource_id, body.at("id").as_string());
}

INSTANTIATE_TEST_SUITE_P(All, CreateProvider, testing::ValuesIn(kProviderCases),
                         case_name<ProviderCase>);

class ProviderRoutes : public CatalogRouteTest<int> {};

TEST_F(ProviderRoutes, NamesAreUniqueUpToCaseAmongLiveProviders) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string id = create_provider(*env_, o.admin, "Acme");
  const Expect conflict{409, "RESOURCE_CONFLICT", "Ya existe un provider con ese nombre."};
  // A name differing only in case conflicts within the same organization.
  expect_answer(send(*env_, "POST", kProviders, o.admin.token, provider_body("ACME")), conflict);
  // Another organization may use the name.
  EXPECT_EQ(send(*env_, "POST", kProviders, o.other.token, provider_body("acme")).status, 201U);
  // A rename onto a taken name is refused by the index.
  const std::string second = create_provider(*env_, o.admin, "Second");
  expect_answer(send(*env_, "PATCH", kProviders + "/" + second, o.admin.token,
                     R"({"name":"acme"})"),
                conflict);
  // Renaming a provider to a case variant of its own name is allowed, since the only match is the
  // row itself.
  EXPECT_EQ(send(*env_, "PATCH", kProviders + "/" + id, o.admin.token, R"({"name":"ACME"})").status,
            200U);
  // After deletion the name is free again, so uniqueness covers live providers only.
  ASSERT_EQ(send(*env_, "DELETE", kProviders + "/" + id, o.admin.token).status, 204U);
  EXPECT_EQ(send(*env_, "POST", kProviders, o.admin.token, provider_body("Acme")).status, 201U);
}

struct PatchCase {
  std::string name;
  std::string body;
  Expect expect{200};
  // Whether the patch changes the row and so must write exactly one provider.updated entry.
  bool writes = false;
};

// An empty object, an all-null object and a body with only "kind" all answer 200 and write
// nothing, so kind is not patchable here. Status accepts only "active" and "disabled",
// case-sensitively. The name is reported before base_url and status. A truncated body is a shape
// error.
const std::vector<PatchCase> kProviderPatchCases = {
    {"EmptyObject", "{}"},
    {"OnlyKind", R"({"kind":"other"})"},
    {"AllNull", R"({"name":null,"base_url":null,"settings":null,"status":null})"},
    {"Disable", R"({"status":"disabled"})", {}, true},
    {"ClearSettings", R"({"settings":{}})", {}, true},
    {"StatusCapitalised", R"({"status":"Active"})",
     {400, "INVALID_FIELD", "Status inválido. Esperado: active | disabled.", "status"}},
    {"StatusEnabled", R"({"status":"enabled"})",
     {400, "INVALID_FIELD", "Status inválido. Esperado: active | disabled.", "status"}},
    {"NameReportedFirst", R"({"name":" ","base_url":"x","status":"x"})", kEmptyName},
    {"BadBaseUrl", R"({"base_url":"ftp://x"})", kBadScheme},
    {"BrokenBody", R"({"name":)", kInvalidJson},
};

class UpdateProvider : public CatalogRouteTest<PatchCase> {};

TEST_P(UpdateProvider, EmptyPatchWritesNothing) {
  const PatchCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const std::string id = create_provider(*env_, o.admin, "P");
  // The GET before the patch is what a no-write patch must answer, updated_at included.
  const auto before = json_of(send(*env_, "GET", kProviders + "/" + id, o.admin.token));
  const auto res = send(*env_, "PATCH", kProviders + "/" + id, o.admin.token, c.body);
  expect_answer(res, c.expect);
  const auto audit = audit_of(env_->backend, o.admin.org, "provider.updated");
  EXPECT_EQ(audit.size(), c.writes ? 1U : 0U);
  if (c.expect.status == 200 && !c.writes) {
    // Unlike a model patch, an empty provider patch leaves updated_at where it was.
    EXPECT_EQ(json_of(res), before);
  }
  if (c.writes) {
    ASSERT_EQ(audit.size(), 1U);
    // A writing patch records both the previous and the new value.
    EXPECT_TRUE(audit[0].previous_value && audit[0].new_value);
  }
}

INSTANTIATE_TEST_SUITE_P(All, UpdateProvider, testing::ValuesIn(kProviderPatchCases),
                         case_name<PatchCase>);

TEST_F(ProviderRoutes, ForeignMalformedAndDeletedIdsAnswer404) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string mine = create_provider(*env_, o.admin, "Mine");
  const std::string theirs = create_provider(*env_, o.other, "Theirs");
  // The other organization's provider, a malformed id and an organization id with the wrong prefix
  // all answer 404, whichever method is used.
  for (const std::string& id : {theirs, std::string("prov_x"), o.admin.org.str()}) {
    SCOPED_TRACE(id);
    expect_answer(send(*env_, "GET", kProviders + "/" + id, o.admin.token), kNotFound);
    expect_answer(send(*env_, "PATCH", kProviders + "/" + id, o.admin.token, "{}"), kNotFound);
    expect_answer(send(*env_, "DELETE", kProviders + "/" + id, o.admin.token), kNotFound);
  }
  // A broken body is reported before a malformed id.
  expect_answer(send(*env_, "PATCH", kProviders + "/prov_x", o.admin.token, "{"), kInvalidJson);
  // Deleting twice gives 404 the second time. The list then shows no providers, and only one
  // deleted entry is written.
  ASSERT_EQ(send(*env_, "DELETE", kProviders + "/" + mine, o.admin.token).status, 204U);
  expect_answer(send(*env_, "DELETE", kProviders + "/" + mine, o.admin.token), kNotFound);
  const auto list = json_of(send(*env_, "GET", kProviders, o.admin.token));
  EXPECT_EQ(list, boost::json::parse(R"({"data":[]})"));
  EXPECT_EQ(audit_of(env_->backend, o.admin.org, "provider.deleted").size(), 1U);
}

TEST_F(ProviderRoutes, ListIsNewestFirstAndBoundedByLimit) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string a = create_provider(*env_, o.admin, "A");
  const std::string b = create_provider(*env_, o.admin, "B");
  const auto all = json_of(send(*env_, "GET", kProviders, o.admin.token)).at("data").as_array();
  ASSERT_EQ(all.size(), 2U);
  // The larger id is taken as the newer one, so this relies on ids that sort by creation time.
  EXPECT_EQ(all[0].at("id").as_string(), std::max(a, b));
  // A limit of 0 still returns one item, and an unparseable cursor is not refused on this route.
  const auto one = json_of(send(*env_, "GET", kProviders + "?limit=0&cursor=x", o.admin.token));
  EXPECT_EQ(one.at("data").as_array().size(), 1U);
  // A negative limit fails while the query string is being decoded, answering plain text rather
  // than the JSON error shape.
  const auto bad = send(*env_, "GET", kProviders + "?limit=-1", o.admin.token);
  EXPECT_EQ(bad.status, 400U);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string"));
}

// ---- credentials ----

struct CredentialCase {
  std::string name;
  std::string body;  // "{prov}" stands for a live provider of the caller
  Expect expect{201};
};

// The secret is neither trimmed nor whitespace-checked: a single space is accepted, and only an
// empty secret is refused as blank. The provider_id format is checked before the label and the
// secret. The secret's characters are checked before the provider lookup, which is why
// NulInSecretOfUnknownProvider gives 400, not 404. C0 controls, DEL and C1 controls are refused,
// while space, '~', U+00A0 and U+00FF are accepted. The label limit counts characters (two-byte
// "é").
const std::vector<CredentialCase> kCredentialCases = {
    {"Minimal", R"({"provider_id":"{prov}","label":" key ","secret":"sk-1"})"},
    {"SecretOfOneSpace", R"({"provider_id":"{prov}","label":"k","secret":" "})"},
    {"EmptySecret", R"({"provider_id":"{prov}","label":"k","secret":""})",
     {400, "INVALID_FIELD", "El secret no puede estar vacío.", "secret"}},
    {"ProviderIdWrongPrefix", R"({"provider_id":"cred_abcdefghijklmnopqrstuvwxyz","label":" ","secret":""})",
     {400, "INVALID_FIELD", "provider_id inválido.", "provider_id"}},
    {"ProviderIdShort", R"({"provider_id":"prov_abc","label":"k","secret":"s"})",
     {400, "INVALID_FIELD", "provider_id inválido.", "provider_id"}},
    {"LabelOfSpaces", R"({"provider_id":"{prov}","label":"   ","secret":"s"})",
     {400, "INVALID_FIELD", "El valor no puede estar vacío.", "label"}},
    {"Label121", R"({"provider_id":"{prov}","label":")" + repeat("é", 121) + R"(","secret":"s"})",
     {400, "INVALID_FIELD", "El valor supera el largo máximo de 120 caracteres.", "label"}},
    {"UnknownProvider", R"({"provider_id":"prov_abcdefghijklmnopqrstuvwxyz","label":"k","secret":"s"})",
     kNotFound},
    {"SecretNull", R"({"provider_id":"{prov}","label":"k","secret":null})", kInvalidJson},
    // It could never go into a provider call's header; refused before the provider is looked up.
    {"NulInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk-\u0000x"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"LineFeedInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk-1\n"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"CarriageReturnInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk\r-1"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"TabInSecret", R"({"provider_id":"{prov}","label":"k","secret":"\tsk-1"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"UnitSeparatorInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk\u001f1"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"DeleteInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk-\u007f"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    {"C1ControlInSecret", R"({"provider_id":"{prov}","label":"k","secret":"sk-\u0085"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
    // The characters around the control ranges stay accepted.
    {"SecretOfPrintableEdges", R"({"provider_id":"{prov}","label":"k","secret":" ~\u00a0\u00ff"})"},
    {"NulInSecretOfUnknownProvider",
     R"({"provider_id":"prov_abcdefghijklmnopqrstuvwxyz","label":"k","secret":"\u0000"})",
     {400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "secret"}},
};

class CreateCredential : public CatalogRouteTest<CredentialCase> {};

TEST_P(CreateCredential, ChecksInOrder) {
  const CredentialCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  std::string body = c.body;
  // Replaces only the first marker, which is enough because each body holds at most one.
  if (auto at = body.find("{prov}"); at != std::string::npos) body.replace(at, 6, prov);
  const auto res = send(*env_, "POST", kCredentials, o.admin.token, body);
  expect_answer(res, c.expect);
  const auto audit = audit_of(env_->backend, o.admin.org, "provider_credential.created");
  // Exactly one created entry on success, none on refusal.
  EXPECT_EQ(audit.size(), c.expect.status == 201 ? 1U : 0U);
  if (c.expect.status != 201) return;
  const auto dto = json_of(res).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : dto) keys.emplace_back(kv.key());
  // The answer's members are fixed in set and order, and none of them carries the secret.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider_id", "label", "status",
                                            "last_validated_at", "last_error", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(dto.at("status"), "active");
  // A new credential starts active and has never been validated.
  EXPECT_TRUE(dto.at("last_validated_at").is_null());
}

INSTANTIATE_TEST_SUITE_P(All, CreateCredential, testing::ValuesIn(kCredentialCases),
                         case_name<CredentialCase>);

class CredentialRoutes : public CatalogRouteTest<int> {};

TEST_F(CredentialRoutes, TheSecretIsSealedAndNeverShown) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  // A disabled provider still takes credentials.
  ASSERT_EQ(send(*env_, "PATCH", kProviders + "/" + prov, o.admin.token,
                 R"({"status":"disabled"})").status, 200U);
  const std::string secret = "sk-very-secret-value-4711";
  // Started before the create, so every log event from create to delete is captured.
  testing_support::LogCapture logs;
  const auto res = send(*env_, "POST", kCredentials, o.admin.token,
                        R"({"provider_id":")" + prov + R"(","label":"main","secret":")" + secret +
                            R"("})");
  ASSERT_EQ(res.status, 201U) << res.body;
  const std::string id(json_of(res).at("id").as_string());
  // The secret must appear in none of the answers: create, list, single GET or patch.
  EXPECT_EQ(res.body.find(secret), std::string::npos);
  for (const auto& path : {kCredentials, kCredentials + "/" + id}) {
    EXPECT_EQ(send(*env_, "GET", path, o.admin.token).body.find(secret), std::string::npos);
  }
  const auto patched = send(*env_, "PATCH", kCredentials + "/" + id, o.admin.token,
                            R"({"label":"renamed"})");
  EXPECT_EQ(patched.body.find(secret), std::string::npos);
  ASSERT_EQ(send(*env_, "DELETE", kCredentials + "/" + id, o.admin.token).status, 204U);
  for (const auto& event : logs.events()) {
    EXPECT_EQ(event.message.find(secret), std::string::npos);
    for (const auto& [name, value] : event.fields) {
      EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
  // Covers every audit entry of the organization. A missing previous or new value counts as empty
  // text.
  for (const auto& entry : admin_access_test::route_records(env_->backend, o.admin.org).audit) {
    EXPECT_EQ(entry.previous_value.value_or("").find(secret), std::string::npos);
    EXPECT_EQ(entry.new_value.value_or("").find(secret), std::string::npos);
  }
  const auto created = audit_of(env_->backend, o.admin.org, "provider_credential.created");
  ASSERT_EQ(created.size(), 1U);
  // The created entry records exactly provider_id, label, status and the crypto purpose, with
  // nothing of the secret or its envelope.
  EXPECT_EQ(boost::json::parse(created[0].new_value.value()),
            boost::json::parse(R"({"provider_id":")" + prov +
                               R"(","label":"main","status":"active","crypto_purpose":"byok_credentials"})"));
  // Deleting a credential is audited as a revocation, and afterwards the credential answers 404
  // like an unknown id.
  EXPECT_EQ(audit_of(env_->backend, o.admin.org, "provider_credential.revoked").size(), 1U);
  expect_answer(send(*env_, "DELETE", kCredentials + "/" + id, o.admin.token), kNotFound);
  expect_answer(send(*env_, "GET", kCredentials + "/" + id, o.admin.token), kNotFound);
}

TEST_F(CredentialRoutes, TheStoredEnvelopeOpensToTheSecret) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto res = send(*env_, "POST", kCredentials, o.admin.token,
                        R"({"provider_id":")" + prov + R"(","label":"main","secret":"sk-abc"})");
  ASSERT_EQ(res.status, 201U);
  // The row is read through the repository because no route exposes the sealed envelope.
  auto row = run_blocking(env_->state->provider_credentials->find(
                              o.admin.org, domain::CredentialId::parse(
                                               std::string(json_of(res).at("id").as_string()))
                                               .value()))
                 .value()
                 .value();
  EXPECT_EQ(row.crypto_purpose, "byok_credentials");
  // Opening under the purpose the row records must give back the exact secret that was posted.
  auto opened = env_->state->secret_provider->open(app::SecretPurpose::ByokCredentials,
                                                   row.secret_envelope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "sk-abc");
  // Under no other purpose.
  EXPECT_FALSE(env_->state->secret_provider->open(app::SecretPurpose::WebhookSecrets,
                                                  row.secret_envelope));
}

struct CredentialPatchCase {
  std::string name;
  std::string body;
  Expect expect{200};
  bool writes = false;
  std::string stored_status = "active";  // set before the call
};

// Spaces around a new label are accepted and written. A credential stored as "invalid" can be set
// back to "active". "expired" is refused with its own message, unlike an unknown value such as
// "Active". The label is reported before the status.
const std::vector<CredentialPatchCase> kCredentialPatchCases = {
    {"EmptyObject", "{}"},
    {"BothNull", R"({"label":null,"status":null})"},
    {"Relabel", R"({"label":"  new  "})", {}, true},
    {"Disable", R"({"status":"disabled"})", {}, true},
    {"InvalidToActive", R"({"status":"active"})", {}, true, "invalid"},
    {"StatusCapitalised", R"({"status":"Active"})",
     {400, "INVALID_FIELD", "Status inválido. Esperado: active | disabled.", "status"}},
    {"StatusExpired", R"({"status":"expired"})",
     {400, "INVALID_FIELD", "Sólo se acepta `active` o `disabled` desde la API admin.", "status"}},
    {"LabelReportedBeforeStatus", R"({"label":"","status":"x"})",
     {400, "INVALID_FIELD", "El valor no puede estar vacío.", "label"}},
};

class UpdateCredential : public CatalogRouteTest<CredentialPatchCase> {};

TEST_P(UpdateCredential, ChecksThenWritesAndAudits) {
  const CredentialPatchCase& c = GetParam();
  const Orgs o = seed_orgs(env_->backend);
  const std::string prov = create_provider(*env_, o.admin, "P");
  const auto created = send(*env_, "POST", kCredentials, o.admin.token,
                            R"({"provider_id":")" + prov + R"(","label":"k","secret":"s"})");
  const std::string id(json_of(created).at("id").as_string());
  // Sets the stored status directly in the table, since the admin API cannot set values like
  // "invalid".
  run_blocking(testing_support::execute(
      env_->backend, "UPDATE kestro.provider_credentials SET status = '" + c.stored_status +
                         "' WHERE id = '" + id + "'"));
  // The GET before the patch is what a no-write patch must answer and what a refused patch must
  // leave in place.
  const auto before = json_of(send(*env_, "GET", kCredentials + "/" + id, o.admin.token));
  const auto res = send(*env_, "PATCH", kCredentials + "/" + id, o.admin.token, c.body);
  expect_answer(res, c.expect);
  const auto audit = audit_of(env_->backend, o.admin.org, "provider_credential.updated");
  EXPECT_EQ(audit.size(), c.writes ? 1U : 0U);
  if (c.expect.status == 200 && !c.writes) {
    EXPECT_EQ(json_of(res), before);
  }
  if (c.expect.status != 200) {
    EXPECT_EQ(json_of(send(*env_, "GET", kCredentials + "/" + id, o.admin.token)), before);
  }
}

INSTANTIATE_TEST_SUITE_P(All, UpdateCredential, testing::ValuesIn(kCredentialPatchCases),
                         case_name<CredentialPatchCase>);

TEST_F(CredentialRoutes, StatusRestrictionComesBeforeTheLookup) {
  const Orgs o = seed_orgs(env_->backend);
  // A well-formed id that no row has.
  const std::string missing = domain::CredentialId::new_id().str();
  // A forbidden status is refused even for a credential that does not exist, so the status check
  // runs before the lookup.
  expect_answer(send(*env_, "PATCH", kCredentials + "/" + missing, o.admin.token,
                     R"({"status":"expired"})"),
                {400, "INVALID_FIELD", "Sólo se acepta `active` o `disabled` desde la API admin.",
                 "status"});
  expect_answer(send(*env_, "PATCH", kCredentials + "/" + missing, o.admin.token, "{}"),
                kNotFound);
  // An id with a provider prefix is answered as not found.
  expect_answer(send(*env_, "PATCH", kCredentials + "/prov_x", o.admin.token, "{}"), kNotFound);
}

TEST_F(CredentialRoutes, ListPagesByCursorAndFiltersByProvider) {
  const Orgs o = seed_orgs(env_->backend);
  const std::string p1 = create_provider(*env_, o.admin, "P1");
  const std::string p2 = create_provider(*env_, o.admin, "P2");
  const std::string theirs = create_provider(*env_, o.other, "T");
  const auto add = [&](const std::string& prov) {
    const auto r = send(*env_, "POST", kCredentials, o.admin.token,
                        R"({"provider_id":")" + prov + R"(","label":"k","secret":"s"})");
    return std::string(json_of(r).at("id").as_string());
  };
  // Created oldest first; listed newest first.
  const std::vector<std::string> ids{add(p2), add(p1), add(p1)};

  // An organization with no credentials still gets the paging members.
  const auto empty = json_of(send(*env_, "GET", kCredentials, o.other.token));
  EXPECT_EQ(empty, boost::json::parse(R"({"data":[],"next_cursor":null,"has_more":false})"));
  const auto first = json_of(send(*env_, "GET", kCredentials + "?limit=2", o.admin.token));
  ASSERT_EQ(first.at("data").as_array().size(), 2U);
  EXPECT_EQ(first.at("data").as_array()[0].at("id").as_string(), ids[2]);
  EXPECT_EQ(first.at("data").as_array()[1].at("id").as_string(), ids[1]);
  // next_cursor is the id of the last item returned, and the next page starts after it.
  EXPECT_EQ(first.at("next_cursor").as_string(), ids[1]);
  EXPECT_TRUE(first.at("has_more").as_bool());
  const auto rest =
      json_of(send(*env_, "GET", kCredentials + "?limit=2&cursor=" + ids[1], o.admin.token));
  ASSERT_EQ(rest.at("data").as_array().size(), 1U);
  EXPECT_EQ(rest.at("data").as_array()[0].at("id").as_string(), ids[0]);
  EXPECT_FALSE(rest.at("has_more").as_bool());
  EXPECT_TRUE(rest.at("next_cursor").is_null());
  // A page that exactly fits the limit reports no more items.
  const auto exact = json_of(send(*env_, "GET", kCredentials + "?limit=3", o.admin.token));
  EXPECT_FALSE(exact.at("has_more").as_bool());
  const auto only_p1 = json_of(send(*env_, "GET", kCredentials + "?provider_id=" + p1, o.admin.token));
  EXPECT_EQ(only_p1.at("data").as_array().size(), 2U);

  // Filtering by another organization's provider answers 404.
  expect_answer(send(*env_, "GET", kCredentials + "?provider_id=" + theirs, o.admin.token),
                kNotFound);
  // A provider id is not a valid credential cursor. The cursor is reported before the malformed
  // provider_id.
  expect_answer(send(*env_, "GET", kCredentials + "?cursor=" + p1 + "&provider_id=x", o.admin.token),
                {400, "INVALID_FIELD", "Cursor inválido.", "cursor"});
  expect_answer(send(*env_, "GET", kCredentials + "?provider_id=", o.admin.token),
                {400, "INVALID_FIELD", "provider_id inválido.", "provider_id"});
  // An empty limit fails while the query string is being decoded, answering plain text.
  const auto bad = send(*env_, "GET", kCredentials + "?limit=", o.admin.token);
  EXPECT_EQ(bad.status, 400U);
  EXPECT_TRUE(bad.body.starts_with("Failed to deserialize query string"));
}

TEST(CatalogAuditFailure, AnswersStayTheSame) {
  // An environment whose audit writes fail. Every route below must still answer the status it
  // gives when audit works.
  CatalogEnv env(/*failing_audit=*/true);
  const Orgs o = seed_orgs(env.backend);
  const std::string prov = create_provider(env, o.admin, "P");
  EXPECT_EQ(send(env, "PATCH", kProviders + "/" + prov, o.admin.token, R"({"name":"Q"})").status,
            200U);
  const auto cred = send(env, "POST", kCredentials, o.admin.token,
                         R"({"provider_id":")" + prov + R"(","label":"k","secret":"s"})");
  ASSERT_EQ(cred.status, 201U);
  const std::string id(json_of(cred).at("id").as_string());
  EXPECT_EQ(send(env, "PATCH", kCredentials + "/" + id, o.admin.token, R"({"label":"j"})").status,
            200U);
  EXPECT_EQ(send(env, "DELETE", kCredentials + "/" + id, o.admin.token).status, 204U);
  // The provider is deleted only after its credential.
  EXPECT_EQ(send(env, "DELETE", kProviders + "/" + prov, o.admin.token).status, 204U);
}

}  // namespace
}  // namespace provider_credential_routes_pgtest
}  // namespace kestro::api::catalog_test
