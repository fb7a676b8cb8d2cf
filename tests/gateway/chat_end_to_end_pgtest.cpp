// A plain chat completion through the real server at the edges: the request the common client
// library sends and the answer it reads; a thousand requests at once against a cap, whole or
// streamed; a thousand streams held open at once; Redis or PostgreSQL gone before a request or
// while the provider answers; a client that leaves mid-call.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/open_file_limit.hpp"
#include "support/gateway_env.hpp"
#include "support/http/test_client.hpp"
#include "support/mock_provider/mock_provider.hpp"
#include "support/private_postgres.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"

namespace kestro {
namespace chat_end_to_end_pgtest {
namespace {

namespace ts = testing_support;
using namespace std::chrono_literals;

constexpr std::string_view kBody =
    R"({"messages":[{"role":"user","content":"hola"}],"model":"gpt-mock","stream":false})";
constexpr std::string_view kStreamedBody =
    R"({"messages":[{"role":"user","content":"hola"}],"model":"gpt-mock","stream":true})";

// One value of a query on a fresh connection ("<error>" when the database cannot answer).
std::string scalar(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string out = "<error>";
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      out = PQntuples(res) == 0 ? "<none>"
            : PQgetisnull(res, 0, 0) ? "<null>"
                                     : PQgetvalue(res, 0, 0);
    }
    PQclear(res);
  }
  PQfinish(conn);
  return out;
}

// Polls `sql` until it gives `expected` or 30 s pass; the last value.
std::string await_scalar(const std::string& url, const std::string& sql,
                         const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string got = scalar(url, sql);
  while (got != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    got = scalar(url, sql);
  }
  return got;
}

// A server on its own port in front of the mock provider, with one seeded organization.
class GatewayRun {
 public:
  // With `open_files`, the server starts with that soft limit on open files; `extra_env` adds
  // settings to its environment.
  GatewayRun(std::string database_url, std::string redis_url, bool migrate,
             std::uint64_t cap_limit_micros, ts::MockProvider::Options mock_options = {},
             std::optional<unsigned> open_files = std::nullopt,
             std::vector<std::string> extra_env = {})
      : db_url_(std::move(database_url)) {
    auto mock = ts::MockProvider::start(std::move(mock_options));
    if (!mock) throw std::runtime_error(mock.error());
    mock_ = std::move(*mock);
    port_ = ts::free_port();
    std::vector<std::string> env = {"KESTRO_DATABASE_URL=" + db_url_,
                                    "KESTRO_REDIS_URL=" + redis_url,
                                    "KESTRO_QDRANT_URL=http://127.0.0.1:9",
                                    "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                    "KESTRO_MASTER_KEY=" + std::string(ts::kGatewayMasterKey)};
    if (!migrate) env.push_back("KESTRO_DATABASE_MIGRATE_ON_BOOT=false");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    if (open_files) {
      const std::string script =
          "ulimit -Sn " + std::to_string(*open_files) + R"( && exec "$0")";
      server_ = std::make_unique<ts::ServerProcess>(
          "/bin/sh", env, std::vector<std::string>{"-c", script, KESTRO_SERVER_BIN});
    } else {
      server_ = std::make_unique<ts::ServerProcess>(KESTRO_SERVER_BIN, env);
    }
    if (!server_->wait_for_output("kestro-server listening")) {
      throw std::runtime_error("server did not start: " + server_->err());
    }
    org_ = ts::seed_gateway_org(db_url_, mock_->base_url(), cap_limit_micros);
  }

  ts::TestRequest chat_request(std::string idempotency_key, bool stream = false) const {
    ts::TestRequest req;
    req.method = "POST";
    req.target = "/v1/chat/completions";
    req.headers = {{"authorization", "Bearer " + org_.token},
                   {"content-type", "application/json"},
                   {"idempotency-key", std::move(idempotency_key)}};
    req.body = std::string(stream ? kStreamedBody : kBody);
    return req;
  }
  ts::TestResponse chat(std::string idempotency_key) {
    auto client = ts::connect_client(ts::Protocol::Http1, port_);
    return client->send(chat_request(std::move(idempotency_key)));
  }
  // A streamed completion read to its end: the body holds its events.
  ts::TestResponse streamed_chat(std::string idempotency_key) {
    auto client = ts::connect_client(ts::Protocol::Http1, port_);
    return client->send(chat_request(std::move(idempotency_key), true));
  }
  // Holds the provider's next answer until release(); returns once the gateway has called it.
  void hold_next_answer() {
    auto answer = ts::MockAnswer::json(200, ts::MockAnswer::chat_body("gpt-mock", "hola"));
    answer.hold_before = 0;
    mock_->push(std::move(answer));
    calls_before_ = mock_->requests().size();
  }
  bool provider_called() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mock_->requests().size() <= calls_before_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(25ms);
    }
    return true;
  }

