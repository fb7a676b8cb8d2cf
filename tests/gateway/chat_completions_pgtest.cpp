// A plain chat completion through the real server, PostgreSQL, Redis and the mock provider: the
// answer, the rows it leaves (to the micro-dollar), the replay, the failure answers, and the
// feedback and cost-estimate routes next to it.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_model_repo.hpp"
#include "infra/repos/pg_org_repo.hpp"
#include "infra/repos/pg_provider_credential_repo.hpp"
#include "infra/repos/pg_provider_repo.hpp"
#include "infra/repos/pg_user_repo.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"
#include "support/http/test_client.hpp"
#include "support/mock_provider/mock_provider.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"
#include "support/run_blocking.hpp"

namespace kestro {
namespace gateway_chat_completions_pgtest {
namespace {

namespace asio = boost::asio;
namespace ts = testing_support;

// Passed to the server process as its master key through the environment; the test itself never
// reads it.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
// Pricing metadata stored on the model. At 3 and 15 USD per million tokens, the mock's 5 prompt
// and 7 completion tokens cost 15 + 105 = 120 micro-dollars.
constexpr auto kPricing =
    R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})";

class Db {
 public:
  // libpq returns a connection object even when connecting fails; only running out of memory gives
  // null. So a bad URL surfaces later as error text from scalar.
  explicit Db(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  ~Db() { PQfinish(conn_); }
  // The object owns conn_ and closes it in the destructor, so a copy would close it twice.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  std::string scalar(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    std::string out = "<" + std::string(PQresultErrorMessage(res)) + ">";
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      out = PQntuples(res) > 0 ? (PQgetisnull(res, 0, 0) ? "<null>" : PQgetvalue(res, 0, 0))
                               : "<none>";
    }
    PQclear(res);
    return out;
  }

 private:
  PGconn* conn_;
};

// One organization seeded through the repositories: an owner, an API key with a known secret, a
// provider at the mock, its sealed credential, one priced cloud model and an active cap.
class Gateway : public testing::Test {
 protected:
  // Order matters. The database is created and migrated, the mock started and the rows seeded
  // through the repositories, all before the server starts. The test then waits for the server's
  // listening line before connecting. Migration on boot is off because the database is already
  // migrated.
  void SetUp() override {
    db_url_ = ts::create_migrated_database();
    auto mock = ts::MockProvider::start();
    ASSERT_TRUE(mock) << mock.error();
    mock_ = std::move(*mock);
    seed();
    port_ = ts::free_port();
    server_ = std::make_unique<ts::ServerProcess>(
        KESTRO_SERVER_BIN,
        std::vector<std::string>{"KESTRO_DATABASE_URL=" + db_url_,
                                 "KESTRO_REDIS_URL=" + ts::test_redis_url(),
                                 // Never reached: the server connects on first use.
                                 "KESTRO_QDRANT_URL=http://127.0.0.1:9",
                                 "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
                                 "KESTRO_DATABASE_MIGRATE_ON_BOOT=false"});
    ASSERT_TRUE(server_->wait_for_output("kestro-server listening")) << server_->err();
    client_ = ts::connect_client(ts::Protocol::Http1, port_);
  }
  // The client is dropped before the server process it is connected to.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // The monthly cap limit in micro-dollars, 10 USD here, which subclasses override. The virtual
  // call in seed reaches the override because SetUp runs after the fixture is fully constructed.
  virtual std::uint64_t cap_limit_micros() const { return 10'000'000; }

  // Blocks the calling thread until the coroutine finishes on ioc_. So ioc_ must already be
  // running on another thread, as seed arranges; with ioc_ idle, the call would wait forever.
  template <typename T>
  T run(asio::awaitable<T> op) {
    // The result travels in an optional: co_spawn wants a default-constructible one.
    return *asio::co_spawn(ioc_, ts::detail::into_optional(std::move(op)), asio::use_future).get();
  }

