// The webhook administration routes through the whole router on a real socket, over PostgreSQL
// and the Redis capability cache: creation with its secret shown once, the refusals in their
// order, receivers the gateway must not reach, reads and pages, updates, rotations, deletions
// and their audit entries; and a delivery after a rotation, checked by an HTTPS receiver.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "api/routes/admin_access/admin_access_harness.hpp"
#include "application/ports/webhook_repository.hpp"
#include "infra/repos/pg_webhook_repository.hpp"
#include "infra/webhooks/webhook_dispatcher.hpp"
#include "infra/webhooks/webhook_target.hpp"
#include "support/fakes/fake_secret_provider.hpp"
#include "support/webhook_receiver.hpp"

namespace kestro::api::admin_access_test {
namespace webhook_routes_pgtest {
namespace {

using testing_support::run_blocking;

// Runs the webhook administration routes end to end through api_router on a test server, over a
// migrated PostgreSQL database. A fake secret provider records what it seals and can be made to
// fail the next call. WebhookEnv puts the PostgreSQL repository, a resolving target check and the
// secrets into a copy of the backend state. The WebhookRoutes fixture builds one env, with
// loopback refused, for the whole suite, and each test seeds its own World so organizations stay
// apart. The delivery test builds its own env with loopback allowed and runs the dispatcher on a
// separate thread.
struct WebhookEnv {
  explicit WebhookEnv(bool allow_loopback)
      : backend(testing_support::create_migrated_database()),
        secrets(std::make_shared<testing_support::FakeSecretProvider>()) {
    // Copy of the backend state, so the webhook members can be set without changing backend.state.
    auto state = std::make_shared<AppState>(backend.state);
    state->secret_provider = secrets;
    state->webhooks = std::make_shared<infra::PgWebhookRepository>(backend.pool());
    // With allow_loopback false, loopback receivers are refused; the delivery test passes true so
    // it can reach its local HTTPS receiver.
    state->webhook_target_check =
        std::make_shared<infra::ResolvingWebhookTargetCheck>(allow_loopback);
    // Built after the state is complete, so the router receives every member set above.
    server = std::make_unique<testing_support::TestServer>(api_router(state, CorsSettings{}));
  }
  // Declared first, so it is built before secrets and server and destroyed after the server.
  ConsoleBackend backend;
  std::shared_ptr<testing_support::FakeSecretProvider> secrets;
  std::unique_ptr<testing_support::TestServer> server;
};

// Sends one request as the token's user, with a fixed request id, and returns the whole response.
TestResponse send(const WebhookEnv& env, std::string method, std::string target,
                  const std::string& token, std::optional<std::string> body = std::nullopt) {
  testing_support::TestRequest req{std::move(method), std::move(target),
                                   {{"x-request-id", "req-admin-access"},
                                    {"authorization", "Bearer " + token}},
                                   std::move(body)};
  // The JSON content type is added only when there is a body, so requests without a body carry
  // none.
  if (req.body) req.headers.emplace_back("content-type", "application/json");
  // A new HTTP/1 connection for each request, so nothing carries over between calls.
  auto client =
      testing_support::connect_client(testing_support::Protocol::Http1, env.server->port());
  return client->send(req);
}

// Builds a JSON array of n distinct event names; n = 2 gives ["e0","e1"] and n = 0 gives [].
std::string events_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  return out + "]";
}

// The URL is serialized through boost::json so spaces, quotes and escapes are encoded, while
// events are pasted as raw JSON so callers can send empty, oversized or non-string lists.
std::string create_body(const std::string& url, const std::string& events = R"(["a.b"])") {
  boost::json::object body;
  body["url"] = url;
  return R"({"url":)" + boost::json::serialize(body["url"]) + R"(,"events":)" + events + "}";
}

class WebhookRoutes : public testing::Test {
 protected:
  // One env for the whole suite; tests share its database, which is why each seeds a fresh world.
  static void SetUpTestSuite() { env_ = new WebhookEnv(false); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // A new organization with its admin and viewer, so counts of webhooks and audit entries start at
  // zero for each test.
  static World seed() { return run_blocking(seed_world(env_->backend)); }
  // A webhook created through the route; its JSON answer.
  static boost::json::object create(const World& w, const std::string& url = "https://93.184.216.34/in") {
    const auto res = send(*env_, "POST", "/v1/admin/webhooks", w.admin.token, create_body(url));
    EXPECT_EQ(res.status, 201U) << res.body;
    return json_of(res).as_object();
  }
  static WebhookEnv* env_;
};
// Null until SetUpTestSuite runs and again after TearDownTestSuite.
WebhookEnv* WebhookRoutes::env_ = nullptr;

// ---- create ----

TEST_F(WebhookRoutes, CreationShowsTheSecretOnceWithMatchingHints) {
  const World w = seed();
  // Spaces around the URL and an event list with a duplicate and a blank are still accepted.
  const auto res = send(*env_, "POST", "/v1/admin/webhooks", w.admin.token,
                        create_body(" https://93.184.216.34/in ", R"(["x","","x"])"));
  expect_answer(res, {201});
  const auto body = json_of(res).as_object();
  const std::string secret(body.at("secret").as_string());
  // The secret is 64 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  const auto& hook = body.at("webhook").as_object();
  // Exactly seven fields, and the secret is not one of them.
  EXPECT_EQ(hook.size(), 7u);
  EXPECT_EQ(hook.at("url").as_string(), " https://93.184.216.34/in ");  // kept as received
  EXPECT_EQ(hook.at("status").as_string(), "active");
  // The hints are the first 6 and the last 6 characters, since 64 - 58 = 6.
  EXPECT_EQ(hook.at("secret_prefix").as_string(), secret.substr(0, 6));
  EXPECT_EQ(hook.at("secret_suffix").as_string(), secret.substr(58));
  // All three events are kept as sent, the duplicate and the blank included.
  EXPECT_EQ(hook.at("events").as_array().size(), 3u);
  // The sealed text is the 64-character secret itself.
  const auto& sealed = env_->secrets->last_sealed();
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), secret);