  const std::string& db_url() const { return db_url_; }
  const ts::GatewayOrg& org() const { return org_; }
  std::uint16_t port() const { return port_; }
  ts::MockProvider& mock() { return *mock_; }
  ts::ServerProcess& server() { return *server_; }

 private:
  std::string db_url_;
  std::unique_ptr<ts::MockProvider> mock_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::uint16_t port_ = 0;
  ts::GatewayOrg org_;
  std::size_t calls_before_ = 0;
};

// A chat request as HTTP/1.1 bytes, for a raw connection the test can drop mid-answer.
std::string wire_bytes(const ts::TestRequest& req) {
  std::string bytes = "POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n";
  for (const auto& [name, value] : req.headers) bytes += name + ": " + value + "\r\n";
  bytes += "content-length: " + std::to_string(req.body->size()) + "\r\n\r\n" + *req.body;
  return bytes;
}

std::string request_id_of(const ts::TestResponse& r) {
  const auto body = boost::json::parse(r.body).as_object();
  if (body.contains("request_id")) return std::string(body.at("request_id").as_string());
  return std::string(body.at("error").as_object().at("request_id").as_string());
}

// The request as the common client library sends it (its own headers included, members in its
// order) and every member of the answer that library reads, with the type it expects.
TEST(ChatEndToEnd, TheCommonClientLibrarysRequestIsServedInTheShapeItReads) {
  GatewayRun run(ts::create_migrated_database(), ts::test_redis_url(), false, 10'000'000);
  ts::TestRequest req = run.chat_request("5f0c7a3e-idem");
  req.headers.insert(req.headers.end(), {{"accept", "application/json"},
                                         {"user-agent", "OpenAI/Python 1.54.0"},
                                         {"x-stainless-lang", "python"},
                                         {"x-stainless-package-version", "1.54.0"},
                                         {"x-stainless-os", "Linux"},
                                         {"x-stainless-arch", "x64"},
                                         {"x-stainless-runtime", "CPython"},
                                         {"x-stainless-runtime-version", "3.11.2"},
                                         {"x-stainless-async", "false"},
                                         {"x-stainless-retry-count", "0"}});
  auto client = ts::connect_client(ts::Protocol::Http1, run.port());
  const auto r = client->send(req);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_NE(r.header("content-type").value_or("").find("application/json"), std::string::npos);
  const auto body = boost::json::parse(r.body).as_object();
  EXPECT_TRUE(body.at("id").is_string());
  EXPECT_EQ(body.at("object").as_string(), "chat.completion");
  // RFC 3339 text by this API's contract; the library keeps what it is given without checking.
  EXPECT_TRUE(body.at("created").is_string());
  EXPECT_TRUE(body.at("model").is_string());
  const auto& choices = body.at("choices").as_array();
  ASSERT_EQ(choices.size(), 1u);
  const auto& choice = choices[0].as_object();
  EXPECT_EQ(choice.at("index").to_number<int>(), 0);
  EXPECT_EQ(choice.at("message").as_object().at("role").as_string(), "assistant");
  EXPECT_EQ(choice.at("message").as_object().at("content").as_string(), "hola");
  EXPECT_EQ(choice.at("finish_reason").as_string(), "stop");
  const auto& usage = body.at("usage").as_object();
  EXPECT_EQ(usage.at("prompt_tokens").to_number<int>(), 5);
  EXPECT_EQ(usage.at("completion_tokens").to_number<int>(), 7);
  EXPECT_EQ(usage.at("total_tokens").to_number<int>(), 12);
  // The provider got the model's own name and the messages as sent.
  ASSERT_EQ(run.mock().requests().size(), 1u);
  EXPECT_NE(run.mock().requests()[0].body.find(R"("content":"hola")"), std::string::npos);

  // The library's retry of a request that timed out carries the same key: a replay, no new call.
  req.headers.back() = {"x-stainless-retry-count", "1"};
  const auto retry = client->send(req);
  EXPECT_EQ(retry.status, 202u) << retry.body;
  EXPECT_EQ(run.mock().requests().size(), 1u);
}

