// Streamed chat completions through the real server process, PostgreSQL, Redis and the mock
// provider, over HTTP/1.1 and HTTP/2: the exact events, the rows each end leaves and the replay of
// its settled status; redaction and blocks across chunks; provider failures, the cost ceiling and
// a dead idempotency store after the headers; clients that leave before or after the usage or
// while the bookkeeping runs; and the claim kept alive while the provider holds the stream.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "application/usecases/chat/chat_claim.hpp"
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
#include "support/run_blocking.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"

namespace kestro {
namespace chat_stream_pgtest {
namespace {

namespace asio = boost::asio;
namespace ts = testing_support;
using namespace std::chrono_literals;

// Handed to the server process as KESTRO_MASTER_KEY; the credential seeded below is sealed
// separately, by a LocalKekSecretProvider built in seed().
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
// Stored as the seeded model's metadata; the cost checks below come from these rates: 5 prompt
// tokens at 3 plus 7 completion tokens at 15 per million is 15 + 105 = 120 micro-dollars, read
// back as "0.000120".
constexpr auto kPricing =
    R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})";
// Provider chunk that sets the assistant role with no text; the gateway relays it as a
// message.delta whose content is null.
constexpr std::string_view kRoleChunk = R"({"choices":[{"index":0,"delta":{"role":"assistant"}}]})";
// Provider chunk that finishes choice 0; it comes out as message.completed with finish_reason
// "stop".
constexpr std::string_view kStopChunk =
    R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
// Usage-only chunk with no choices; its 5 and 7 tokens are the ones every "5 7" log and "0.000120"
// cost assertion expects.
constexpr std::string_view kUsageChunk =
    R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";

// One blocking libpq connection to the test database, used beside the server to read what it wrote
// and to alter tables and locks; it owns the PGconn, so copying is disabled and the destructor
// finishes it.
class Db {
 public:
  explicit Db(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  ~Db() { PQfinish(conn_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  std::string scalar(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    // Starts as the error text and is overwritten only for the two success statuses.
    std::string out = "<" + std::string(PQresultErrorMessage(res)) + ">";
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      out = PQntuples(res) > 0 ? (PQgetisnull(res, 0, 0) ? "<null>" : PQgetvalue(res, 0, 0))
                               : "<none>";
    } else if (PQresultStatus(res) == PGRES_COMMAND_OK) {
      out = "ok";
    }
    PQclear(res);
    return out;
  }
  // Polls `sql` until it gives `expected` or 30 s passed; its last answer.
  std::string await(const std::string& sql, const std::string& expected) {
    // Used for rows the server writes after the stream has ended; returning the last answer lets
    // the EXPECT_EQ around it print what was actually there.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string got = scalar(sql);
    while (got != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
      got = scalar(sql);
    }
    return got;
  }

 private:
  PGconn* conn_;
};

// One server-sent event split into its event name and its single data line.
struct Event {
  std::string name;  // empty for the terminal marker
  std::string data;
};

// Reads an optional "event: " line and then a "data: " line; "event: usage.completed\ndata:
// {...}\n\n" gives the name and the JSON, while "data: [DONE]\n\n" gives an empty name and data
// "[DONE]". Any further data lines are ignored.
Event parse_event(const std::string& raw) {
  Event e;
  std::string_view rest(raw);
  if (rest.starts_with("event: ")) {
    const auto eol = rest.find('\n');
    // 7 is the length of "event: "; the name runs up to the first newline.
    e.name = std::string(rest.substr(7, eol - 7));
    rest.remove_prefix(eol + 1);
  }
  if (rest.starts_with("data: ")) {
    const auto eol = rest.find('\n');
    // 6 is the length of "data: "; with no newline, eol is npos and substr takes the rest of the
    // text.
    e.data = std::string(rest.substr(6, eol - 6));
  }
  return e;
}

// Everything a test reads from one streamed request; request_id comes from the x-request-id header
// and is the key the SQL helpers use to find the request's rows.
struct Streamed {
  unsigned status = 0;
  std::optional<std::string> content_type;
  // On a non-200 head this holds the error body alone and events stays empty.
  std::vector<std::string> raw;  // each event as it came
  std::vector<Event> events;
  std::string request_id;

  // The text of choice 0's deltas, joined.
  std::string text() const {
    std::string out;
    for (const auto& e : events) {
      if (e.name != "message.delta") continue;
      const auto data = boost::json::parse(e.data).as_object();
      if (data.at("content").is_string()) out += data.at("content").as_string();
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The terminal marker has no name, so it is listed by its data, giving sequences like
    // {"message.delta", "error", "[DONE]"}.
    for (const auto& e : events) out.push_back(e.name.empty() ? e.data : e.name);
    return out;
  }
  // Every text value in the events' data but the ids (whose random letters and digits could
  // hold any short text), each apart.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // The lambda takes itself as `self` because a lambda cannot name itself for the recursion;
    // numbers, booleans and nulls are skipped, and members whose key ends in "id" are not
    // descended into.
    const auto walk = [&](const auto& self, const boost::json::value& v) -> void {
      if (const auto* str = v.if_string()) {
        out.emplace_back(*str);
      } else if (const auto* o = v.if_object()) {
        for (const auto& [name, member] : *o) {
          if (!name.ends_with("id")) self(self, member);
        }
      } else if (const auto* a = v.if_array()) {
        for (const auto& item : *a) self(self, item);
      }
    };
    for (const auto& e : events) {
      // Its data "[DONE]" is not JSON, so parsing it would throw.
      if (e.name.empty()) continue;  // the terminal marker
      walk(walk, boost::json::parse(e.data));
    }
    return out;
  }
  // The code of the first "error" event, or empty when there is none; the event's data must be an
  // object with a string "code", or parse/at/as_string throw.
  std::string error_code() const {
    for (const auto& e : events) {
      if (e.name == "error") {
        return std::string(boost::json::parse(e.data).as_object().at("code").as_string());
      }
    }
    return {};
  }
};

// One organization with a key, a provider at the mock, a priced cloud model and a cap; the
// server process renews held claims every 200 ms.
class StreamGateway : public testing::TestWithParam<ts::Protocol> {
 protected:
  // Uses the shared test Redis; StreamGatewayOwnRedis overrides this to pass a private one to
  // start().
  void SetUp() override { start(ts::test_redis_url()); }
  // The mock must be running before seed(), since the provider row stores its base URL; the
  // database is already migrated, hence migrate-on-boot false; the server starts last and the wait
  // for its "listening" line keeps requests from racing its startup.
  void start(const std::string& redis_url) {
    db_url_ = ts::create_migrated_database();
    auto mock = ts::MockProvider::start();
    ASSERT_TRUE(mock) << mock.error();
    mock_ = std::move(*mock);
    seed();
    port_ = ts::free_port();
    // Kept so the claim-renewal test can reach the same Redis directly.
    redis_url_ = redis_url;
    server_ = std::make_unique<ts::ServerProcess>(
        KESTRO_SERVER_BIN,
        std::vector<std::string>{"KESTRO_DATABASE_URL=" + db_url_, "KESTRO_REDIS_URL=" + redis_url,
                                 "KESTRO_QDRANT_URL=http://127.0.0.1:9",
                                 "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                 "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
                                 "KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
                                 "KESTRO_CHAT_CLAIM_RENEW_MS=200"});
    // On failure the server's stderr is printed.
    ASSERT_TRUE(server_->wait_for_output("kestro-server listening")) << server_->err();
  }
  // Only the server process is stopped here; the mock and other members go with the fixture.
  void TearDown() override { server_.reset(); }

  // Waits until the mock has closed every provider connection (30 s at most).
  void await_provider_let_go() {
    // Returns silently at the deadline; callers check connections_open() themselves afterwards.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (mock_->connections_open() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
    }
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // Blocks the calling thread on the future until the awaitable completes on ioc_, so some other
    // thread must be running ioc_, as seed() arranges.
    return *asio::co_spawn(ioc_, ts::detail::into_optional(std::move(op)), asio::use_future).get();
  }

  void seed() {
    // The work guard keeps ioc_.run() on the helper thread from returning while no coroutine is
    // queued between the run() calls below.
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

      // A fresh OrgId's text minus its first four characters makes the slug, e-mail, key prefix
      // and secret distinct for every test's database.
      const std::string suffix = std::string(domain::OrgId::new_id().view().substr(4));
      auto org = run(orgs.insert({"org-" + suffix, "Org"}));
      // A fatal ASSERT here returns from seed() only, marking the test failed; start() still goes
      // on to launch the server.
      ASSERT_TRUE(org);
      org_ = org->id;
      auto user = run(users.insert({org_, "owner-" + suffix + "@example.com", "Owner", "x"}));
      ASSERT_TRUE(user);
      const infra::Argon2PasswordHasher hasher(infra::Argon2Params{8, 1, 1});
      // The client authenticates with "<prefix>.<secret>" as its bearer token (see chat_request),
      // and only the Argon2 hash of the secret is stored.
      prefix_ = "ak_" + suffix.substr(0, 12);
      secret_ = "s3cret" + suffix;
      domain::ApiKey key{
          .id = domain::ApiKeyId::new_id(), .organization_id = org_, .owner_user_id = user->id};
      key.label = "test";
      key.prefix = prefix_;
      key.secret_hash = *hasher.hash(secret_);
      key.scopes = {"chat:write"};
      // A per-minute limit high enough that the many requests of one test are never throttled.
      key.rate_limit_rpm = 100'000;
      // Cloud is allowed because the seeded model is a cloud model.
      key.allowed_modes = {domain::RoutingMode::Cloud, domain::RoutingMode::Auto};
      key_id_ = key.id;
      ASSERT_TRUE(run(keys.insert(key)));

      auto provider = run(providers.insert({org_, "mock", mock_->base_url()}));
      ASSERT_TRUE(provider);
      // The only credential is the text "sk-mock", sealed for the ByokCredentials purpose before
      // it is stored.
      const infra::LocalKekSecretProvider secrets(
          1, app::SecretBytes::copy_of(std::vector<std::uint8_t>(32, 7)));
      auto sealed = secrets.seal(app::SecretPurpose::ByokCredentials,
                                 app::SecretBytes::copy_of(std::string_view("sk-mock")));
      ASSERT_TRUE(sealed);
      app::NewProviderCredential credential{.organization_id = org_, .provider_id = provider->id};
      credential.label = "main";
      credential.secret_envelope = std::move(*sealed);
      ASSERT_TRUE(run(credentials.insert(std::move(credential))));
      app::NewModel model{.organization_id = org_, .provider_id = provider->id};
      model.external_name = "gpt-mock";
      model.display_name = "Mock";
      model.max_output_tokens = 100;
      model.tier = domain::ModelTier::Balanced;
      model.locality = domain::ModelLocality::Cloud;
      // Carries the pricing that the cost assertions rely on.
      model.metadata_json = kPricing;
      ASSERT_TRUE(run(models.insert(std::move(model))));
      // 10,000,000 micros is 10 USD a month, far above the 0.000120 a single test request costs.
      app::NewFinancialCap cap{.organization_id = org_,
                               .usd_limit = domain::UsdAmount::from_micros(10'000'000),
                               .period = domain::BudgetPeriod::Month,
                               .created_by = user->id};
      ASSERT_TRUE(run(caps.insert(std::move(cap))));
    }
    // Dropping the guard lets ioc_.run() return once no work is left, so join() does not hang.
    guard.reset();
    io.join();
  }