  // The work guard keeps ioc_.run() from returning while the repositories sit idle between calls.
  // The inner scope destroys the pool and repositories while the I/O thread still runs. Only then
  // is the guard released, so run() can finish and the thread can be joined.
  void seed() {
    auto guard = asio::make_work_guard(ioc_);
    std::thread io([this] { ioc_.run(); });
    {
      infra::pg::PoolOptions options;
      options.url = db_url_;
      infra::pg::Pool pool(ioc_.get_executor(), std::move(options));
      infra::PgOrgRepo orgs(pool);
      infra::PgUserRepo users(pool);
      infra::PgApiKeyRepo keys(pool);
      infra::PgProviderRepo providers(pool);
      infra::PgProviderCredentialRepo credentials(pool);
      infra::PgModelRepo models(pool);
      infra::PgFinancialCapRepo caps(pool);

      // Dropping "org_" from a fresh OrgId leaves a 26-character body. It makes the slug, the
      // owner's email, the key prefix and the secret unique for this run; the key prefix keeps its
      // first 12 characters.
      const std::string suffix = std::string(domain::OrgId::new_id().view().substr(4));
      auto org = run(orgs.insert({"org-" + suffix, "Org"}));
      ASSERT_TRUE(org);
      org_ = org->id;
      auto user = run(users.insert({org_, "owner-" + suffix + "@example.com", "Owner", "x"}));
      ASSERT_TRUE(user);
      const infra::Argon2PasswordHasher hasher(infra::Argon2Params{8, 1, 1});
      prefix_ = "ak_" + suffix.substr(0, 12);
      secret_ = "s3cret" + suffix;
      domain::ApiKey key{
          .id = domain::ApiKeyId::new_id(), .organization_id = org_, .owner_user_id = user->id};
      key.label = "test";
      key.prefix = prefix_;
      // Only the hash is stored. The plain secret stays in secret_ for the Authorization header,
      // which post builds as "Bearer <prefix>.<secret>".
      key.secret_hash = *hasher.hash(secret_);
      // There is no cost:estimate scope, which is why the estimate route is refused with 403 in
      // the first test.
      key.scopes = {"chat:write", "feedback:write"};
      key.rate_limit_rpm = 100'000;
      key.allowed_modes = {domain::RoutingMode::Local, domain::RoutingMode::Cloud,
                           domain::RoutingMode::Auto};
      key_id_ = key.id;
      ASSERT_TRUE(run(keys.insert(key)));

      auto provider = run(providers.insert({org_, "mock", mock_->base_url()}));
      ASSERT_TRUE(provider);
      const infra::LocalKekSecretProvider secrets(
          1, app::SecretBytes::copy_of(std::vector<std::uint8_t>(32, 7)));
      // The credential is sealed before storage. Later, the mock receives "Bearer sk-mock", which
      // shows the server opened it again.
      auto sealed = secrets.seal(app::SecretPurpose::ByokCredentials,
                                 app::SecretBytes::copy_of(std::string_view("sk-mock")));
      ASSERT_TRUE(sealed);
      app::NewProviderCredential credential{.organization_id = org_, .provider_id = provider->id};
      credential.label = "main";
      credential.secret_envelope = std::move(*sealed);
      ASSERT_TRUE(run(credentials.insert(std::move(credential))));
      app::NewModel model{.organization_id = org_, .provider_id = provider->id};
      // Requests ask for this external name in "model"; the answers carry the mock's own model
      // name instead.
      model.external_name = "gpt-mock";
      model.display_name = "Mock";
      model.max_output_tokens = 100;
      model.tier = domain::ModelTier::Balanced;
      model.locality = domain::ModelLocality::Cloud;
      model.metadata_json = kPricing;
      ASSERT_TRUE(run(models.insert(std::move(model))));
      app::NewFinancialCap cap{.organization_id = org_,
                               .usd_limit = domain::UsdAmount::from_micros(cap_limit_micros()),
                               .period = domain::BudgetPeriod::Month,
                               .created_by = user->id};
      ASSERT_TRUE(run(caps.insert(std::move(cap))));
    }
    guard.reset();
    io.join();
  }