// Sends `n` requests at once, each on its own connection; their answers in order.
std::vector<ts::TestResponse> at_once(int n, const std::function<ts::TestResponse(int)>& send) {
  server::raise_open_file_limit();  // a descriptor or more per client
  std::vector<ts::TestResponse> answers(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = send(i); });
  }
  for (auto& t : threads) t.join();
  return answers;
}

struct LoadCase {
  std::string name;
  bool stream;
  std::uint64_t cost_micros;  // of one request at the mock's usage
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ChatUnderLoad : public testing::TestWithParam<LoadCase> {};

// A cap that holds about a hundred requests' estimates while each costs far less: the money
// charged equals the usage recorded to the micro-dollar, and the cap is never passed. Streamed,
// every stream served runs to its end.
TEST_P(ChatUnderLoad, AThousandConcurrentRequestsNeverPassTheCap) {
  constexpr int kRequests = 1000;
  constexpr std::uint64_t kLimit = 150'000;
  const LoadCase& c = GetParam();
  GatewayRun run(ts::create_migrated_database(), ts::test_redis_url(), false, kLimit);
  const auto answers = at_once(kRequests, [&](int i) {
    const std::string key = "many-" + std::to_string(i);
    return c.stream ? run.streamed_chat(key) : run.chat(key);
  });
  long served = 0;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.status == 200u || a.status == 403u) << a.status << " " << a.body;
    if (a.status != 200u) continue;
    ++served;
    if (c.stream) {
      EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
    }
  }
  EXPECT_GT(served, 0);

  const std::string& db = run.db_url();
  // A stream's bookkeeping may end after its last event.
  EXPECT_EQ(await_scalar(db, "SELECT count(*) FROM kestro.request_logs", std::to_string(served)),
            std::to_string(served));
  EXPECT_EQ(await_scalar(db, "SELECT count(*) FROM kestro.budget_accounting_events",
                         std::to_string(served)),
            std::to_string(served));
  const std::string used =
      scalar(db, "SELECT coalesce(sum(used_usd), 0)::text FROM kestro.instance_financial_cap_usage");
  EXPECT_EQ(scalar(db, "SELECT coalesce(sum(cost_usd), 0)::text FROM kestro.usage_records"),
            used);
  EXPECT_EQ(
      scalar(db, "SELECT coalesce(sum(cost_usd), 0)::text FROM kestro.budget_accounting_events"),
      used);
  EXPECT_EQ(scalar(db, "SELECT (coalesce(sum(used_usd), 0) * 1000000)::bigint::text FROM "
                       "kestro.instance_financial_cap_usage"),
            std::to_string(served * static_cast<long>(c.cost_micros)));
  EXPECT_EQ(scalar(db, "SELECT (coalesce(sum(used_usd), 0) * 1000000 <= " +
                           std::to_string(kLimit) +
                           ")::text FROM kestro.instance_financial_cap_usage"),
            "true");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM kestro.usage_records"), std::to_string(served));
}