  ts::TestRequest chat_request(const std::string& idempotency_key,
                               std::string extra = {}) const {
    ts::TestRequest req;
    req.method = "POST";
    req.target = "/v1/chat/completions";
    req.headers = {{"authorization", "Bearer " + prefix_ + "." + secret_},
                   {"content-type", "application/json"},
                   {"idempotency-key", idempotency_key}};
    req.body = R"({"model":"gpt-mock","messages":[{"role":"user","content":"hola"}],"stream":true)" +
               extra + "}";
    return req;
  }

  // Starts a stream and reads `limit` events of it (all when nullopt); the client is returned so
  // a test can drop it.
  Streamed stream(const std::string& key, std::unique_ptr<ts::TestClient>& client,
                  std::optional<std::size_t> limit = std::nullopt, std::string extra = {}) {
    // Each call opens a new connection with the protocol the test is instantiated for.
    client = ts::connect_client(GetParam(), port_);
    const ts::TestResponse head = client->start(chat_request(key, std::move(extra)));
    Streamed out;
    out.status = head.status;
    out.content_type = head.header("content-type");
    // Empty when the header is missing, which makes every SQL helper find no rows.
    out.request_id = head.header("x-request-id").value_or("");
    if (head.status != 200) {
      out.raw.push_back(head.body);
      return out;
    }
    // Stops at `limit` events or when next_event() yields nothing, i.e. the stream has ended.
    while (!limit || out.events.size() < *limit) {
      auto raw = client->next_event();
      if (!raw) break;
      out.raw.push_back(*raw);
      out.events.push_back(parse_event(*raw));
    }
    return out;
  }
  // Reads the whole stream; the client is dropped when this returns.
  Streamed stream(const std::string& key, std::string extra = {}) {
    std::unique_ptr<ts::TestClient> client;
    return stream(key, client, std::nullopt, std::move(extra));
  }