  // Every request carries the seeded key. The idempotency-key header is sent only when a key is
  // given, and requests go through client_ unless another client is passed.
  ts::TestResponse post(std::string path, std::string body, std::string idempotency_key = {},
                        ts::TestClient* client = nullptr) {
    ts::TestRequest req;
    req.method = "POST";
    req.target = std::move(path);
    req.headers = {{"authorization", "Bearer " + prefix_ + "." + secret_},
                   {"content-type", "application/json"}};
    if (!idempotency_key.empty()) req.headers.emplace_back("idempotency-key", idempotency_key);
    req.body = std::move(body);
    return (client ? client : client_.get())->send(req);
  }
  ts::TestResponse chat(std::string idempotency_key, ts::TestClient* client = nullptr) {
    // The shape the usual client library sends.
    return post(
        "/v1/chat/completions",
        R"({"model":"gpt-mock","messages":[{"role":"user","content":"hola"}],"stream":false})",
        std::move(idempotency_key), client);
  }
  // `n` requests at once, each on its own connection; their statuses.
  std::vector<unsigned> concurrently(int n, bool same_key) {
    std::vector<unsigned> statuses(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        auto client = ts::connect_client(ts::Protocol::Http1, port_);
        statuses[i] = chat(same_key ? "same" : "k-" + std::to_string(i), client.get()).status;
      });
    }
    for (auto& t : threads) t.join();
    return statuses;
  }

  // Used only by seed to drive the repositories; the server under test runs in its own process.
  asio::io_context ioc_;
  std::string db_url_;
  std::unique_ptr<ts::MockProvider> mock_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::unique_ptr<ts::TestClient> client_;
  std::uint16_t port_ = 0;
  // Typed ids cannot be default-constructed, so these start as fresh ids and seed overwrites them.
  domain::OrgId org_ = domain::OrgId::new_id();
  domain::ApiKeyId key_id_ = domain::ApiKeyId::new_id();
  std::string prefix_;
  std::string secret_;
};

TEST_F(Gateway, PlainCompletionIsAnsweredLoggedAndCharged) {
  const auto r = chat("idem-1");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto body = boost::json::parse(r.body).as_object();
  EXPECT_EQ(body.at("id").as_string(), "chatcmpl-1");
  const std::string request_id(body.at("request_id").as_string());
  EXPECT_EQ(r.header("x-request-id"), request_id);
  EXPECT_EQ(body.at("object").as_string(), "chat.completion");
  EXPECT_EQ(body.at("model").as_string(), "mock-model");  // as the provider names it
  const auto& choice = body.at("choices").as_array().at(0).as_object();
  EXPECT_EQ(choice.at("message").as_object().at("content").as_string(), "hola");
  EXPECT_EQ(choice.at("message").as_object().at("role").as_string(), "assistant");
  EXPECT_EQ(choice.at("finish_reason").as_string(), "stop");
  // 12 = 5 prompt + 7 completion tokens, the figures the cost below is derived from.
  EXPECT_EQ(body.at("usage").as_object().at("total_tokens").as_int64(), 12);
  ASSERT_EQ(mock_->requests().size(), 1u);
  EXPECT_NE(mock_->requests()[0].raw.find("Bearer sk-mock"), std::string::npos);

  // 5 prompt tokens at 3 and 7 completion tokens at 15 per million: 120 micro-dollars.
  Db db(db_url_);
  const std::string where = " WHERE request_id = '" + request_id + "'";
  EXPECT_EQ(db.scalar("SELECT status || ' ' || http_status || ' ' || tokens_input || ' ' || "
                      "tokens_output FROM kestro.request_logs" +
                      where),
            "success 200 5 7");
  // usage_records and budget_accounting_events refer to the log row by its id, not by the public
  // request id, so the log id is read first.
  const std::string log_id = db.scalar("SELECT id FROM kestro.request_logs" + where);
  EXPECT_EQ(db.scalar("SELECT cost_usd::text || ' ' || cost_estimated FROM kestro.usage_records "
                      "WHERE request_id = '" +
                      log_id + "'"),
            "0.000120 false");
  EXPECT_EQ(db.scalar("SELECT cost_usd::text FROM kestro.budget_accounting_events WHERE "
                      "request_id = '" +
                      log_id + "'"),
            "0.000120");
  // Only one request has been charged in this fresh database, so the sum over all cap usage rows
  // equals its cost.
  EXPECT_EQ(db.scalar("SELECT sum(used_usd)::text FROM kestro.instance_financial_cap_usage"),
            "0.000120");

  // The retry is a replay, and the provider is not called again.
  const auto replay = chat("idem-1");
  // A repeat under the same idempotency key answers 202, with the first attempt's status and
  // request id in the body.
  EXPECT_EQ(replay.status, 202u);
  EXPECT_NE(replay.body.find(R"("original_http_status":200,"original_request_id":")" + request_id),
            std::string::npos)
      << replay.body;
  EXPECT_EQ(mock_->requests().size(), 1u);

  // Feedback on the answer is kept once per request and key.
  EXPECT_EQ(
      post("/v1/feedback", R"({"request_id":" )" + request_id + R"( ","score":"rating4"})").status,
      202u);
  EXPECT_EQ(db.scalar("SELECT score FROM kestro.request_feedback" + where), "rating_4");
  const auto unknown = post("/v1/feedback", R"({"request_id":"nope","score":"thumbs_up"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_NE(unknown.body.find("RESOURCE_NOT_FOUND"), std::string::npos);
  // This key lacks cost:estimate.
  EXPECT_EQ(post("/v1/cost/estimate", "{}").status, 403u);
}

// Each case queues one error answer on the mock. Whatever status the client receives, the log row
// records http_status 502 and the case's error code. Each case uses its own key, and retrying that
// key at once returns 200, so the failed attempt did not keep its idempotency claim.
TEST_F(Gateway, ProviderFailuresAreAnsweredByKindAndReleaseTheClaim) {
  struct Case {
    std::string name;
    std::uint16_t mock_status;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Unauthorized", 401, 502, "PROVIDER_AUTH_FAILED"},
      {"RateLimited", 429, 502, "PROVIDER_RATE_LIMITED"},
      {"ServerError", 503, 503, "PROVIDER_UNAVAILABLE"},
  };
  Db db(db_url_);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mock_->push(ts::MockAnswer::json(c.mock_status, R"({"error":{"message":"no"}})"));
    const std::string key = "fail-" + std::to_string(++n);
    const auto r = chat(key);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
    const auto body = boost::json::parse(r.body).as_object();
    const std::string request_id(body.at("error").as_object().at("request_id").as_string());
    EXPECT_EQ(db.scalar("SELECT status || ' ' || http_status || ' ' || error_code FROM "
                        "kestro.request_logs WHERE request_id = '" +
                        request_id + "'"),
              "error 502 " + c.code);
    // Released: the same request goes through at once.
    EXPECT_EQ(chat(key).status, 200u);
  }
}