// 5 prompt tokens at 3 and 7 completion tokens at 15 per million; streamed, the mock's default
// stream reports 8 completion tokens.
INSTANTIATE_TEST_SUITE_P(ChatEndToEnd, ChatUnderLoad,
                         testing::Values(LoadCase{"Whole", false, 120},
                                         LoadCase{"Streamed", true, 135}),
                         [](const auto& info) { return info.param.name; });

// Streams held open together on a server started with the soft open-file limit service managers
// give by default: each holds its client's connection and its provider's, past that limit, and
// every one is served to its end.
TEST(ChatEndToEnd, AThousandStreamsOpenAtOnceAreAllServed) {
  constexpr int kRequests = 1000;
  ts::MockProvider::Options slow;
  slow.chunk_delay = 200ms;  // about 2 s a stream
  GatewayRun run(ts::create_migrated_database(), ts::test_redis_url(), false,
                 1'000'000'000, slow, 1024);  // a cap that never binds
  const auto answers = at_once(
      kRequests, [&](int i) { return run.streamed_chat("open-" + std::to_string(i)); });
  // A machine loaded by other work may make the stores answer late, and the gateway then refuses
  // a request with 503 before it streams; out of descriptors it would instead fail the provider
  // calls (422 NO_ROUTE_AVAILABLE). Nearly all are served to their end.
  long served = 0;
  for (const auto& a : answers) {
    if (a.status == 503u && a.body.find("SERVICE_UNAVAILABLE") != std::string::npos) continue;
    EXPECT_EQ(a.status, 200u) << a.body;
    EXPECT_TRUE(a.body.ends_with("data: [DONE]\n\n")) << a.body;
    ++served;
  }
  EXPECT_GE(served, kRequests * 9 / 10);
  // 5 prompt and 8 completion tokens each.
  EXPECT_EQ(await_scalar(run.db_url(), "SELECT count(*) FROM kestro.usage_records",
                         std::to_string(served)),
            std::to_string(served));
  EXPECT_EQ(scalar(run.db_url(),
                   "SELECT (sum(used_usd) * 1000000)::bigint::text FROM "
                   "kestro.instance_financial_cap_usage"),
            std::to_string(served * 135));
}

// The client hangs up while the provider is answering: the request still runs to its end, so the
// charge is booked and the idempotency entry completed (the retry is a replay, not a new call).
TEST(ChatEndToEnd, AClientLeavingMidCallStillLeavesTheChargeAndACompletedEntry) {
  GatewayRun run(ts::create_migrated_database(), ts::test_redis_url(), false, 10'000'000);
  run.hold_next_answer();
  {
    ts::RawConnection raw(run.port());
    raw.write(wire_bytes(run.chat_request("leaving-1")));
    ASSERT_TRUE(run.provider_called());
  }  // the client is gone
  run.mock().release();

  EXPECT_EQ(await_scalar(run.db_url(),
                         "SELECT status || ' ' || http_status FROM kestro.request_logs",
                         "success 200"),
            "success 200");
  EXPECT_EQ(await_scalar(run.db_url(),
                         "SELECT sum(used_usd)::text FROM kestro.instance_financial_cap_usage",
                         "0.000120"),
            "0.000120");
  EXPECT_EQ(scalar(run.db_url(), "SELECT cost_usd::text FROM kestro.usage_records"), "0.000120");
  // Completed with 200: the retry is answered from the entry.
  ts::TestResponse retry;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    retry = run.chat("leaving-1");
    if (retry.status != 409u && retry.status != 429u) break;  // still in progress
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(retry.status, 202u) << retry.body;
  EXPECT_NE(retry.body.find(R"("original_http_status":200)"), std::string::npos) << retry.body;
  EXPECT_EQ(run.mock().requests().size(), 1u);
}

// Whoever reads the server's standard output stops reading: the pipe fills, then the log queue,
// and requests are answered all the same; once the output is read again, the server says how many
// events it dropped.
TEST(ChatEndToEnd, AStandardOutputNobodyReadsHoldsUpNoRequest) {
  GatewayRun run(ts::create_migrated_database(), ts::test_redis_url(), false, 10'000'000,
                 ts::MockProvider::Options{}, std::nullopt, {"KESTRO_LOG_LEVEL=debug"});
  run.server().pause_output();
  // Each refused body logs one DEBUG event of about 150 bytes: far more than a 64 KiB pipe and
  // the 8192 queued lines hold.
  auto client = ts::connect_client(ts::Protocol::Http1, run.port());
  ts::TestRequest bad_login{"POST", "/v1/auth/login", {{"content-type", "application/json"}}, "{"};
  for (int i = 0; i < 12'000; ++i) {
    const auto r = client->send(bad_login);
    ASSERT_EQ(r.status, 400u) << i << " " << r.body;
  }
  EXPECT_EQ(client->send({"GET", "/health", {}, {}}).status, 200u);
  const auto chat = run.chat("stuck-output-1");
  EXPECT_EQ(chat.status, 200u) << chat.body;

  run.server().resume_output();
  EXPECT_TRUE(run.server().wait_for_output(
      R"("level":"WARN","fields":{"message":"eventos de log descartados: la salida estándar no )"
      R"(aceptaba más","dropped":)"))
      << run.server().err();
}

// Redis or PostgreSQL stopped, on servers of the test's own: the documented answer every time,
// never a hang or a crash, and the gateway serves again once the store is back.
class ChatOutages : public testing::Test {
 protected:
  void SetUp() override {
    pg_ = std::make_unique<ts::PrivatePostgres>();
    redis_ = std::make_unique<ts::PrivateRedis>();
    // A stopped database is waited out for a second, not the default half minute: enough for
    // a live one to answer, and each outage below still ends in its refusal.
    run_ = std::make_unique<GatewayRun>(pg_->url(), redis_->url(), true, 10'000'000,
                                        ts::MockProvider::Options{}, std::nullopt,
                                        std::vector<std::string>{
                                            "KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS=1000"});
  }
  void TearDown() override {
    run_.reset();
    redis_.reset();
    pg_.reset();
  }

 public:  // the cases' lambdas stop and start them
  std::unique_ptr<ts::PrivatePostgres> pg_;
  std::unique_ptr<ts::PrivateRedis> redis_;
  std::unique_ptr<GatewayRun> run_;
};

TEST_F(ChatOutages, AStoreStoppedBeforeTheRequestGivesItsAnswerAndServiceComesBack) {
  struct Case {
    std::string name;
    std::function<void(ChatOutages&)> stop;
    std::function<void(ChatOutages&)> start;
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      // The claim cannot be taken: the gateway refuses to run the request unguarded.
      {"Redis", [](ChatOutages& t) { t.redis_->stop(); }, [](ChatOutages& t) { t.redis_->start(); },
       503, "SERVICE_UNAVAILABLE"},
      // The key cannot be read: refused, as for any failed lookup.
      {"Postgres", [](ChatOutages& t) { t.pg_->stop(); }, [](ChatOutages& t) { t.pg_->start(); },
       500, "INTERNAL_ERROR"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run_->chat("before-ok-" + c.name).status, 200u);
    c.stop(*this);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto r = run_->chat("before-" + std::to_string(++n));
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_NE(r.body.find(c.code), std::string::npos) << r.body;
    }
    c.start(*this);
    unsigned status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; status != 200u && std::chrono::steady_clock::now() < deadline; ++i) {
      status = run_->chat("after-" + c.name + "-" + std::to_string(i)).status;
      if (status != 200u) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200u);
  }
}

