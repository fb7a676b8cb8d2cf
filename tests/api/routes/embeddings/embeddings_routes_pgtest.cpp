// POST /v1/embeddings through a real socket, over the PostgreSQL and Redis of scripts/test and a
// mock provider on loopback: the answer, every refusal with its exact body, the choice of model,
// provider and credential, secrets that do not open, store outages and provider failures.

#include "api/routes/embeddings/embeddings_routes.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "infra/secrets/aes_gcm.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "support/embeddings_env.hpp"
#include "support/log_capture.hpp"

namespace kestro::api {
namespace embeddings_routes_pgtest {
namespace {

using domain::CredentialStatus;
using domain::ModelLocality;
using domain::ModelStatus;
using domain::ModelTier;
using domain::ProviderStatus;
using domain::RoutingMode;
using testing_support::EmbeddingsEnv;
using testing_support::EmbeddingsEnvOptions;
using testing_support::KeyOptions;
using testing_support::MockAnswer;
using testing_support::ModelOptions;
using testing_support::SeededOrg;
using testing_support::SeededProvider;

// Sent as the x-request-id header by rid() and written into every expected error body by
// error_body, so a refusal only matches when the gateway echoes this exact value.
constexpr std::string_view kRequestId = "embeddings-test-request";
// Plaintext of the credential that seed_tenant stores; the first test looks for it as a Bearer
// token in the raw request the mock receives.
constexpr std::string_view kProviderKey = "sk-org-provider-key-0001";
// The answer of the mock provider to one input.
constexpr std::string_view kOneVector =
    R"({"object":"embedding","index":0,"embedding":[0.5,-0.25,0,1]})";

// Builds an error body byte for byte in the member order type, code, message, optional param,
// request_id, because the tests compare whole bodies. Nothing is escaped, so arguments must hold
// no quote or backslash. Example: error_body("a", "B", "m", "input") gives
// {"error":{"type":"a","code":"B","message":"m","param":"input","request_id":"embeddings-test-request"}}.
std::string error_body(std::string_view type, std::string_view code, std::string_view message,
                       std::optional<std::string_view> param = std::nullopt) {
  std::string out = R"({"error":{"type":")" + std::string(type) + R"(","code":")" +
                    std::string(code) + R"(","message":")" + std::string(message) + '"';
  if (param) out += R"(,"param":")" + std::string(*param) + '"';
  return out + R"(,"request_id":")" + std::string(kRequestId) + R"("}})";
}

// The model member is always "mock-embedding", the name the mock reports, not the requested model.
// An empty usage leaves the usage member out entirely, which is what the Absent usage case
// expects.
std::string success_body(std::string_view data, std::string_view provider,
                         std::string_view usage) {
  std::string out = R"({"object":"list","data":[)" + std::string(data) +
                    R"(],"model":"mock-embedding","provider":")" + std::string(provider) + '"';
  if (!usage.empty()) out += R"(,"usage":)" + std::string(usage);
  return out + "}";
}

// The usage the mock's default answer yields for these tests; estimated is false because the
// numbers come from the provider.
constexpr std::string_view kFullUsage = R"({"input_tokens":3,"total_tokens":3,"estimated":false})";

// An organization with one active cloud model "embed-small" of tier balanced, reachable through
// an active provider at the mock with one active credential.
struct Tenant {
  // Each Tenant gets an organization of its own, so rows_of and the catalog are not shared with
  // other tests on the same database.
  SeededOrg org;
  SeededProvider provider;
  // API key token sent as the bearer credential by env.post.
  std::string token;
};

// Seeds in dependency order: the credential and the model need the provider id, and the key comes
// last. A default KeyOptions yields a key the success paths accept.
Tenant seed_tenant(EmbeddingsEnv& env, KeyOptions key = {}) {
  SeededOrg org = env.seed_org();
  SeededProvider provider = env.add_provider(org, env.mock().base_url());
  env.add_credential(org, provider.id, kProviderKey);
  env.add_model(org, provider.id, ModelOptions{.external_name = "embed-small"});
  std::string token = env.seed_key(org, std::move(key));
  return Tenant{std::move(org), std::move(provider), std::move(token)};
}