// An unknown model (422) and a blank message content (400, naming the field by index) are both
// refused before any provider call. So no log row is written and the mock sees no request.
TEST_F(Gateway, RefusalsBeforeTheCallWriteNoLog) {
  Db db(db_url_);
  const auto no_route =
      post("/v1/chat/completions",
           R"({"model":"unknown","messages":[{"role":"user","content":"x"}]})", "r-1");
  EXPECT_EQ(no_route.status, 422u);
  EXPECT_NE(no_route.body.find("NO_ROUTE_AVAILABLE"), std::string::npos);
  const auto empty = post("/v1/chat/completions",
                          R"({"model":"gpt-mock","messages":[{"role":"user","content":"a"},)"
                          R"({"role":"user","content":"  "}]})",
                          "r-2");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_NE(empty.body.find(R"("param":"messages.1.content")"), std::string::npos) << empty.body;
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kestro.request_logs"), "0");
  EXPECT_EQ(mock_->requests().size(), 0u);
}

// All cases refer to the one served request. A request id of 129 bytes is refused. Comments are
// limited in characters: 500 'é' pass, while 501 characters do not. Accepted posts answer 202 with
// an empty body. The stored spelling rating_4 is refused as a JSON error even with an unknown id.
// The array form needs three elements, the third being the comment.
TEST_F(Gateway, FeedbackChecksItsBodyAndKeepsOneRowPerRequest) {
  const auto served = chat("fb-1");
  ASSERT_EQ(served.status, 200u);
  const std::string request_id(
      boost::json::parse(served.body).as_object().at("request_id").as_string());
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string code;
  };
  std::string comment_500;
  // Each 'é' is two bytes in UTF-8, so the 500-character comment is 1,000 bytes long.
  for (int i = 0; i < 500; ++i) comment_500 += "\u00e9";
  const std::vector<Case> cases = {
      {"BlankRequestId", R"({"request_id":"   ","score":"thumbs_up"})", 400, "FEEDBACK_INVALID"},
      {"RequestIdOf129Bytes", R"({"request_id":")" + std::string(129, 'a') +
                                   R"(","score":"thumbs_up"})",
       400, "FEEDBACK_INVALID"},
      {"StoredSpellingRefused", R"({"request_id":"x","score":"rating_4"})", 400, "INVALID_JSON"},
      {"CommentOf501Characters",
       R"({"request_id":")" + request_id + R"(","score":"thumbs_up","comment":")" + comment_500 +
           R"(x"})",
       400, "FEEDBACK_INVALID"},
      {"CommentOf500AccentedCharacters",
       R"({"request_id":")" + request_id + R"(","score":"thumbs_up","comment":")" + comment_500 +
           R"("})",
       202, ""},
      {"ArrayForm", R"([")" + request_id + R"(","rating2",null])", 202, ""},
      {"ArrayOfTwo", R"([")" + request_id + R"(","rating2"])", 400, "INVALID_JSON"},
      {"SecondScoreReplacesTheFirst",
       R"({"request_id":")" + request_id + R"(","score":"thumbs_down"})", 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post("/v1/feedback", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.code.empty()) {
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
    }
  }
  Db db(db_url_);
  // Each accepted post rewrote the request's single row. The last one had no comment, so the
  // earlier accented comment is gone as well.
  EXPECT_EQ(db.scalar("SELECT count(*) || ' ' || min(score) || ' ' || "
                      "coalesce(min(comment_redacted), 'none') FROM kestro.request_feedback"),
            "1 thumbs_down none");
}