  // The status a retry of `key` replays, once its entry is settled: the request log can be
  // written a moment before the entry is marked complete, and until then a retry is answered 429
  // (in progress). 0 when the retry is not a replay.
  unsigned replayed_status(const std::string& key, std::string extra = {}) {
    const auto retry = [&] {
      return ts::connect_client(ts::Protocol::Http1, port_)->send(chat_request(key, extra));
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto r = retry();
    while (r.status == 429 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(25ms);
      r = retry();
    }
    if (r.status != 202) return 0;
    return static_cast<unsigned>(boost::json::parse(r.body)
                                     .as_object()
                                     .at("idempotency")
                                     .as_object()
                                     .at("original_http_status")
                                     .as_int64());
  }

  // Each log row becomes "status http_status error_code tokens_in tokens_out" with "-" for NULLs,
  // rows joined by "; "; a streamed success reads "success 200 - 5 7", and no row at all reads
  // "<null>".
  std::string log_of(Db& db, const std::string& request_id) {
    return db.scalar(
        "SELECT string_agg(status || ' ' || http_status || ' ' || coalesce(error_code, '-') || ' "
        "' || coalesce(tokens_input::text, '-') || ' ' || coalesce(tokens_output::text, '-'), "
        "'; ') FROM kestro.request_logs WHERE request_id = '" +
        request_id + "'");
  }
  // "<usage rows> <cost> <estimated> <accounting events>" of the request.
  std::string money_of(Db& db, const std::string& request_id) {
    // Usage rows and accounting events point at request_logs.id, so both are joined through the
    // log to match the request id string; a charged request reads "1 0.000120 false 1", an
    // uncharged one "0 - - 0".
    return db.scalar(
        "SELECT count(u.id) || ' ' || coalesce(max(u.cost_usd)::text, '-') || ' ' || "
        "coalesce(bool_or(u.cost_estimated)::text, '-') || ' ' || (SELECT count(*) FROM "
        "kestro.budget_accounting_events e JOIN kestro.request_logs l ON l.id = e.request_id "
        "WHERE l.request_id = '" +
        request_id +
        "') FROM kestro.usage_records u JOIN kestro.request_logs l ON l.id = u.request_id WHERE "
        "l.request_id = '" +
        request_id + "'");
  }

  // Runs only during seed(), on its helper thread.
  asio::io_context ioc_;
  std::string db_url_;
  std::string redis_url_;
  std::unique_ptr<ts::MockProvider> mock_;
  std::unique_ptr<ts::ServerProcess> server_;
  std::uint16_t port_ = 0;
  // Replaced by seed(); org_ scopes the policy update, key_id_ builds the Redis claim key.
  domain::OrgId org_ = domain::OrgId::new_id();
  domain::ApiKeyId key_id_ = domain::ApiKeyId::new_id();
  std::string prefix_;
  std::string secret_;
};

TEST_P(StreamGateway, NormalStreamIsRelayedBookedAndReplayed) {
  mock_->push(ts::MockAnswer::sse({std::string(kRoleChunk), ts::MockAnswer::delta_chunk("Hola"),
                                   ts::MockAnswer::delta_chunk(" mundo"), std::string(kStopChunk),
                                   std::string(kUsageChunk)}));
  // A single stream() call reads every event, through "[DONE]".
  const Streamed s = stream("normal");
  ASSERT_EQ(s.status, 200u);
  EXPECT_EQ(s.content_type, "text/event-stream");
  std::string body;
  for (const auto& raw : s.raw) body += raw;
  // The policy's default PII mode is redact: words wait until finished.
  EXPECT_EQ(body,
            "event: message.delta\n"
            R"(data: {"choice_index":0,"content":null,"role":"assistant"})"
            "\n\n"
            "event: message.delta\n"
            R"(data: {"choice_index":0,"content":"Hola ","role":null})"
            "\n\n"
            "event: message.delta\n"
            R"(data: {"choice_index":0,"content":"mundo","role":null})"
            "\n\n"
            "event: message.completed\n"
            R"(data: {"choice_index":0,"finish_reason":"stop"})"
            "\n\n"
            "event: usage.completed\n"
            R"(data: {"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,"estimated":false})"
            "\n\n"
            "data: [DONE]\n\n");
  // Exactly one upstream call, and it was itself streamed.
  ASSERT_EQ(mock_->requests().size(), 1u);
  EXPECT_NE(mock_->requests()[0].body.find(R"("stream":true)"), std::string::npos);