// A fresh std::string each call, since request builders take owned strings.
std::string rid() { return std::string(kRequestId); }

// A string and a one-element list must produce identical bodies. Each post reaches the mock once,
// so exactly two requests are recorded. rows_of of 0 shows a successful call writes nothing for
// the organization.
TEST(EmbeddingsRoute, BothInputFormsGiveTheSameAnswerAndNothingIsStored) {
  EmbeddingsEnv env;
  const Tenant t = seed_tenant(env);
  const auto as_text = env.post(t.token, R"({"input":"hello"})", rid());
  const auto as_list = env.post(t.token, R"({"input":["hello"]})", rid());
  EXPECT_EQ(as_text.status, 200u) << as_text.body;
  EXPECT_EQ(as_text.header("content-type"), "application/json");
  EXPECT_EQ(as_text.body, success_body(kOneVector, t.provider.name, kFullUsage));
  EXPECT_EQ(as_list.status, 200u);
  EXPECT_EQ(as_list.body, as_text.body);

  // Every request the mock has recorded in this environment, in arrival order.
  const auto requests = env.mock().requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.target.ends_with("/embeddings")) << r.target;
    EXPECT_NE(r.body.find(R"("model":"embed-small")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"(["hello"])"), std::string::npos) << r.body;
    // Checked on raw rather than body because the credential travels in the Authorization header.
    EXPECT_NE(r.raw.find("Bearer " + std::string(kProviderKey)), std::string::npos);
  }
  EXPECT_EQ(env.rows_of(t.org), 0);
}

// An explicit cloud mode and a null model are both accepted, and texts reach the provider
// untrimmed: " a " keeps its spaces.
TEST(EmbeddingsRoute, SeveralTextsComeBackInInputOrderWithUntrimmedTexts) {
  EmbeddingsEnv env;
  const Tenant t = seed_tenant(env);
  const auto r = env.post(t.token, R"({"input":[" a ","b","c"],"mode":"cloud","model":null})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // The vector for index 2 differs from kOneVector only in its third value, so this match proves
  // the third input came back in third place.
  EXPECT_NE(r.body.find(R"({"object":"embedding","index":2,"embedding":[0.5,-0.25,2,1]})"),
            std::string::npos)
      << r.body;
  const auto requests = env.mock().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"([" a ","b","c"])"), std::string::npos) << requests[0].body;
}

// --- Refusals ----------------------------------------------------------------------------
// Run against a gateway whose catalog store is unreachable: every refusal but the last must
// come before any catalog read, or it would turn into the 503 of a store outage.