// A positional array body of ten elements, starting with the model, the messages as [role,
// content] pairs, and stream. A nine-element array is refused.
TEST_F(Gateway, AnArrayChatBodyIsTheSameRequestAsItsObject) {
  const std::string as_array =
      R"(["gpt-mock",[["user","hola"]],false,null,null,null,null,false,null,null])";
  ASSERT_EQ(chat("arr-1").status, 200u);
  // Under the same key the array form is a retry of the object form, not another request.
  const auto replay = post("/v1/chat/completions", as_array, "arr-1");
  EXPECT_EQ(replay.status, 202u) << replay.body;
  const auto served = post("/v1/chat/completions", as_array, "arr-2");
  ASSERT_EQ(served.status, 200u) << served.body;
  const auto answer = boost::json::parse(served.body);
  const auto& message =
      answer.as_object().at("choices").as_array().at(0).as_object().at("message").as_object();
  EXPECT_EQ(message.at("content").as_string(), "hola");
  // Only arr-1's first call and arr-2 reached the provider; the replay did not.
  EXPECT_EQ(mock_->requests().size(), 2u);
  const auto nine = post("/v1/chat/completions",
                         R"(["gpt-mock",[["user","hola"]],false,null,null,null,null,false,null])",
                         "arr-3");
  EXPECT_EQ(nine.status, 400u);
  EXPECT_NE(nine.body.find("INVALID_JSON"), std::string::npos) << nine.body;
}

// 64 threads send the identical request under one key at the same time. Exactly one reaches the
// provider and gets 200; the rest get 202 or 429.
TEST_F(Gateway, ConcurrentRetriesCallTheProviderOnce) {
  const auto statuses = concurrently(64, true);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200u), 1);
  for (unsigned s : statuses) EXPECT_TRUE(s == 200u || s == 202u || s == 429u) << s;
  EXPECT_EQ(mock_->requests().size(), 1u);
}

// A cap that holds a handful of requests' estimates (1,503 micro-dollars each) while each costs
// 120: money charged equals usage recorded, and the cap is never passed.
// A conversation created by the test's key, or by `principal` when given, with `status`.
std::string seed_conversation(Db& db, const domain::OrgId& org, const std::string& principal,
                              std::string_view status = "active") {
  // Inserts a conversation row directly with SQL and returns its id. principal is stored as the
  // creator, normally the test key's id, and status defaults to active.
  const std::string id = domain::ConversationId::new_id().str();
  db.scalar("INSERT INTO kestro.conversations (id, organization_id, created_by_principal, title, "
            "status) VALUES ('" + id + "', '" + org.str() + "', '" + principal + "', 't', '" +
            std::string(status) + "') RETURNING id");
  return id;
}