  Db db(db_url_);
  // The log row is written after the stream ends, so it is polled for.
  EXPECT_EQ(db.await("SELECT count(*) FROM kestro.request_logs WHERE request_id = '" +
                         s.request_id + "'",
                     "1"),
            "1");
  EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");
  // 5 prompt tokens at 3 and 7 completion tokens at 15 per million.
  EXPECT_EQ(money_of(db, s.request_id), "1 0.000120 false 1");
  // The replay gives back the stored 200 without a second provider call, which the next line
  // checks.
  EXPECT_EQ(replayed_status("normal"), 200u);
  EXPECT_EQ(mock_->requests().size(), 1u);
}

TEST_P(StreamGateway, UsageBesideTheChoicesKeepsTheTextAndIsChargedOnceFromTheLast) {
  // Usage with a choice goes out after that choice's events; only the last usage is charged.
  const auto chunk = [](std::string_view choice, std::string_view usage) {
    return R"({"choices":[)" + std::string(choice) + R"(],"usage":)" + std::string(usage) + "}";
  };
  constexpr std::string_view kLast =
      R"({"prompt_tokens":5,"completion_tokens":7,"total_tokens":12})";
  const std::string usage_event =
      "event: usage.completed\n"
      R"(data: {"prompt_tokens":5,"completion_tokens":7,"total_tokens":12,"estimated":false})"
      "\n\n";
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> names;
  };
  // The first case puts text, finish and usage in one chunk; the second reports growing usage in
  // every chunk, each one relayed as its own usage.completed event, while only the final 5/7 is
  // booked.
  const std::vector<Case> cases = {
      {"text, finish and usage in the last chunk",
       {std::string(kRoleChunk), ts::MockAnswer::delta_chunk("Hola "),
        chunk(R"({"index":0,"delta":{"content":"mundo"},"finish_reason":"stop"})", kLast)},
       {"message.delta", "message.delta", "message.delta", "message.completed", "usage.completed",
        "[DONE]"}},
      {"usage in every chunk",
       {chunk(R"({"index":0,"delta":{"role":"assistant"}})",
              R"({"prompt_tokens":5,"completion_tokens":0})"),
        chunk(R"({"index":0,"delta":{"content":"Hola "}})",
              R"({"prompt_tokens":5,"completion_tokens":1})"),
        chunk(R"({"index":0,"delta":{"content":"mundo"}})",
              R"({"prompt_tokens":5,"completion_tokens":2})"),
        chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})", kLast)},
       {"message.delta", "usage.completed", "message.delta", "usage.completed", "message.delta",
        "usage.completed", "message.completed", "usage.completed", "[DONE]"}},
  };
  Db db(db_url_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    mock_->push(ts::MockAnswer::sse(c.chunks));
    // A distinct key per case, since reusing one would replay the first case's answer.
    const Streamed s = stream("usage-beside-choices-" + std::to_string(i));
    ASSERT_EQ(s.status, 200u);
    EXPECT_EQ(s.names(), c.names);
    EXPECT_EQ(s.text(), "Hola mundo");
    // The last three events must be message.completed, the final usage, and "[DONE]".
    ASSERT_GE(s.raw.size(), 3u);
    EXPECT_EQ(s.raw[s.raw.size() - 3],
              "event: message.completed\n"
              R"(data: {"choice_index":0,"finish_reason":"stop"})"
              "\n\n");
    EXPECT_EQ(s.raw[s.raw.size() - 2], usage_event);
    EXPECT_EQ(db.await("SELECT count(*) FROM kestro.request_logs WHERE request_id = '" +
                           s.request_id + "'",
                       "1"),
              "1");
    EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");
    // One usage row and one accounting event, at 5 prompt and 7 completion tokens.
    EXPECT_EQ(db.await("SELECT count(*) FROM kestro.budget_accounting_events e JOIN "
                       "kestro.request_logs l ON l.id = e.request_id WHERE l.request_id = '" +
                           s.request_id + "'",
                       "1"),
              "1");
    EXPECT_EQ(money_of(db, s.request_id), "1 0.000120 false 1");
  }
}