struct RefusalCase {
  // Also used as the test name, so it must be letters, digits or underscores only.
  std::string name;
  // Options for the key seeded per case; scopes and allowed_modes drive the authorization and mode
  // refusals.
  KeyOptions key;
  std::string body;
  // Expected HTTP status of the refusal.
  unsigned status;
  // Whole expected body, compared exactly.
  std::string expected;
  // Sent as the content-type header; only NotJsonContentType changes it.
  std::string content_type = "application/json";
  // When set, the body is one text input of this many bytes, built by the case itself: a table
  // value is copied at every start of the test program.
  std::size_t input_bytes = 0;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Shared bodies: several cases expect the same code and message, differing only in what triggered
// them.
const std::string kInvalidJson =
    error_body("validation_error", "INVALID_JSON", "Body JSON inválido o no coincide con el esquema.");
const std::string kModeUnavailable =
    error_body("routing_error", "MODE_UNAVAILABLE", "La API key no permite el modo solicitado.");
const std::string kInputEmpty = error_body("validation_error", "INVALID_FIELD",
                                           "Input debe contener al menos un texto.", "input");
const std::string kInputBlank = error_body("validation_error", "INVALID_FIELD",
                                           "Input no puede contener textos vacíos.", "input");

// Cases run in order on one shared environment, and each seeds its own organization. An omitted or
// null mode counts as auto, so a key without auto in allowed_modes is refused. Parse failures,
// such as unknown members, duplicate members, trailing text or non-string inputs, all map to
// INVALID_JSON, while empty or blank texts give INVALID_FIELD with param "input". BodyOverTheLimit
// sends 12 bytes of wrapper around input_bytes characters of 'a'.
const std::vector<RefusalCase> kRefusals = {
    {"ScopeMissing", {.scopes = {"chat:write"}}, R"({"input":"hi"})", 403,
     error_body("authorization_error", "SCOPE_DENIED",
                "Permisos insuficientes para esta operación.")},
    {"LocalModeForCloudOnlyKey", {.allowed_modes = {RoutingMode::Cloud}},
     R"({"input":"hi","mode":"local"})", 422, kModeUnavailable},
    {"NoModeForKeyWithoutAuto", {.allowed_modes = {RoutingMode::Cloud, RoutingMode::Local}},
     R"({"input":"hi"})", 422, kModeUnavailable},
    {"NullModeMeansAuto", {.allowed_modes = {RoutingMode::Cloud}}, R"({"input":"hi","mode":null})",
     422, kModeUnavailable},
    {"EmptyList", {}, R"({"input":[]})", 400, kInputEmpty},
    {"BlankText", {}, R"({"input":"   "})", 400, kInputBlank},
    {"OneEmptyTextInList", {}, R"({"input":["hello",""]})", 400, kInputBlank},
    {"UnicodeBlankText", {}, "{\"input\":[\"\xC2\xA0\xE3\x80\x80\"]}", 400, kInputBlank},
    {"InputNumber", {}, R"({"input":42})", 400, kInvalidJson},
    {"NumberInList", {}, R"({"input":["a",1]})", 400, kInvalidJson},
    {"InputMissing", {}, R"({"model":"embed-small"})", 400, kInvalidJson},
    {"InputNull", {}, R"({"input":null})", 400, kInvalidJson},
    {"UserMember", {}, R"({"input":"hi","user":"u-1"})", 400, kInvalidJson},
    {"DimensionsMember", {}, R"({"input":"hi","dimensions":256})", 400, kInvalidJson},
    {"EncodingFormatMember", {}, R"({"input":"hi","encoding_format":"float"})", 400, kInvalidJson},
    {"UnknownMode", {}, R"({"input":"hi","mode":"hybrid"})", 400, kInvalidJson},
    {"DuplicateMember", {}, R"({"input":"a","input":"b"})", 400, kInvalidJson},
    {"TrailingText", {}, R"({"input":"hi"} x)", 400, kInvalidJson},
    // A body that cannot be read is refused before the scope is looked at.
    {"UnreadableBodyWithoutScope", {.scopes = {}}, R"({"input":42})", 400, kInvalidJson},
    {"NotJsonContentType", {}, R"({"input":"hi"})", 400,
     error_body("validation_error", "INVALID_JSON", "Content-Type debe ser application/json."),
     "text/plain"},
    {"BodyOverTheLimit", {}, "", 413,
     error_body("validation_error", "PAYLOAD_TOO_LARGE", "Payload excede el límite permitido."),
     "application/json", 2'097'152},
    // Past every check: the first catalog read fails.
    {"StoreOutage", {}, R"({"input":"hi"})", 503,
     error_body("service_unavailable_error", "SERVICE_UNAVAILABLE",
                "Servicio temporalmente no disponible.")},
};

// One environment serves all refusal cases, started once for the suite and torn down after the
// last case.
class EmbeddingsRefusal : public testing::TestWithParam<RefusalCase> {
 protected:
  static void SetUpTestSuite() {
    // The catalog URL cannot be reached, and the short acquire timeout keeps the StoreOutage case
    // from waiting long. Any check that reads the catalog answers 503 here.
    env_ = new EmbeddingsEnv(
        EmbeddingsEnvOptions{.catalog_database_url = "postgresql://kestro@127.0.0.1:1/unreachable",
                             .catalog_acquire_timeout = std::chrono::milliseconds(300)});
  }
  static void TearDownTestSuite() {
    // Deleting the environment stops the gateway and the mock; the pointer is nulled so a later
    // suite cannot reuse a dangling one.
    delete env_;
    env_ = nullptr;
  }
  static EmbeddingsEnv* env_;
};
// Static storage for the suite-wide environment; stays null outside the suite.
EmbeddingsEnv* EmbeddingsRefusal::env_ = nullptr;

// Sends the request by hand instead of through env.post so the content type and a large generated
// body can be set per case.
TEST_P(EmbeddingsRefusal, AnswersWithItsExactBody) {
  const RefusalCase& c = GetParam();
  EmbeddingsEnv& env = *env_;
  const SeededOrg org = env.seed_org();
  const std::string token = env.seed_key(org, c.key);
  // Started before the request so every event the request logs is captured.
  testing_support::LogCapture logs;
  testing_support::TestRequest req{"POST", "/v1/embeddings",
                                   {{"authorization", "Bearer " + token},
                                    {"content-type", c.content_type},
                                    {"x-request-id", rid()}},
                                   c.input_bytes == 0
                                       ? c.body
                                       : R"({"input":")" + std::string(c.input_bytes, 'a') + R"("})"};
  // Opens a plain HTTP/1 connection to the gateway's port and sends the one request.
  const auto r = testing_support::connect_client(testing_support::Protocol::Http1, env.port())
                     ->send(req);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.expected);
  // The request id is echoed as a header on refusals too, not only inside the body.
  EXPECT_EQ(r.header("x-request-id"), rid());