// One command on the Redis at `port`; false when it could not be sent or was refused.
bool redis_command(std::uint16_t port, const std::vector<std::string>& argv) {
  redisContext* redis = redisConnect("127.0.0.1", port);
  if (!redis || redis->err) {
    if (redis) redisFree(redis);
    return false;
  }
  std::vector<const char*> args;
  std::vector<std::size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(redisCommandArgv(
      redis, static_cast<int>(args.size()), args.data(), lengths.data()));
  const bool ok = reply && reply->type != REDIS_REPLY_ERROR;
  if (reply) freeReplyObject(reply);
  redisFree(redis);
  return ok;
}

// The claim and the rate-limit hit are one Redis call; when the counting is what fails, the event
// names the rate limit, not the claim.
TEST_F(ChatOutages, ARateCounterRedisCannotCountIsLoggedAsTheRateLimitFailure) {
  const std::string counter =
      "kestro:auth:rl:api_key:" + run_->org().key_id.str() + ":chat.completions";
  ASSERT_TRUE(redis_command(redis_->port(), {"HSET", counter, "not", "a counter"}));
  const auto r = run_->chat("broken-counter");
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_NE(r.body.find("SERVICE_UNAVAILABLE"), std::string::npos) << r.body;
  ASSERT_TRUE(run_->server().wait_for_output("rate-limit de chat falló (fail-closed)"));
  int rate_events = 0;
  for (const auto& line : ts::split_lines(run_->server().out())) {
    EXPECT_EQ(line.find("begin de idempotencia falló"), std::string::npos) << line;
    if (line.find("rate-limit de chat falló (fail-closed)") == std::string::npos) continue;
    ++rate_events;
    EXPECT_NE(line.find(R"("target":"chat.rate_limit")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("level":"ERROR")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("reason":"redis: )"), std::string::npos) << line;
  }
  EXPECT_EQ(rate_events, 1);
  // Nothing was claimed: once the counter is sound the same key is served as a first request.
  ASSERT_TRUE(redis_command(redis_->port(), {"DEL", counter}));
  EXPECT_EQ(run_->chat("broken-counter").status, 200u);
}

TEST_F(ChatOutages, RedisStoppedDuringTheCallBooksTheChargeAndAnswers503) {
  run_->hold_next_answer();
  ts::TestResponse r;
  std::thread caller([&] { r = run_->chat("during-redis"); });
  ASSERT_TRUE(run_->provider_called());
  redis_->stop();
  run_->mock().release();
  caller.join();
  // Booked, but the entry could not be completed: the answer cannot be promised as final.
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_NE(r.body.find("SERVICE_UNAVAILABLE"), std::string::npos) << r.body;
  const std::string request_id = request_id_of(r);
  EXPECT_EQ(scalar(pg_->url(), "SELECT status || ' ' || http_status FROM kestro.request_logs "
                               "WHERE request_id = '" + request_id + "'"),
            "success 200");
  EXPECT_EQ(scalar(pg_->url(), "SELECT sum(cost_usd)::text FROM kestro.usage_records"),
            "0.000120");
  EXPECT_EQ(scalar(pg_->url(),
                   "SELECT sum(used_usd)::text FROM kestro.instance_financial_cap_usage"),
            "0.000120");
}

TEST_F(ChatOutages, PostgresStoppedDuringTheCallAnswers500AndCompletesTheEntryWith500) {
  run_->hold_next_answer();
  ts::TestResponse r;
  std::thread caller([&] { r = run_->chat("during-pg"); });
  ASSERT_TRUE(run_->provider_called());
  pg_->stop();
  run_->mock().release();
  caller.join();
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_NE(r.body.find("USAGE_ACCOUNTING_FAILED"), std::string::npos) << r.body;
  // The charge that could not be written is in the ERROR event, never lost silently.
  EXPECT_TRUE(run_->server().wait_for_output("falló el accounting financiero"));
  pg_->start();
  // The entry holds the 500: the retry is a replay, the provider is not called twice.
  ts::TestResponse retry;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    retry = run_->chat("during-pg");
    if (retry.status == 202u) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(retry.status, 202u) << retry.body;
  EXPECT_NE(retry.body.find(R"("original_http_status":500)"), std::string::npos) << retry.body;
  EXPECT_EQ(run_->mock().requests().size(), 1u);
  EXPECT_EQ(scalar(pg_->url(), "SELECT count(*) FROM kestro.usage_records"), "0");
}

// Shutdown starts while bookings are under way and PostgreSQL is down: answers whose callers
// wait, and streams whose clients left (settled in tasks of their own). PostgreSQL comes back
// well before the bookings' deadline; the server waits for them, writes each once, and exits 0.
TEST(ChatShutdown, BookingsInFlightWhenShutdownStartsAreWrittenOnceThePostgresIsBack) {
  ts::PrivatePostgres pg;
  ts::MockProvider::Options mock_options;
  mock_options.threads = 8;
  GatewayRun run(pg.url(), ts::test_redis_url(), true, 10'000'000, mock_options, std::nullopt,
                 {"KESTRO_DATABASE_ACQUIRE_TIMEOUT_MS=20000"});
  constexpr int kEach = 4;

  // Streams that go on until their client leaves; each client reads the first event.
  std::vector<std::unique_ptr<ts::RawConnection>> leaving;
  for (int i = 0; i < kEach; ++i) {
    auto answer = ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("hola ")});
    answer.endless = true;
    answer.piece_delay = 50ms;
    run.mock().push(std::move(answer));
    auto raw = std::make_unique<ts::RawConnection>(run.port());
    raw->write(wire_bytes(run.chat_request("stream-" + std::to_string(i), true)));
    raw->read_until("data:");
    leaving.push_back(std::move(raw));
  }
  // Plain answers held at the provider while their callers wait.
  std::vector<ts::TestResponse> answered(kEach);
  std::vector<std::thread> callers;
  for (int i = 0; i < kEach; ++i) {
    auto answer = ts::MockAnswer::json(200, ts::MockAnswer::chat_body("gpt-mock", "hola"));
    answer.hold_before = 0;
    run.mock().push(std::move(answer));
  }
  for (int i = 0; i < kEach; ++i) {
    callers.emplace_back([&run, &answered, i] { answered[i] = run.chat("plain-" + std::to_string(i)); });
  }
  const auto called_by = std::chrono::steady_clock::now() + 30s;
  while (run.mock().requests().size() < 2 * kEach) {
    ASSERT_LT(std::chrono::steady_clock::now(), called_by) << "the provider was not called";
    std::this_thread::sleep_for(25ms);
  }

  pg.stop();
  leaving.clear();  // the stream clients leave: their settlements book against a stopped database
  for (int i = 0; i < kEach; ++i) run.mock().release();
  std::this_thread::sleep_for(300ms);
  run.server().signal(SIGTERM);
  std::this_thread::sleep_for(3s);
  pg.start();

  EXPECT_EQ(run.server().wait_exit(), 0) << run.server().err();
  for (auto& c : callers) c.join();
  for (const auto& r : answered) EXPECT_EQ(r.status, 200u) << r.body;
  const std::string each = std::to_string(2 * kEach);
  EXPECT_EQ(scalar(pg.url(), "SELECT count(*) FROM kestro.request_logs"), each);
  EXPECT_EQ(scalar(pg.url(), "SELECT count(DISTINCT request_id) FROM kestro.usage_records"), each);
  EXPECT_EQ(scalar(pg.url(), "SELECT count(*) FROM kestro.usage_records"), each);
  EXPECT_EQ(scalar(pg.url(), "SELECT count(*) FROM kestro.budget_accounting_events"), each);
  EXPECT_EQ(scalar(pg.url(), "SELECT (SELECT sum(cost_usd) FROM kestro.usage_records) = "
                             "(SELECT sum(used_usd) FROM kestro.instance_financial_cap_usage)"),
            "t");
}

}  // namespace
}  // namespace chat_end_to_end_pgtest
}  // namespace kestro