TEST_P(StreamGateway, RedactsAcrossChunksAndBlocksOnThePolicy) {
  // E-mail and phone cut between chunks come out masked; line breaks stay.
  mock_->push(ts::MockAnswer::sse(
      {ts::MockAnswer::delta_chunk("Escribe a ana@exa"),
       ts::MockAnswer::delta_chunk("mple.com\no llama al 555 12"),
       ts::MockAnswer::delta_chunk("3 4567."), std::string(kUsageChunk)}));
  const Streamed redacted = stream("redact");
  ASSERT_EQ(redacted.status, 200u);
  EXPECT_EQ(redacted.text(), "Escribe a [REDACTED:email]\no llama al [REDACTED:phone].");
  // No event holds the unmasked text, not even a piece of it that was later masked.
  for (const auto& text : redacted.texts()) {
    EXPECT_EQ(text.find("ana@"), std::string::npos) << text;
    EXPECT_EQ(text.find("4567"), std::string::npos) << text;
  }
  Db db(db_url_);
  // One security event per match, ordered by time and then id; the expected text uses PostgreSQL's
  // jsonb formatting, with a space after each colon and comma.
  EXPECT_EQ(db.await("SELECT string_agg(metadata::text, ' | ' ORDER BY occurred_at, id) FROM "
                     "kestro.security_events WHERE request_id = '" +
                         redacted.request_id + "' AND rule_id = 'pii_output'",
                     R"({"mode": "redact", "category": "pii_output", "match_types": ["email"], "matches_count": 1} | {"mode": "redact", "category": "pii_output", "match_types": ["phone"], "matches_count": 1})"),
            R"({"mode": "redact", "category": "pii_output", "match_types": ["email"], "matches_count": 1} | {"mode": "redact", "category": "pii_output", "match_types": ["phone"], "matches_count": 1})");

  // The output policy in block mode stops the stream at the phrase.
  // The organization's policy row exists since its first request.
  EXPECT_EQ(db.scalar("UPDATE kestro.security_policies SET output_policy_mode = 'block' WHERE "
                      "organization_id = '" +
                      org_.str() + "'"),
            "ok");
  // "mal" and "ware" arrive in different chunks; the blocked word is held back and never sent,
  // while the finished "make " was already released.
  mock_->push(ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("Te explico: make mal"),
                                   ts::MockAnswer::delta_chunk("ware ahora"),
                                   std::string(kUsageChunk)}));
  const Streamed blocked = stream("block");
  ASSERT_EQ(blocked.status, 200u);
  EXPECT_EQ(blocked.text(), "Te explico: make ");
  EXPECT_EQ((std::vector<std::string>{"message.delta", "error", "[DONE]"}), blocked.names());
  EXPECT_EQ(blocked.error_code(), "OUTPUT_POLICY_BLOCKED");
  EXPECT_EQ(db.await("SELECT count(*) FROM kestro.request_logs WHERE request_id = '" +
                         blocked.request_id + "'",
                     "1"),
            "1");
  // Status "error" but HTTP 200, since the headers had gone out before the block; no usage had
  // arrived, so no tokens.
  EXPECT_EQ(log_of(db, blocked.request_id), "error 200 OUTPUT_POLICY_BLOCKED - -");
  // The replay reports 422 for the block rather than the 200 actually sent.
  EXPECT_EQ(replayed_status("block"), 422u);
}