TEST_F(Gateway, ANamedConversationIsCheckedFirstAndGetsTheTurnAfterTheAnswer) {
  Db db(db_url_);
  const std::string own = seed_conversation(db, org_, key_id_.str());
  // Three messages, system, user and user, with the conversation id carried in the body.
  const auto with_conversation = [](const std::string& id) {
    return R"({"model":"gpt-mock","messages":[{"role":"system","content":"s"},)"
           R"({"role":"user","content":"primera"},{"role":"user","content":"hola"}],)"
           R"("conversation_id":")" + id + R"("})";
  };
  const auto served = post("/v1/chat/completions", with_conversation(own), "conv-1");
  ASSERT_EQ(served.status, 200u) << served.body;
  const std::string request_id(
      boost::json::parse(served.body).as_object().at("request_id").as_string());
  const std::string of_own = " FROM kestro.conversation_messages WHERE conversation_id = '" + own +
                             "'";
  // Only the last user message is stored, at sequence 0 with the 5 input tokens. The assistant
  // reply follows at sequence 1 with the 7 output tokens. Both rows carry the request id and a
  // model.
  EXPECT_EQ(db.scalar("SELECT string_agg(role || ':' || sequence || ':' || request_id || ':' || "
                      "coalesce(tokens_input::text, '-') || ':' || "
                      "coalesce(tokens_output::text, '-') || ':' || (model_id IS NOT NULL), ' ' "
                      "ORDER BY sequence)" + of_own),
            "user:0:" + request_id + ":5:-:true assistant:1:" + request_id + ":-:7:true");

  // Refusals release the claim: the same request is refused again, never replayed.
  const std::string archived = seed_conversation(db, org_, key_id_.str(), "archived");
  // A well-formed key id that is not the test key's, so this conversation belongs to another
  // principal.
  const std::string foreign = seed_conversation(db, org_, "key_" + std::string(26, 'a'));
  struct Case {
    std::string name;
    std::string conversation_id;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"Malformed", "conv_123", 404, "CONVERSATION_NOT_FOUND"},
      {"Unknown", domain::ConversationId::new_id().str(), 404, "CONVERSATION_NOT_FOUND"},
      {"AnotherKeys", foreign, 403, "CONVERSATION_FORBIDDEN"},
      {"Archived", archived, 422, "CONVERSATION_ARCHIVED"},
  };
  // Each refused case is sent twice under its own key. The second send is refused the same way
  // instead of replayed, and the provider still has only the one served call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = post("/v1/chat/completions", with_conversation(c.conversation_id),
                          "conv-" + c.name);
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(mock_->requests().size(), 1u);

  // An empty answer: the user message is kept, the assistant's refused and logged.
  mock_->push(ts::MockAnswer::json(
      200, R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[)"
           R"({"index":0,"message":{"role":"assistant","content":""},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"));
  const std::string second = seed_conversation(db, org_, key_id_.str());
  EXPECT_EQ(post("/v1/chat/completions", with_conversation(second), "conv-empty").status, 200u);
  EXPECT_EQ(db.scalar("SELECT string_agg(role, ' ') FROM kestro.conversation_messages WHERE "
                      "conversation_id = '" + second + "'"),
            "user");
  EXPECT_TRUE(server_->wait_for_output("invalid:content vacío"));
}

// Each request's estimate is 1,503 micro-dollars. A 6,000 cap can hold 3 at once (4,509) but not 4
// (6,012), while each actual charge is 120.
class GatewayUnderCap : public Gateway {
 protected:
  std::uint64_t cap_limit_micros() const override { return 6'000; }
};

// 100 requests with distinct keys race against the cap, and each gets 200 or 403. Cap usage, usage
// records and budget events must sum to the same amount, at or below 0.006 USD. At least one
// request is served, and there is one usage row per 200.
TEST_F(GatewayUnderCap, ConcurrentRequestsNeverPassTheCap) {
  const auto statuses = concurrently(100, false);
  for (unsigned s : statuses) EXPECT_TRUE(s == 200u || s == 403u) << s;
  Db db(db_url_);
  const std::string used =
      db.scalar("SELECT coalesce(sum(used_usd), 0)::text FROM kestro.instance_financial_cap_usage");
  EXPECT_EQ(db.scalar("SELECT coalesce(sum(cost_usd), 0)::text FROM kestro.usage_records"),
            used == "0" ? "0" : used);
  EXPECT_EQ(db.scalar("SELECT coalesce(sum(cost_usd), 0)::text FROM "
                      "kestro.budget_accounting_events"),
            used == "0" ? "0" : used);
  EXPECT_EQ(db.scalar("SELECT (coalesce(sum(used_usd), 0) <= 0.006)::text FROM "
                      "kestro.instance_financial_cap_usage"),
            "true");
  const auto served = std::count(statuses.begin(), statuses.end(), 200u);
  EXPECT_GT(served, 0);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM kestro.usage_records"), std::to_string(served));
}

}  // namespace
}  // namespace gateway_chat_completions_pgtest
}  // namespace kestro