  const auto events = logs.events();
  // Matches the persistence-failure event of provider selection, with a non-empty reason field.
  const bool persistence_logged = std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.level == "ERROR" && e.target == "embeddings.provider_selection" &&
           e.message == "fallo de persistencia al seleccionar provider de embeddings" &&
           !e.fields.at("reason").empty();
  });
  // Only the store outage may log this event. Any earlier refusal that logged it would have
  // reached the catalog.
  EXPECT_EQ(persistence_logged, c.name == "StoreOutage");
  // Only a scope refusal leaves a record: one security event and one audit entry.
  EXPECT_EQ(env.rows_of(org), c.name == "ScopeMissing" ? 2 : 0);
  if (c.name == "ScopeMissing") {
    EXPECT_EQ(env.security_events_of(org),
              std::vector<std::string>{"api_key.auth_denied scope_denied /v1/embeddings"});
  }
  // No refusal may call the provider. The mock is shared, so this also checks that no earlier case
  // called it.
  EXPECT_TRUE(env.mock().requests().empty());
}

// Names each instance after its case, which is why names must be valid test identifiers.
INSTANTIATE_TEST_SUITE_P(All, EmbeddingsRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return info.param.name; });


// --- Selection ---------------------------------------------------------------------------

struct ProvSpec {
  // Status given to the seeded provider row.
  ProviderStatus status = ProviderStatus::Active;
  // One credential is seeded per entry, with this status. An empty list seeds a provider without
  // any credential.
  std::vector<CredentialStatus> credentials{CredentialStatus::Active};
};
struct ModelSpec {
  std::string name;
  // Index into SelectionCase::providers. The test reads it with at(), so a bad index throws
  // instead of reading past the end.
  std::size_t provider = 0;
  ModelTier tier = ModelTier::Balanced;
  ModelLocality locality = ModelLocality::Cloud;
  // Compared as exact strings: "Embeddings" and "embedding" do not qualify, as
  // CapabilityMatchesExactly shows.
  std::vector<std::string> capabilities{"embeddings"};
  ModelStatus status = ModelStatus::Active;
};
struct SelectionCase {
  std::string name;
  std::vector<ProvSpec> providers;
  std::vector<ModelSpec> models;
  std::string body;
  // When chosen is set, the test expects 200, this model's name in the provider request, and its
  // provider's name in the answer.
  std::optional<std::size_t> chosen;  // index into models; nullopt: no route
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

// An active provider with one active credential.
const ProvSpec kActive{};
// The same name on two providers: a local deep model on provider 0 and a cloud basic model on
// provider 1. The mode alone decides which one serves.
const std::vector<ModelSpec> kLocalDeepCloudBasic = {
    {"emb", 0, ModelTier::Deep, ModelLocality::Local},
    {"emb", 1, ModelTier::Basic, ModelLocality::Cloud}};

// Rules shown by the table. Without a name, or with a blank name, the balanced tier is chosen:
// fast, deep, bal picks index 2. A named model is trimmed and may be of any tier. Auto prefers a
// local model even over another tier. For the same name on two cloud providers, fast wins over
// deep. Disabled providers, providers without an active credential, and inactive or deprecated
// models never serve.
const std::vector<SelectionCase> kSelections = {
    {"CapabilityMatchesExactly",
     {kActive},
     {{"e1", 0, ModelTier::Balanced, ModelLocality::Cloud, {"Embeddings"}},
      {"e2", 0, ModelTier::Balanced, ModelLocality::Cloud, {"embedding"}},
      {"e3", 0, ModelTier::Balanced, ModelLocality::Cloud, {"chat", "embeddings"}}},
     R"({"input":"x"})",
     2},
    {"NamedModelWithoutCapability",
     {kActive},
     {{"chatty", 0, ModelTier::Balanced, ModelLocality::Cloud, {"chat"}}},
     R"({"input":"x","model":"chatty"})",
     std::nullopt},
    {"TierBalancedWithoutModelName",
     {kActive},
     {{"fast", 0, ModelTier::Fast}, {"deep", 0, ModelTier::Deep}, {"bal", 0}},
     R"({"input":"x"})",
     2},
    {"NoBalancedModelWithoutName",
     {kActive},
     {{"fast", 0, ModelTier::Fast}},
     R"({"input":"x"})",
     std::nullopt},
    {"BlankModelNameIsNoName",
     {kActive},
     {{"fast", 0, ModelTier::Fast}, {"bal", 0}},
     R"({"input":"x","model":"   "})",
     1},
    {"NamedModelOfAnyTier",
     {kActive},
     {{"bal", 0}, {"fast", 0, ModelTier::Fast}},
     R"({"input":"x","model":"fast"})",
     1},
    {"NamedModelTrimmed",
     {kActive},
     {{"bal", 0}, {"fast", 0, ModelTier::Fast}},
     R"({"input":"x","model":" fast\t"})",
     1},
    {"ModeLocal", {kActive, kActive}, kLocalDeepCloudBasic,
     R"({"input":"x","model":"emb","mode":"local"})", 0},
    {"ModeCloud", {kActive, kActive}, kLocalDeepCloudBasic,
     R"({"input":"x","model":"emb","mode":"cloud"})", 1},
    {"AutoPrefersLocalOverLowerTier", {kActive, kActive}, kLocalDeepCloudBasic,
     R"({"input":"x","model":"emb","mode":"auto"})", 0},
    {"SameNameOnTwoProvidersLowerTierWins",
     {kActive, kActive},
     {{"emb", 0, ModelTier::Deep}, {"emb", 1, ModelTier::Fast}},
     R"({"input":"x","model":"emb","mode":"cloud"})",
     1},
    // No statement can carry U+0000 to look for it (it answered 503 once).
    {"NameHoldingNulNamesNone", {kActive}, {{"emb", 0}},
     R"({"input":"x","model":"emb\u0000"})", std::nullopt},
    {"LocalModeWithoutLocalModel", {kActive}, {{"bal", 0}},
     R"({"input":"x","mode":"local"})", std::nullopt},
    {"DisabledProviderSkipped",
     {{ProviderStatus::Disabled}, kActive},
     {{"m1", 0}, {"m2", 1}},
     R"({"input":"x"})",
     1},
    {"CredentialsNotActiveSkipped",
     {{ProviderStatus::Active,
       {CredentialStatus::Disabled, CredentialStatus::Invalid, CredentialStatus::Expired}},
      kActive},
     {{"m1", 0}, {"m2", 1}},
     R"({"input":"x"})",
     1},
    {"ProviderWithoutCredential",
     {{ProviderStatus::Active, {}}},
     {{"m1", 0}},
     R"({"input":"x"})",
     std::nullopt},
    {"InactiveAndDeprecatedModelsIgnored",
     {kActive},
     {{"m1", 0, ModelTier::Balanced, ModelLocality::Cloud, {"embeddings"}, ModelStatus::Inactive},
      {"m2", 0, ModelTier::Balanced, ModelLocality::Cloud, {"embeddings"},
       ModelStatus::Deprecated}},
     R"({"input":"x"})",
     std::nullopt},
};

// Shares one environment with a reachable catalog. Each case seeds a fresh organization, so models
// of one case never compete in another.
class EmbeddingsSelection : public testing::TestWithParam<SelectionCase> {
 protected:
  static void SetUpTestSuite() { env_ = new EmbeddingsEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static EmbeddingsEnv* env_;
};
EmbeddingsEnv* EmbeddingsSelection::env_ = nullptr;

// Seeds the case's catalog, posts once, then checks the chosen model and provider, or the no-route
// refusal.
TEST_P(EmbeddingsSelection, ChoosesTheExpectedModelAndProvider) {
  const SelectionCase& c = GetParam();
  EmbeddingsEnv& env = *env_;
  const SeededOrg org = env.seed_org();
  std::vector<SeededProvider> providers;
  // Providers are pushed in table order, so ProvSpec positions and ModelSpec::provider indices
  // line up.
  for (const auto& p : c.providers) {
    providers.push_back(env.add_provider(org, env.mock().base_url(), p.status));
    for (const auto status : p.credentials) {
      env.add_credential(org, providers.back().id, kProviderKey, status);
    }
  }
  for (const auto& m : c.models) {
    // ModelOptions is filled positionally, so its member order must stay name, capabilities, tier,
    // locality, status.
    env.add_model(org, providers.at(m.provider).id,
                  ModelOptions{m.name, m.capabilities, m.tier, m.locality, m.status});
  }
  const std::string token = env.seed_key(org);
  // The mock is shared by the whole suite, so calls are counted from here rather than from zero.
  const std::size_t calls_before = env.mock().requests().size();

  const auto r = env.post(token, c.body, rid());
  const auto requests = env.mock().requests();
  // Every case without a route expects the same 422 body, and the mock must see no new call.
  if (!c.chosen) {
    EXPECT_EQ(r.status, 422u);
    EXPECT_EQ(r.body, error_body("routing_error", "NO_ROUTE_AVAILABLE",
                                 "No hay modelo de embeddings activo con provider y credencial "
                                 "BYOK válidos."));
    EXPECT_EQ(requests.size(), calls_before);
    return;
  }
  // Safe to dereference only because chosen is set past the early return.
  const ModelSpec& want = c.models[*c.chosen];
  ASSERT_EQ(r.status, 200u) << r.body;
  // All providers point at the same mock, so the provider name in the answer is the only sign of
  // which one was used.
  EXPECT_NE(r.body.find(R"("provider":")" + providers[want.provider].name + '"'),
            std::string::npos)
      << r.body;
  ASSERT_EQ(requests.size(), calls_before + 1);
  EXPECT_NE(requests.back().body.find(R"("model":")" + want.name + '"'), std::string::npos)
      << requests.back().body;
}

INSTANTIATE_TEST_SUITE_P(All, EmbeddingsSelection, testing::ValuesIn(kSelections),
                         [](const auto& info) { return info.param.name; });

// Three providers each carry a balanced "emb" model with the same name and tier, so only the model
// id can break the tie.
TEST(EmbeddingsRoute, AmongEqualTiersTheSmallerModelIdWins) {
  EmbeddingsEnv env;
  const SeededOrg org = env.seed_org();
  std::vector<SeededProvider> providers;
  std::vector<domain::ModelId> models;
  for (int i = 0; i < 3; ++i) {
    providers.push_back(env.add_provider(org, env.mock().base_url()));
    env.add_credential(org, providers.back().id, kProviderKey);
    models.push_back(env.add_model(org, providers.back().id, ModelOptions{.external_name = "emb"}));
  }
  // Index of the smallest id, comparing view() values. providers[i] owns models[i] because both
  // are pushed in the same iteration.
  const auto smallest = std::min_element(models.begin(), models.end(), [](auto& a, auto& b) {
                          return a.view() < b.view();
                        }) -
                        models.begin();
  // The key is seeded inline with default options.
  const auto r = env.post(env.seed_key(org), R"({"input":"x","model":"emb"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.body.find(R"("provider":")" + providers[smallest].name + '"'), std::string::npos)
      << r.body;
}

// --- Credentials that do not open ------------------------------------------------------------

bool logs_mention(const std::vector<testing_support::CapturedEvent>& events,
                  std::string_view text) {
  for (const auto& e : events) {
    if (e.message.find(text) != std::string::npos) return true;
    for (const auto& [name, value] : e.fields) {
      if (value.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// Each case stores a credential the gateway cannot turn into a usable secret. The answer must be a
// 503 configuration error, with an ERROR event naming the provider and credential but never the
// secret.
TEST(EmbeddingsRoute, CredentialThatDoesNotOpenAnswers503AndLogsNoSecret) {
  constexpr std::string_view kSecret = "sk-sealed-elsewhere-5150";
  struct Case {
    std::string name;
    bool other_key_version;
    std::string expected;
    // Exact message of the expected provider-selection event.
    std::string_view event;
    // Expected reason field. nullopt means the event must carry no reason at all.
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"OtherKeyVersion", true,
       error_body("service_unavailable_error", "CONFIGURATION_ERROR",
                  "No se pudo abrir la credencial BYOK configurada."),
       "no se pudo abrir credencial BYOK", "key_version no disponible"},
      {"NotUtf8", false,
       error_body("service_unavailable_error", "CONFIGURATION_ERROR", "Credencial BYOK inválida."),
       "credencial BYOK no es UTF-8", std::nullopt},
  };
  // One environment for both cases; each iteration seeds its own organization, provider and key.
  EmbeddingsEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SeededOrg org = env.seed_org();
    const SeededProvider provider = env.add_provider(org, env.mock().base_url());
    std::vector<std::uint8_t> sealed;
    // Sealed by a second provider of key version 2 with a fresh random 32-byte key. Per the
    // expected reason, the gateway has no key for that version.
    if (c.other_key_version) {
      app::SecretBytes kek(32);
      // A failed random fill aborts the case before sealing.
      ASSERT_TRUE(infra::fill_random(kek.bytes()));
      const infra::LocalKekSecretProvider other(2, std::move(kek));
      sealed = other.seal(app::SecretPurpose::ByokCredentials, app::SecretBytes::copy_of(kSecret))
                   .value();
    } else {
      // Sealed with the environment's own secrets, so it opens, but the two appended bytes make
      // the opened text invalid UTF-8.
      const std::string bytes = std::string(kSecret) + "\xFF\xFE";
      sealed = env.secrets()
                   .seal(app::SecretPurpose::ByokCredentials, app::SecretBytes::copy_of(bytes))
                   .value();
    }
    // Stores the sealed bytes directly, bypassing the plaintext path that add_credential uses.
    const domain::CredentialId credential =
        env.add_sealed_credential(org, provider.id, std::move(sealed));
    env.add_model(org, provider.id, ModelOptions{.external_name = "embed-small"});
    const std::string token = env.seed_key(org);
    const std::size_t calls_before = env.mock().requests().size();

    testing_support::LogCapture logs;
    const auto r = env.post(token, R"({"input":"hi"})", rid());
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, c.expected);
    // The gateway fails before the provider call.
    EXPECT_EQ(env.mock().requests().size(), calls_before);

    const auto events = logs.events();
    // Finds the first selection event with the case's message; other events may also be captured.
    const auto event = std::find_if(events.begin(), events.end(), [&](const auto& e) {
      return e.target == "embeddings.provider_selection" && e.message == c.event;
    });
    ASSERT_NE(event, events.end());
    EXPECT_EQ(event->level, "ERROR");
    EXPECT_EQ(event->fields.at("provider_id"), provider.id.str());
    EXPECT_EQ(event->fields.at("credential_id"), credential.str());
    if (c.reason) {
      EXPECT_EQ(event->fields.at("reason"), *c.reason);
    } else {
      // The UTF-8 failure logs the ids only.
      EXPECT_FALSE(event->fields.contains("reason"));
    }
    // The secret must appear in neither messages nor field values, even as part of the plaintext.
    EXPECT_FALSE(logs_mention(events, kSecret));
    // A failed open writes no rows for the organization.
    EXPECT_EQ(env.rows_of(org), 0);
  }
}

// --- Provider answers --------------------------------------------------------------------------

TEST(EmbeddingsRoute, ProviderFailuresAnswer502) {
  // 400 and 401 map to rejected. 500, 503, a timeout and a malformed 200 map to failed. Both
  // bodies are fixed: the provider's own message, even one holding a key-like text, is never
  // passed through.
  const std::string rejected = error_body("provider_error", "PROVIDER_BAD_REQUEST",
                                          "El proveedor rechazó la solicitud de embeddings.");
  const std::string failed = error_body("provider_error", "EMBEDDING_FAILED",
                                        "El proveedor no pudo generar embeddings.");
  // An empty data list with status 200. The test only needs it to be held until the gateway's call
  // times out.
  MockAnswer slow = MockAnswer::json(200, R"({"data":[],"model":"m"})");
  // The loop below releases an answer only when hold_before is set.
  slow.hold_before = 0;  // released once the call has given up
  struct Case {
    std::string name;
    MockAnswer answer;
    std::string expected;
  };
  // Each answer is queued right before its own request, so cases are consumed in order.
  const std::vector<Case> cases = {
      {"Rejected", MockAnswer::json(400, R"({"error":{"message":"bad input, key sk-x"}})"),
       rejected},
      {"ServerError", MockAnswer::json(500, R"({"error":{"message":"boom"}})"), failed},
      // The client counts a refused key as a refused request.
      {"Unauthorized", MockAnswer::json(401, R"({"error":{"message":"no"}})"), rejected},
      {"Unavailable", MockAnswer::json(503, R"({"error":{"message":"later"}})"), failed},
      {"PastTheTimeLimit", slow, failed},
      {"Malformed", MockAnswer::json(200, R"({"unexpected":true})"), failed},
  };
  // A limit far above a loaded machine's round trip: only the held answer passes it.
  EmbeddingsEnv env(EmbeddingsEnvOptions{.embeddings_timeout = std::chrono::milliseconds(2'000)});
  // A single tenant serves every case, so all calls go to the same provider and credential.
  const Tenant t = seed_tenant(env);
  // Running count of calls the mock should have recorded after each case.
  std::size_t calls = env.mock().requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queues this answer for the next call the mock receives.
    env.mock().push(c.answer);
    const auto r = env.post(t.token, R"({"input":"hi"})", rid());
    // Every case must answer 502, including the timeout.
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, c.expected);
    ++calls;
    // The gateway answers once it gives up, which may be before the mock records the held call.
    if (c.answer.hold_before) {
      // Taken from the queue before the next case scripts its answer.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Waits up to 30 seconds for the mock to record the call, checking every millisecond.
      while (env.mock().requests().size() < calls && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Frees the held answer so it cannot stall the mock for later cases.
      env.mock().release();
    }
  }
  // Provider failures write nothing for the organization.
  EXPECT_EQ(env.rows_of(t.org), 0);
}

// prompt_tokens is reported as input_tokens and total_tokens is kept. A missing count is left out,
// estimated is false whenever the provider reports usage, and without provider usage the member is
// dropped.
TEST(EmbeddingsRoute, UsageIsWrittenAsTheProviderReportsIt) {
  struct Case {
    std::string name;
    std::string provider_usage;  // empty: none
    std::string usage;           // empty: no member
  };
  const std::vector<Case> cases = {
      {"Full", R"({"prompt_tokens":5,"total_tokens":7})",
       R"({"input_tokens":5,"total_tokens":7,"estimated":false})"},
      {"PromptOnly", R"({"prompt_tokens":5})", R"({"input_tokens":5,"estimated":false})"},
      {"TotalOnly", R"({"total_tokens":7})", R"({"total_tokens":7,"estimated":false})"},
      {"Absent", "", ""},
  };
  EmbeddingsEnv env;
  const Tenant t = seed_tenant(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Same vector as kOneVector, so only the usage member differs between cases.
    std::string body =
        R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5,-0.25,0,1]}],"model":"mock-embedding")";
    if (!c.provider_usage.empty()) body += R"(,"usage":)" + c.provider_usage;
    // Queues this answer for the next call only.
    env.mock().push(MockAnswer::json(200, body + "}"));
    const auto r = env.post(t.token, R"({"input":"hi"})", rid());
    EXPECT_EQ(r.status, 200u);
    // Compared as a whole body, so the member order and the absence of missing counts are both
    // checked.
    EXPECT_EQ(r.body, success_body(kOneVector, t.provider.name, c.usage));
  }
}

}  // namespace
}  // namespace embeddings_routes_pgtest
}  // namespace kestro::api