TEST_P(StreamGateway, FailuresAndTheCeilingEndWithAnErrorEvent) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool truncated;     // the provider's body breaks off: a failure
    std::string extra;  // more request members
    std::string error;  // the error event's code; empty: the provider failure's own
    bool usage;         // a usage report came before the end
    unsigned replay;    // 0: released, the key streams again
  };
  // The first case breaks off before any usage, so nothing is charged and the key is released; the
  // second breaks off after usage; in the third, 0.000120 exceeds the 0.0001 ceiling.
  const std::vector<Case> cases = {
      {"failure before usage", {ts::MockAnswer::delta_chunk("hola")}, true, "", "", false, 0},
      {"failure after usage", {ts::MockAnswer::delta_chunk("hola"), std::string(kUsageChunk)},
       true, "", "", true, 502},
      {"cost above the ceiling",
       {ts::MockAnswer::delta_chunk("hola"), std::string(kUsageChunk)}, false,
       R"(,"max_cost_usd":0.0001)", "MAX_COST_EXCEEDED", true, 403},
  };
  Db db(db_url_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ts::MockAnswer::sse(c.chunks);
    if (c.truncated) {
      // sse() ends with a "[DONE]" piece; removing it and setting truncated makes the body break
      // off.
      answer.pieces.pop_back();  // no "[DONE]"
      answer.truncated = true;
    }
    mock_->push(std::move(answer));
    // The key is the case's index, taken by pointer difference within the vector.
    const std::string key = "k-" + std::to_string(&c - cases.data());
    const Streamed s = stream(key, c.extra);
    ASSERT_EQ(s.status, 200u);
    ASSERT_GE(s.events.size(), 2u);
    EXPECT_EQ(s.events.back().data, "[DONE]");
    EXPECT_EQ(s.events[s.events.size() - 2].name, "error");
    const std::string code = s.error_code();
    ASSERT_FALSE(code.empty());
    // An empty expected code accepts whatever code the provider failure produced; it is still
    // required to be non-empty above.
    if (!c.error.empty()) {
      EXPECT_EQ(code, c.error);
    }
    EXPECT_EQ(db.await("SELECT count(*) FROM kestro.request_logs WHERE request_id = '" +
                           s.request_id + "'",
                       "1"),
              "1");
    // Without usage there is neither charge nor replay: a second stream with the same key runs and
    // ends normally.
    if (!c.usage) {
      EXPECT_EQ(log_of(db, s.request_id), "error 200 " + code + " - -");
      EXPECT_EQ(money_of(db, s.request_id), "0 - - 0");
      const Streamed again = stream(key);  // released: the same key streams again
      EXPECT_EQ(again.status, 200u);
      EXPECT_EQ(again.events.back().data, "[DONE]");
      continue;
    }
    // With usage the request is charged once either way; a provider failure keeps its error code
    // but logs the tokens, while the ceiling case logs a success and replays 403.
    const bool provider_failed = c.error.empty();
    EXPECT_EQ(log_of(db, s.request_id),
              provider_failed ? "error 200 " + code + " 5 7" : std::string("success 200 - 5 7"));
    EXPECT_EQ(money_of(db, s.request_id), "1 0.000120 false 1");
    EXPECT_EQ(replayed_status(key, c.extra), c.replay);
  }
}

TEST_P(StreamGateway, ClientsLeavingAreSettledOnceAndTheProviderLetGo) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;  // then a delta "x" again and again
    std::size_t read;                 // events read before leaving
    std::string log;                  // the start of the log row
    std::regex money;
  };
  // Worked minimum for the first case: 1 prompt token at 3 plus 3 completion tokens at 15 is 3 +
  // 45 = 48 micro-dollars, 0.000048; the regex accepts 0.00004x to 0.00009x and 0.0001xx to
  // 0.0009xx.
  const std::vector<Case> cases = {
      // The prompt "hola" estimates 1 token; the completion a quarter of what had arrived, at
      // least "abcdefgh " (3 tokens): 0.000048 at the least. How many "x" arrive before the
      // gateway sees the client gone depends on the machine's load, so the bound above is loose.
      {"before usage", {ts::MockAnswer::delta_chunk("abcdefgh ")}, 1,
       "error 200 STREAM_INTERRUPTED 1 ",
       std::regex(R"(1 0\.(0000[4-9]\d|000[1-9]\d\d) true 1)")},
      {"after usage", {ts::MockAnswer::delta_chunk("abc "), std::string(kUsageChunk)}, 2,
       "error 200 STREAM_INTERRUPTED 5 7", std::regex(R"(1 0\.000120 false 1)")},
  };
  Db db(db_url_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ts::MockAnswer::sse(c.chunks);
    // The final "[DONE]" piece becomes an "x" delta that the mock repeats endlessly every 50 ms,
    // so the stream only ends when the client leaves.
    answer.pieces.back() = "data: " + ts::MockAnswer::delta_chunk("x") + "\n\n";
    answer.endless = true;
    answer.piece_delay = 50ms;
    mock_->push(std::move(answer));
    const std::string key = "gone-" + std::to_string(&c - cases.data());
    std::unique_ptr<ts::TestClient> client;
    const Streamed s = stream(key, client, c.read);
    ASSERT_EQ(s.status, 200u);
    ASSERT_EQ(s.events.size(), c.read);
    // Dropping the client closes its connection mid-stream.
    client.reset();
    const std::string count_sql =
        "SELECT count(*) FROM kestro.request_logs WHERE request_id = '" + s.request_id + "'";
    EXPECT_EQ(db.await(count_sql, "1"), "1");
    const std::string log = log_of(db, s.request_id);
    // Only the start is compared: in the first case the output token count depends on how much
    // arrived.
    EXPECT_EQ(log.substr(0, c.log.size()), c.log) << log;
    const std::string money = money_of(db, s.request_id);
    EXPECT_TRUE(std::regex_match(money, c.money)) << money;
    // The replay reports 499 for a client that left.
    EXPECT_EQ(replayed_status(key), 499u);
    // Dropping the provider's stream closed its connection.
    await_provider_let_go();
    EXPECT_EQ(mock_->connections_open(), 0u);
    // Still one log row after the provider was dropped: the request is settled only once.
    EXPECT_EQ(db.scalar(count_sql), "1");
  }
}