  const std::string id(hook.at("id").as_string());
  const auto read = send(*env_, "GET", "/v1/admin/webhooks/" + id, w.admin.token);
  expect_answer(read, {200});
  // Neither a read nor the list ever contains the full secret.
  EXPECT_EQ(read.body.find(secret), std::string::npos);
  // The read returns exactly the object the creation answered with.
  EXPECT_EQ(json_of(read).as_object(), hook);
  const auto listed = send(*env_, "GET", "/v1/admin/webhooks", w.admin.token);
  EXPECT_EQ(listed.body.find(secret), std::string::npos);

  const auto records = route_records(env_->backend, w.org);
  // One entry, for the creation, with no previous value and no secret in its new value.
  ASSERT_EQ(records.audit.size(), 1u);
  EXPECT_EQ(records.audit[0].action, "webhook.created");
  EXPECT_EQ(records.audit[0].resource_type, "webhook");
  EXPECT_EQ(records.audit[0].resource_id, id);
  EXPECT_EQ(records.audit[0].previous_value, std::nullopt);
  ASSERT_TRUE(records.audit[0].new_value.has_value());
  EXPECT_EQ(records.audit[0].new_value->find(secret), std::string::npos);
}

// A request body and the answer it must get: a refusal, or kCreated for rows that mark a boundary
// the route accepts.
struct CreateCase {
  std::string name;
  std::string body;
  Expect expect;
};

// Each Expect holds status, code, message and the offending param.
const Expect kEventsRequired{400, "INVALID_FIELD", "Se requiere al menos un evento.", "events"};
const Expect kTooManyEvents{400, "INVALID_FIELD", "Demasiados eventos suscritos.", "events"};
const Expect kNotHttps{400, "INVALID_FIELD", "La URL debe usar https://.", "url"};
const Expect kTargetRefused{400, "INVALID_FIELD", "La URL apunta a una dirección no permitida.",
                            "url"};
const Expect kCreated{201};

// Takes both the suite fixture and the row parameters, so the rows share env_ and its database.
class CreateRefusals : public WebhookRoutes, public testing::WithParamInterface<CreateCase> {};

TEST_P(CreateRefusals, AnswerInTheirOrder) {
  const CreateCase& c = GetParam();
  const World w = seed();
  const auto res = send(*env_, "POST", "/v1/admin/webhooks", w.admin.token, c.body);
  expect_answer(res, c.expect);
  // Accepted rows stop here, since the checks below are for refusals only.
  if (c.expect.status == 201) return;
  // A refusal stores nothing.
  const auto listed = send(*env_, "GET", "/v1/admin/webhooks", w.admin.token);
  EXPECT_TRUE(json_of(listed).at("data").as_array().empty());
  // No audit entry is written for a refusal.
  EXPECT_TRUE(route_records(env_->backend, w.org).audit.empty());
}

// The rows show the order of the checks: an empty event list is reported before a bad URL. The
// limit is 50 events, and 51 is refused. The scheme test ignores case and accepts an empty host.
// Literal loopback, private, mapped, metadata, one-number and localhost targets are refused, while
// a name that does not resolve is accepted at creation. A missing or non-string events field
// answers as invalid JSON, not as a field error.
INSTANTIATE_TEST_SUITE_P(
    WebhookRoutes, CreateRefusals,
    testing::Values(
        CreateCase{"EmptyEventsBeforeUrl", create_body("http://x", "[]"), kEventsRequired},
        CreateCase{"FiftyOneEvents", create_body("https://93.184.216.34", events_json(51)),
                   kTooManyEvents},
        CreateCase{"FiftyEvents", create_body("https://93.184.216.34", events_json(50)), kCreated},
        CreateCase{"PlainHttp", create_body("http://93.184.216.34/x"), kNotHttps},
        CreateCase{"Blank", create_body("   "), kNotHttps},
        CreateCase{"CapitalScheme", create_body("HTTPS://93.184.216.34/x"), kCreated},
        CreateCase{"BareScheme", create_body("https://"), kCreated},
        CreateCase{"Loopback", create_body("https://127.0.0.1/x"), kTargetRefused},
        CreateCase{"LoopbackV6", create_body("https://[::1]:8443/x"), kTargetRefused},
        CreateCase{"Private", create_body("https://10.0.0.1/x"), kTargetRefused},
        CreateCase{"Metadata", create_body("https://169.254.169.254/latest"), kTargetRefused},
        CreateCase{"LoopbackAsOneNumber", create_body("https://2130706433/x"), kTargetRefused},
        CreateCase{"Localhost", create_body("https://localhost/x"), kTargetRefused},
        CreateCase{"MappedPrivate", create_body("https://[::ffff:192.168.0.1]/x"),
                   kTargetRefused},
        CreateCase{"UnresolvableNameIsLeftToSendTime",
                   create_body("https://receiver.invalid/x"), kCreated},
        CreateCase{"MissingEvents", R"({"url":"https://93.184.216.34"})", kInvalidJson},
        CreateCase{"EventsNotStrings", R"({"url":"https://93.184.216.34","events":[1]})",
                   kInvalidJson}),
    case_name<CreateCase>);

TEST_F(WebhookRoutes, SealFailureAnswersInternalErrorAndStoresNothing) {
  const World w = seed();
  // Only the next seal fails; later tests seal normally.
  env_->secrets->fail_next(app::SecretProviderError::no_kek());
  const auto res =
      send(*env_, "POST", "/v1/admin/webhooks", w.admin.token, create_body("https://93.184.216.34"));
  expect_answer(res, {500, "INTERNAL_ERROR", "Error interno."});
  const auto error = json_of(res).as_object();
  // The failure body carries no secret, at the top level or inside the error object.
  EXPECT_FALSE(error.contains("secret"));
  EXPECT_FALSE(error.at("error").as_object().contains("secret"));
  const auto listed = send(*env_, "GET", "/v1/admin/webhooks", w.admin.token);
  // Nothing was stored after the failed seal.
  EXPECT_TRUE(json_of(listed).at("data").as_array().empty());
}

// PostgreSQL text cannot hold U+0000: such a URL or event is refused before a secret is sealed
// or anything written.
TEST_F(WebhookRoutes, TextsHoldingNulAreRefusedBeforeAnySeal) {
  const World w = seed();
  const Expect nul_url{400, "INVALID_FIELD", "El valor contiene un carácter no admitido.", "url"};
  const Expect nul_event{400, "INVALID_FIELD", "El valor contiene un carácter no admitido.",
                         "events"};
  // Taken before the requests; if it is still equal afterwards, neither refused request reached
  // sealing.
  const auto sealed_before = env_->secrets->last_sealed();
  expect_answer(send(*env_, "POST", "/v1/admin/webhooks", w.admin.token,
                     R"({"url":"https://93.184.216.34/in\u0000","events":["a.b"]})"),
                nul_url);
  expect_answer(send(*env_, "POST", "/v1/admin/webhooks", w.admin.token,
                     R"({"url":"https://93.184.216.34/in","events":["a.b","c\u0000"]})"),
                nul_event);
  EXPECT_EQ(env_->secrets->last_sealed(), sealed_before);
  EXPECT_TRUE(json_of(send(*env_, "GET", "/v1/admin/webhooks", w.admin.token))
                  .at("data")
                  .as_array()
                  .empty());
  EXPECT_TRUE(route_records(env_->backend, w.org).audit.empty());

  // The same refusals on PATCH must leave a stored webhook untouched.
  const auto made = create(w);
  const std::string path =
      "/v1/admin/webhooks/" + std::string(made.at("webhook").at("id").as_string());
  expect_answer(
      send(*env_, "PATCH", path, w.admin.token, R"({"url":"https://93.184.216.34/\u0000"})"),
      nul_url);
  expect_answer(send(*env_, "PATCH", path, w.admin.token, R"({"events":["\u0000"]})"), nul_event);
  // The webhook still reads as it did when it was created.
  EXPECT_EQ(json_of(send(*env_, "GET", path, w.admin.token)).as_object(),
            made.at("webhook").as_object());
  EXPECT_EQ(route_records(env_->backend, w.org).audit.size(), 1u);  // the creation only
}

TEST_F(WebhookRoutes, AViewerWithoutTheCapabilityIsRefused) {
  const World w = seed();
  // The viewer's token is valid but lacks the webhook capability, so the shared kCapabilityMissing
  // answer is expected.
  const auto res =
      send(*env_, "POST", "/v1/admin/webhooks", w.viewer.token, create_body("https://93.184.216.34"));
  expect_answer(res, kCapabilityMissing);
}

// ---- reads ----

TEST_F(WebhookRoutes, MalformedUnknownForeignAndDeletedIdsAreNotFound) {
  const World w = seed();
  // One live webhook in w, one in another organization, and one in w that is then deleted.
  const std::string id(create(w).at("webhook").at("id").as_string());
  const World other = seed();
  const std::string foreign(create(other).at("webhook").at("id").as_string());
  const std::string gone(create(w).at("webhook").at("id").as_string());
  ASSERT_EQ(send(*env_, "DELETE", "/v1/admin/webhooks/" + gone, w.admin.token).status, 204U);
  // Drops the four-character whk_ prefix, leaving the 26-character body from which the malformed
  // variants are made.
  const std::string body = id.substr(4);
  const std::vector<std::string> missing = {
      "wdv_" + body,                       // another kind
      "whk_" + body.substr(1),             // 25 characters
      "whk_" + body + "a",                 // 27 characters
      "whk_A" + body.substr(1),            // upper case
      "whk_1" + body.substr(1),            // not base32
      domain::WebhookId::new_id().str(),   // nobody's
      foreign,
      gone,
  };
  // Read, rotate, delete and update all answer the same not found, so foreign and deleted ids look
  // like malformed ones.
  for (const auto& m : missing) {
    SCOPED_TRACE(m);
    expect_answer(send(*env_, "GET", "/v1/admin/webhooks/" + m, w.admin.token), kNotFound);
    expect_answer(send(*env_, "POST", "/v1/admin/webhooks/" + m + "/rotate", w.admin.token),
                  kNotFound);
    expect_answer(send(*env_, "DELETE", "/v1/admin/webhooks/" + m, w.admin.token), kNotFound);
    expect_answer(send(*env_, "PATCH", "/v1/admin/webhooks/" + m, w.admin.token, "{}"),
                  kNotFound);
  }
  // On PATCH the body is read first.
  expect_answer(send(*env_, "PATCH", "/v1/admin/webhooks/whk_x", w.admin.token, "{"),
                kInvalidJson);
  // Only w's live webhook is listed; the deleted one and the other organization's never appear.
  const auto listed = send(*env_, "GET", "/v1/admin/webhooks", w.admin.token);
  const auto listed_body = json_of(listed);
  const auto& data = listed_body.at("data").as_array();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("id").as_string(), id);
}

TEST_F(WebhookRoutes, PagesRunByIdWithALookAheadRow) {
  const World w = seed();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.emplace_back(create(w).at("webhook").at("id").as_string());
  // Pages list ids in descending order, so the expected ids are sorted from the highest down.
  std::sort(ids.rbegin(), ids.rend());
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::optional<std::string> next;
  };
  // limit=3 matches the row count exactly and still has no next page. limit=0 yields one row, and
  // limit=500 yields all three. The next cursor is the last id shown, and a cursor returns only
  // ids below it.
  const std::vector<Case> cases = {
      {"", ids, std::nullopt},
      {"?limit=3", ids, std::nullopt},  // exactly the rest: no next page
      {"?limit=2", {ids[0], ids[1]}, ids[1]},
      {"?limit=0", {ids[0]}, ids[0]},
      {"?limit=500", ids, std::nullopt},
      {"?limit=2&cursor=" + ids[1], {ids[2]}, std::nullopt},
      {"?cursor=" + domain::WebhookId::new_id().str(), {}, std::nullopt},  // any position
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = send(*env_, "GET", "/v1/admin/webhooks" + c.query, w.admin.token);
    expect_answer(res, {200});
    const auto body = json_of(res).as_object();
    std::vector<std::string> got;
    for (const auto& item : body.at("data").as_array()) {
      got.emplace_back(item.at("id").as_string());
    }
    // A random cursor can fall anywhere among the ids, so only "strictly below it" is checked;
    // substr(8) drops the ?cursor= prefix.
    if (c.query.starts_with("?cursor=whk")) {
      for (const auto& g : got) EXPECT_LT(g, c.query.substr(8));
    } else {
      EXPECT_EQ(got, c.ids);
    }
    if (c.next) {
      EXPECT_EQ(body.at("next_cursor").as_string(), *c.next);
      EXPECT_TRUE(body.at("has_more").as_bool());
    } else {
      EXPECT_TRUE(body.at("next_cursor").is_null());
      EXPECT_FALSE(body.at("has_more").as_bool());
    }
  }
  // A cursor that is not a webhook id, including an empty one, is an INVALID_FIELD error on
  // cursor.
  for (const std::string bad : {"?cursor=abc", "?cursor="}) {
    SCOPED_TRACE(bad);
    expect_answer(send(*env_, "GET", "/v1/admin/webhooks" + std::string(bad), w.admin.token),
                  {400, "INVALID_FIELD", "Cursor inválido.", "cursor"});
  }
  // A negative, non-numeric or repeated limit is a 400 without a JSON content type, unlike the
  // cursor errors above.
  for (const std::string bad : {"?limit=-1", "?limit=abc", "?limit=1&limit=2"}) {
    SCOPED_TRACE(bad);
    const auto res = send(*env_, "GET", "/v1/admin/webhooks" + std::string(bad), w.admin.token);
    EXPECT_EQ(res.status, 400U);
    EXPECT_NE(res.header("content-type").value_or(""), "application/json");
  }
}

// ---- update ----

TEST_F(WebhookRoutes, UpdatesChangeWhatTheyCarryAndAuditIt) {
  const World w = seed();
  const auto made = create(w);
  const std::string id(made.at("webhook").at("id").as_string());
  const std::string path = "/v1/admin/webhooks/" + id;

  // Nothing to change: the webhook as it stands, no write, no entry.
  const auto same = send(*env_, "PATCH", path, w.admin.token, "{}");
  expect_answer(same, {200});
  EXPECT_EQ(json_of(same).as_object(), made.at("webhook").as_object());
  // Still only the creation entry.
  EXPECT_EQ(route_records(env_->backend, w.org).audit.size(), 1u);

  const auto paused = send(*env_, "PATCH", path, w.admin.token, R"({"status":"paused"})");
  expect_answer(paused, {200});
  EXPECT_EQ(json_of(paused).at("status").as_string(), "paused");
  // A status-only patch leaves the URL as it was.
  EXPECT_EQ(json_of(paused).at("url"), made.at("webhook").at("url"));

  const auto moved = send(*env_, "PATCH", path, w.admin.token,
                          R"({"url":"https://93.184.216.35/new","events":["z"],"status":null})");
  expect_answer(moved, {200});
  EXPECT_EQ(json_of(moved).at("url").as_string(), "https://93.184.216.35/new");
  EXPECT_EQ(json_of(moved).at("status").as_string(), "paused");

  const auto records = route_records(env_->backend, w.org);
  ASSERT_EQ(records.audit.size(), 3u);  // newest first
  EXPECT_EQ(records.audit[0].action, "webhook.updated");
  EXPECT_EQ(records.audit[1].action, "webhook.updated");
  // audit[1] is the pause entry; its before and after values differ only in status.
  const auto before = boost::json::parse(*records.audit[1].previous_value).as_object();
  const auto after = boost::json::parse(*records.audit[1].new_value).as_object();
  EXPECT_EQ(before.at("status").as_string(), "active");
  EXPECT_EQ(after.at("status").as_string(), "paused");
  auto rest_before = before;
  auto rest_after = after;
  rest_before.erase("status");
  rest_after.erase("status");
  EXPECT_EQ(rest_before, rest_after);
  // The URL change appears in the audit value under both name and target_url.
  const auto renamed = boost::json::parse(*records.audit[0].new_value).as_object();
  EXPECT_EQ(renamed.at("name").as_string(), "https://93.184.216.35/new");
  EXPECT_EQ(renamed.at("target_url").as_string(), "https://93.184.216.35/new");
}

TEST_F(WebhookRoutes, UpdateRefusalsAnswerInTheirOrder) {
  const World w = seed();
  const std::string id(create(w).at("webhook").at("id").as_string());
  const std::string path = "/v1/admin/webhooks/" + id;
  const Expect bad_status{400, "INVALID_FIELD",
                          "Status inválido. Esperado: active | paused | disabled.", "status"};
  struct Case {
    std::string body;
    Expect expect;
  };
  // Some rows carry two faults to show which check runs first: events before status, and status
  // before url. Status is case sensitive, and deleted cannot be set. A non-string url answers as
  // invalid JSON.
  const std::vector<Case> cases = {
      {R"({"events":[],"status":"nope"})", kEventsRequired},
      {R"({"events":)" + events_json(51) + "}", kTooManyEvents},
      {R"({"status":"Active"})", bad_status},
      {R"({"status":"deleted","url":"http://x"})", bad_status},
      {R"({"url":"http://93.184.216.34"})", kNotHttps},
      {R"({"url":"https://192.168.0.10/x"})", kTargetRefused},
      {R"({"url":"https://localhost/x"})", kTargetRefused},
      {R"({"url":7})", kInvalidJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_answer(send(*env_, "PATCH", path, w.admin.token, c.body), c.expect);
  }
  // None of the refused patches wrote an entry.
  EXPECT_EQ(route_records(env_->backend, w.org).audit.size(), 1u);  // the creation only
}

// ---- rotate and delete ----

TEST_F(WebhookRoutes, RotationsReplaceTheSecretAndKeepTheStatus) {
  const World w = seed();
  const auto made = create(w);
  const std::string id(made.at("webhook").at("id").as_string());
  const std::string path = "/v1/admin/webhooks/" + id;
  // Disabled first, so the rotations can be seen to keep a status other than active.
  ASSERT_EQ(send(*env_, "PATCH", path, w.admin.token, R"({"status":"disabled"})").status, 200U);
  std::vector<std::string> secrets{std::string(made.at("secret").as_string())};
  for (int i = 0; i < 2; ++i) {
    const auto res = send(*env_, "POST", path + "/rotate", w.admin.token);
    expect_answer(res, {200});
    const auto body = json_of(res).as_object();
    const std::string secret(body.at("secret").as_string());
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
    // Each rotation gives a secret not seen before, the original included.
    EXPECT_EQ(std::count(secrets.begin(), secrets.end(), secret), 0);
    secrets.push_back(secret);
    // The hints follow the new secret, as they do at creation.
    EXPECT_EQ(body.at("webhook").at("secret_prefix").as_string(), secret.substr(0, 6));
    EXPECT_EQ(body.at("webhook").at("secret_suffix").as_string(), secret.substr(58));
    EXPECT_EQ(body.at("webhook").at("status").as_string(), "disabled");
  }
  // Without a key the rotation fails and the stored hints stay.
  const auto before = send(*env_, "GET", path, w.admin.token);
  env_->secrets->fail_next(app::SecretProviderError::no_kek());
  expect_answer(send(*env_, "POST", path + "/rotate", w.admin.token),
                {500, "INTERNAL_ERROR", "Error interno."});
  // The read is byte for byte the same, so the failed rotation changed nothing stored.
  EXPECT_EQ(send(*env_, "GET", path, w.admin.token).body, before.body);

  const auto records = route_records(env_->backend, w.org);
  // Creation, the disabling update and two rotations; the failed rotation added no entry.
  ASSERT_EQ(records.audit.size(), 4u);
  EXPECT_EQ(records.audit[0].action, "webhook.rotated");
  EXPECT_EQ(records.audit[0].previous_value, records.audit[0].new_value);
}

TEST_F(WebhookRoutes, DeletionIsFinal) {
  const World w = seed();
  const std::string id(create(w).at("webhook").at("id").as_string());
  const std::string path = "/v1/admin/webhooks/" + id;
  const auto res = send(*env_, "DELETE", path, w.admin.token);
  expect_answer(res, {204});
  // A 204 with an empty body.
  EXPECT_TRUE(res.body.empty());
  // After the deletion, a second delete and every other id route answer not found.
  expect_answer(send(*env_, "DELETE", path, w.admin.token), kNotFound);
  expect_answer(send(*env_, "GET", path, w.admin.token), kNotFound);
  expect_answer(send(*env_, "PATCH", path, w.admin.token, R"({"status":"active"})"), kNotFound);
  expect_answer(send(*env_, "POST", path + "/rotate", w.admin.token), kNotFound);
  const auto records = route_records(env_->backend, w.org);
  // Creation and deletion; the deletion entry keeps the previous value and has no new value.
  ASSERT_EQ(records.audit.size(), 2u);
  EXPECT_EQ(records.audit[0].action, "webhook.deleted");
  EXPECT_TRUE(records.audit[0].previous_value.has_value());
  EXPECT_EQ(records.audit[0].new_value, std::nullopt);
}

// ---- a delivery after a rotation ----

boost::asio::awaitable<void> deliver_and_wait(infra::WebhookDispatcher& dispatcher,
                                              testing_support::WebhookReceiver& receiver,
                                              std::string webhook_id, std::size_t requests) {
  // A minimal job; the dispatcher looks the webhook up by id.
  app::WebhookDeliveryJob job{.webhook_id = std::move(webhook_id),
                              .event_type = "e",
                              .payload = R"({"n":1})",
                              .payload_summary = "{}"};
  // Enqueueing only queues the job, so the loop below waits for the receiver to see it.
  auto queued = co_await dispatcher.enqueue(std::move(job));
  EXPECT_TRUE(queued.has_value());
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms until the receiver holds the wanted request count or 30 seconds pass. A
  // timeout does not fail here; the caller's count check catches it.
  while (receiver.requests().size() < requests && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> stop_dispatcher(infra::WebhookDispatcher& dispatcher) {
  // Expects stop to report success within the 20 seconds it is given.
  const bool stopped = co_await dispatcher.stop(std::chrono::seconds(20));
  EXPECT_TRUE(stopped);
}

TEST(WebhookRoutesDelivery, AfterARotationTheOldSecretNoLongerVerifies) {
  // Loopback is allowed so the local receiver's URL passes the target check.
  WebhookEnv env(true);
  auto receiver = testing_support::WebhookReceiver::start();
  const World w = run_blocking(seed_world(env.backend));
  const auto made = send(env, "POST", "/v1/admin/webhooks", w.admin.token,
                         create_body(receiver->url()));
  ASSERT_EQ(made.status, 201U) << made.body;
  const auto created = json_of(made).as_object();
  const std::string id(created.at("webhook").at("id").as_string());
  const std::string old_secret(created.at("secret").as_string());

  // The worker runs on an io_context of its own for the whole test.
  auto sender = infra::build_webhook_http_client(
      {.allow_loopback = true, .extra_root_pem = receiver->root_pem()});
  // The client trusts the receiver's root certificate and may reach loopback.
  ASSERT_TRUE(sender.has_value());
  boost::asio::io_context ioc;
  // The work guard keeps run from returning while the dispatcher has nothing queued.
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread runner([&ioc] { ioc.run(); });
  // The dispatcher reads secrets through env.secrets, the same provider the routes seal with, so
  // it sees the rotated secret.
  auto dispatcher = infra::spawn_webhook_dispatcher(
      ioc.get_executor(), std::make_shared<infra::PgWebhookRepository>(env.backend.pool()),
      std::make_shared<infra::PgWebhookDeliveryRepository>(env.backend.pool()), env.secrets,
      env.backend.state.auth.clock, *sender);

  // First delivery, signed before the rotation, and a wait for one request.
  testing_support::run_blocking(deliver_and_wait(*dispatcher, *receiver, id, 1));
  const auto rotated = send(env, "POST", "/v1/admin/webhooks/" + id + "/rotate", w.admin.token);
  EXPECT_EQ(rotated.status, 200U) << rotated.body;
  const std::string new_secret(json_of(rotated).at("secret").as_string());
  // Second delivery after the rotation, and a wait until two requests have arrived.
  testing_support::run_blocking(deliver_and_wait(*dispatcher, *receiver, id, 2));
  testing_support::run_blocking(stop_dispatcher(*dispatcher));

  // The dispatcher is dropped first and the guard released so run returns; the thread is joined
  // before ioc goes out of scope.
  dispatcher.reset();
  guard.reset();
  runner.join();
  const auto requests = receiver->requests();
  // Exactly one request per delivery.
  ASSERT_EQ(requests.size(), 2u);
  const auto first_signature = testing_support::header_of(requests[0], "x-kestro-signature");
  const auto second_signature = testing_support::header_of(requests[1], "x-kestro-signature");
  // The first request verifies with the old secret and the second with the new one.
  EXPECT_TRUE(testing_support::signature_verifies(first_signature, old_secret, requests[0].body));
  EXPECT_TRUE(testing_support::signature_verifies(second_signature, new_secret, requests[1].body));
  // The old secret no longer verifies the second request.
  EXPECT_FALSE(testing_support::signature_verifies(second_signature, old_secret, requests[1].body));
  receiver->server().stop();
}

}  // namespace
}  // namespace webhook_routes_pgtest
}  // namespace kestro::api::admin_access_test