TEST_P(StreamGateway, AClientLeavingDuringTheBookkeepingDoesNotStopIt) {
  // `locker` holds an exclusive lock on request_logs inside an open transaction, so the server's
  // insert of the log row blocks until COMMIT.
  Db locker(db_url_);
  Db db(db_url_);
  // The booking waits behind this lock until the client is gone.
  ASSERT_EQ(locker.scalar("BEGIN"), "ok");
  ASSERT_EQ(locker.scalar("LOCK TABLE kestro.request_logs IN ACCESS EXCLUSIVE MODE"), "ok");
  mock_->push(ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("hola "), std::string(kUsageChunk)}));
  std::unique_ptr<ts::TestClient> client;
  // Two events read: the delta and the usage.
  const Streamed s = stream("late", client, 2);
  ASSERT_EQ(s.status, 200u);
  // This database's sessions only: another test program's booking may wait on its own lock.
  EXPECT_EQ(db.await("SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock' AND query LIKE '%request_logs%'",
                     "t"),
            "t");
  client.reset();
  // Gives the server time to notice the closed connection while the insert is still blocked.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(locker.scalar("COMMIT"), "ok");
  EXPECT_EQ(db.await("SELECT count(*) FROM kestro.request_logs WHERE request_id = '" +
                         s.request_id + "'",
                     "1"),
            "1");
  EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");
  EXPECT_EQ(money_of(db, s.request_id), "1 0.000120 false 1");
  EXPECT_EQ(replayed_status("late"), 200u);
  // A second look after a pause: the row stays as it was and no other appears.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");
}

TEST_P(StreamGateway, TheClaimIsRenewedWhileTheProviderHoldsTheStream) {
  auto answer = ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("hola "), std::string(kUsageChunk)});
  // The mock sends the first piece and then holds the stream until release().
  answer.hold_before = 1;
  mock_->push(std::move(answer));
  std::unique_ptr<ts::TestClient> client;
  // One event read: the "hola " delta.
  Streamed s = stream("held", client, 1);
  ASSERT_EQ(s.status, 200u);

  // The port is the text after the last colon of the Redis URL; the host is taken as 127.0.0.1.
  redisContext* redis = redisConnect("127.0.0.1", std::stoi(redis_url_.substr(redis_url_.rfind(':') + 1)));
  ASSERT_TRUE(redis && !redis->err);
  // The Redis key of this request's idempotency claim, built from the API key id and the
  // idempotency key.
  const std::string key = app::chat_idempotency_store_key(key_id_, "held");
  auto ttl = [&] {
    auto* reply = static_cast<redisReply*>(redisCommand(redis, "PTTL %s", key.c_str()));
    // -99 marks a missing or non-integer reply.
    const long long ms = reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -99;
    freeReplyObject(reply);
    return ms;
  };
  // Cut and read back in one step: a renewal in between would read as a failed cut.
  auto* cut = static_cast<redisReply*>(redisCommand(
      redis, "EVAL %s 1 %s",
      "redis.call('PEXPIRE', KEYS[1], 3000) return redis.call('PTTL', KEYS[1])", key.c_str()));
  ASSERT_TRUE(cut && cut->type == REDIS_REPLY_INTEGER);
  EXPECT_GT(cut->integer, 0);
  EXPECT_LE(cut->integer, 3000);
  freeReplyObject(cut);
  long long renewed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Only a renewal can lift the TTL past 100,000 ms after the 3000 ms cut; the server renews every
  // 200 ms per its configuration.
  while (renewed <= 100'000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(25ms);
    renewed = ttl();
  }
  EXPECT_GT(renewed, 100'000);  // back to the claim's 120 s
  // After release the held stream runs to its end, and the completed request then replays 200.
  mock_->release();
  while (auto raw = client->next_event()) s.raw.push_back(*raw);
  EXPECT_EQ(s.raw.back(), "data: [DONE]\n\n");
  EXPECT_EQ(replayed_status("held"), 200u);
  redisFree(redis);
}

// Every test of the fixture runs once per protocol, named after it.
INSTANTIATE_TEST_SUITE_P(Protocols, StreamGateway,
                         testing::Values(ts::Protocol::Http1, ts::Protocol::Http2),
                         [](const auto& info) { return std::string(ts::protocol_name(info.param)); });

// HTTP/2 ends one stream without ending the connection: the reset stream is settled like a
// client gone, the provider let go, and the connection serves the next request.
class StreamGatewayHttp2 : public StreamGateway {};

TEST_P(StreamGatewayHttp2, AResetStreamIsSettledAndItsConnectionServesOn) {
  // A 5 ms endless stream of "x" deltas after "abcdefgh ", so the reset always lands mid-stream.
  auto answer = ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("abcdefgh ")});
  answer.pieces.back() = "data: " + ts::MockAnswer::delta_chunk("x") + "\n\n";
  answer.endless = true;
  answer.piece_delay = 5ms;
  mock_->push(std::move(answer));
  std::unique_ptr<ts::TestClient> client;
  const Streamed s = stream("reset-stream", client, 1);
  ASSERT_EQ(s.status, 200u);
  // Resets only this HTTP/2 stream; the connection itself stays open.
  client->reset_stream();
  Db db(db_url_);
  const std::string count_sql =
      "SELECT count(*) FROM kestro.request_logs WHERE request_id = '" + s.request_id + "'";
  EXPECT_EQ(db.await(count_sql, "1"), "1");
  const std::string log = log_of(db, s.request_id);
  // 31 is the length of "error 200 STREAM_INTERRUPTED 1 "; the output token count after it varies.
  EXPECT_EQ(log.substr(0, 31), "error 200 STREAM_INTERRUPTED 1 ") << log;
  EXPECT_EQ(replayed_status("reset-stream"), 499u);
  await_provider_let_go();
  EXPECT_EQ(mock_->connections_open(), 0u);

  // The same connection carries a whole new stream to its end.
  mock_->push(ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("hola "), std::string(kUsageChunk)}));
  // Sent on the same client, and so the same connection, as the reset stream.
  const ts::TestResponse next = client->send(chat_request("after-reset"));
  EXPECT_EQ(next.status, 200u);
  EXPECT_NE(next.body.find("data: [DONE]"), std::string::npos) << next.body;
}

INSTANTIATE_TEST_SUITE_P(Http2, StreamGatewayHttp2, testing::Values(ts::Protocol::Http2),
                         [](const auto& info) { return std::string(ts::protocol_name(info.param)); });

// The idempotency store dies after the headers: the client is told, and the request is logged
// once.
class StreamGatewayOwnRedis : public StreamGateway {
 protected:
  void SetUp() override {
    redis_ = std::make_unique<ts::PrivateRedis>();
    // start() takes the private Redis's URL in place of the shared one.
    start(redis_->url());
  }
  void TearDown() override {
    // The server stops first, while its Redis is still up.
    StreamGateway::TearDown();
    redis_.reset();
  }
  std::unique_ptr<ts::PrivateRedis> redis_;
};

TEST_P(StreamGatewayOwnRedis, CompletionFailingIsReportedAndLoggedOnce) {
  auto answer = ts::MockAnswer::sse({ts::MockAnswer::delta_chunk("hola "), std::string(kUsageChunk)});
  // The mock pauses after the delta and the usage, and the store is stopped during that pause.
  answer.hold_before = 2;  // before "[DONE]"
  mock_->push(std::move(answer));
  std::unique_ptr<ts::TestClient> client;
  Streamed s = stream("dead-store", client, 2);
  ASSERT_EQ(s.status, 200u);
  // Redis dies after the headers and the usage have gone out, before the stream ends.
  redis_->stop();
  mock_->release();
  while (auto raw = client->next_event()) s.events.push_back(parse_event(*raw));
  // At least the delta, the usage, the error and "[DONE]".
  ASSERT_GE(s.events.size(), 4u);
  EXPECT_EQ(s.events[s.events.size() - 2].name, "error");
  EXPECT_EQ(s.error_code(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(s.events.back().data, "[DONE]");
  Db db(db_url_);
  // The log row keeps the success and the charge despite the error event.
  EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");
  EXPECT_EQ(money_of(db, s.request_id), "1 0.000120 false 1");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_of(db, s.request_id), "success 200 - 5 7");  // the retry writes no second log
}

INSTANTIATE_TEST_SUITE_P(Http1, StreamGatewayOwnRedis, testing::Values(ts::Protocol::Http1),
                         [](const auto& info) { return std::string(ts::protocol_name(info.param)); });

}  // namespace
}  // namespace chat_stream_pgtest
}  // namespace kestro
