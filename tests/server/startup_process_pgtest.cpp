// The start-up sequence through the real executable against the PostgreSQL and Redis of
// scripts/test and the in-memory vector server: the order of the log events, migrations and the
// first owner on a fresh database and on a second start, readiness with every service up and with
// Redis stopped, and the start-up failures that need the database.

#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/ids.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/session_token/opaque_token_issuer.hpp"
#include "server/embedded_migrations.hpp"
#include "server/migrate.hpp"
#include "support/http/test_client.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"
#include "support/test_env.hpp"
#include "support/vector_standin/vector_standin.hpp"

namespace kestro::server {
namespace startup_process_pgtest {
namespace {

namespace ts = testing_support;

// 32 bytes of 0x07 in standard base64.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
constexpr std::string_view kOwnerEmail = "owner@example.com";

// One open libpq connection, for reading what the server wrote and for holding a lock.
class Db {
 public:
  explicit Db(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
  }
  ~Db() { PQfinish(conn_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // The first column of the first row as text, or "<error>".
  std::string scalar(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    std::string out = "<" + std::string(PQresultErrorMessage(res)) + ">";
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) out = PQgetvalue(res, 0, 0);
    PQclear(res);
    return out;
  }

 private:
  PGconn* conn_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The messages of the JSON log lines, in order, with each line's target.
struct Event {
  std::string target;
  std::string message;
};
std::vector<Event> events(const std::string& out) {
  static const std::regex message(R"x("fields":\{"message":"((?:[^"\\]|\\.)*)")x");
  static const std::regex target(R"x("target":"([^"]*)")x");
  std::vector<Event> found;
  for (const auto& line : ts::split_lines(out)) {
    std::smatch m;
    std::smatch t;
    if (std::regex_search(line, m, message) && std::regex_search(line, t, target)) {
      found.push_back({t[1], m[1]});
    }
  }
  return found;
}

std::vector<std::string> messages_of(const std::vector<Event>& all, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : all) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

// Whether `wanted` occurs in `all` in this order, other messages allowed in between.
bool in_order(const std::vector<Event>& all, const std::vector<std::string>& wanted) {
  std::size_t next = 0;
  for (const auto& e : all) {
    if (next < wanted.size() && e.message == wanted[next]) ++next;
  }
  return next == wanted.size();
}

std::string without_latencies(const std::string& body) {
  static const std::regex latency(R"("latency_ms":\d+)");
  return std::regex_replace(body, latency, R"("latency_ms":0)");
}

class StartupProcess : public testing::Test {
 protected:
  void SetUp() override {
    auto standin = ts::VectorStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    standin_ = std::move(*standin);
    char tmpl[] = "/tmp/kestro-startup.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = ts::free_port();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string password_file() const { return dir_ + "/owner-password"; }

  // A full environment: the test services, a key, and the owner e-mail unless `extra` clears it.
  std::vector<std::string> env(const std::string& database_url, const std::string& redis_url,
                               const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"KESTRO_DATABASE_URL=" + database_url,
                                  "KESTRO_REDIS_URL=" + redis_url,
                                  "KESTRO_QDRANT_URL=" + standin_->url(),
                                  "KESTRO_BIND_ADDR=127.0.0.1:" + std::to_string(port_),
                                  "KESTRO_MASTER_KEY=" + std::string(kMasterKey),
                                  "KESTRO_OWNER_PASSWORD_FILE=" + password_file()};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  ts::TestResponse get_ready() {
    return ts::connect_client(ts::Protocol::Http1, port_)->send({"GET", "/ready", {}, {}});
  }

  std::unique_ptr<ts::VectorStandin> standin_;
  std::string dir_;
  std::uint16_t port_ = 0;
};

constexpr std::string_view kAllReady =
    R"({"status":"ready","checks":[{"name":"postgres","status":"ok","message":null,"latency_ms":0},{"name":"qdrant","status":"ok","message":null,"latency_ms":0},{"name":"redis","status":"ok","message":null,"latency_ms":0},{"name":"secrets","status":"ok","message":null,"latency_ms":0}]})";

TEST_F(StartupProcess, FirstStartMigratesCreatesTheOwnerOnceAndLogsEachStepInOrder) {
  const std::string db_url = ts::create_scratch_database();
  const auto first_env =
      env(db_url, ts::test_redis_url(), {"KESTRO_OWNER_EMAIL=" + std::string(kOwnerEmail)});
  ts::ServerProcess first(KESTRO_SERVER_BIN, first_env);
  ASSERT_TRUE(first.wait_for_output("kestro-server listening")) << first.out() << first.err();
  const auto ready = get_ready();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(), 0) << first.err();

  EXPECT_EQ(ready.status, 200u);
  EXPECT_EQ(without_latencies(ready.body), kAllReady);

  const auto logged = events(first.out());
  EXPECT_EQ(messages_of(logged, "kestro_server"),
            (std::vector<std::string>{
                "kestro-server configuración cargada",
                "SecretProvider listo",
                "migrate-on-start finalizado",
                "adaptadores de infraestructura inicializados (apertura diferida al primer uso)",
                "readiness probes registrados (postgres, redis, qdrant, secrets)",
                "AuthDeps cableado (Argon2id + OpaqueTokenIssuer + SystemClock + MFA "
                "TOTP/cipher/store + AuditLog/SecurityEvent sinks + RedisRateLimiter)",
                "WebhookDispatcher cableado (worker async + HMAC-SHA256 + retry/backoff)",
                "KESTRO_DOCUMENT_STORAGE_PATH ausente: upload documental RAG no está cableado",
                "RAG runtime cableado (KnowledgeSpaceRepo + embeddings BYOK + Qdrant)",
                "kestro-server listening",
                "shutdown signal received",
                "kestro-server stopped cleanly",
            }))
      << first.out();
  // The migration and bootstrap lines fall between the start-up's own.
  EXPECT_TRUE(in_order(logged, {"SecretProvider listo", "advisory lock de migraciones adquirido",
                                "migrate-on-start completado (advisory lock liberado)",
                                "migrate-on-start finalizado",
                                "adaptadores de infraestructura inicializados (apertura "
                                "diferida al primer uso)",
                                "owner creado — rotar password en el primer login (ADR-0044)",
                                "readiness probes registrados (postgres, redis, qdrant, secrets)"}))
      << first.out();
  const std::string config_line =
      R"("message":"kestro-server configuración cargada","env":"development","bind":"127.0.0.1:)" +
      std::to_string(port_) +
      R"(","app_url":"http://127.0.0.1:8080","cors_configured":false,"log_format":"Json","log_level":"info","key_version":1,"trusted_proxy_hops":0},"target":"kestro_server")";
  EXPECT_NE(first.out().find(config_line), std::string::npos) << first.out();
  EXPECT_NE(
      first.out().find(
          R"("message":"migrate-on-start finalizado","outcome":"Applied","migrate_on_boot":true,"lock_wait_secs":60})"),
      std::string::npos);
  EXPECT_NE(first.out().find(R"("db":"lazy","cache":"lazy","vector":"lazy")"), std::string::npos);

  Db db(db_url);
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM public._kestro_migrations WHERE success"),
            std::to_string(embedded_migrations().size()));
  const std::string owner_rows =
      "SELECT (SELECT COUNT(*) FROM kestro.users) || ',' || "
      "(SELECT string_agg(o.name || ':' || u.email || ':' || m.role, ';') "
      "FROM kestro.organization_members m JOIN kestro.users u ON u.id = m.user_id "
      "JOIN kestro.organizations o ON o.id = m.organization_id)";
  EXPECT_EQ(db.scalar(owner_rows), "1,Kestro AI:owner@example.com:owner");

  struct stat st {};
  ASSERT_EQ(::stat(password_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = read_file(password_file());
  ASSERT_EQ(password.size(), 33u);  // 32 characters and a line feed
  EXPECT_EQ(first.out().find(password.substr(0, 32)), std::string::npos) << "password logged";

  // A second start finds the schema current and the owner present: nothing is created again.
  ts::ServerProcess second(KESTRO_SERVER_BIN, first_env);
  ASSERT_TRUE(second.wait_for_output("kestro-server listening")) << second.out() << second.err();
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(), 0) << second.err();
  EXPECT_NE(second.out().find(R"("message":"migrate-on-start finalizado","outcome":"Applied")"),
            std::string::npos);
  EXPECT_EQ(second.out().find("migración aplicada"), std::string::npos) << second.out();
  EXPECT_EQ(second.out().find("owner creado"), std::string::npos) << second.out();
  EXPECT_EQ(db.scalar(owner_rows), "1,Kestro AI:owner@example.com:owner");
  EXPECT_EQ(read_file(password_file()), password);
}

TEST_F(StartupProcess, ReadyIsNotReadyWithTheRedisEntryFailingWhileRedisIsStopped) {
  ts::PrivateRedis redis;
  // The schema is there already; this is about readiness, not migrations.
  ts::ServerProcess server(KESTRO_SERVER_BIN, env(ts::create_migrated_database(), redis.url(),
                                                  {"KESTRO_DATABASE_MIGRATE_ON_BOOT=false"}));
  ASSERT_TRUE(server.wait_for_output("kestro-server listening")) << server.out() << server.err();

  const auto up = get_ready();
  redis.stop();
  const auto down = get_ready();
  redis.start();
  const auto again = get_ready();
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0) << server.err();

  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(without_latencies(up.body), kAllReady);

  EXPECT_EQ(down.status, 503u);
  const std::regex redis_failed(
      R"(\{"status":"not_ready","checks":\[)"
      R"(\{"name":"postgres","status":"ok","message":null,"latency_ms":\d+\},)"
      R"(\{"name":"qdrant","status":"ok","message":null,"latency_ms":\d+\},)"
      R"(\{"name":"redis","status":"fail","message":"(redis error: |timeout 1500 ms consultando redis)(?:[^"\\]|\\.)*","latency_ms":\d+\},)"
      R"(\{"name":"secrets","status":"ok","message":null,"latency_ms":0\}\]\})");
  EXPECT_TRUE(std::regex_match(down.body, redis_failed)) << down.body;

  // The client reconnects on its own once Redis is back.
  EXPECT_EQ(again.status, 200u) << again.body;
}

// The request layers reach what they need through the state start-up built: the API-key layer
// its repository, the CPU pool, the rate limiter and both sinks; the console session layer the
// token issuer and the session, user and member repositories. A missing one would crash the
// request or answer 500 or 503.
TEST_F(StartupProcess, TheRequestLayersWorkThroughTheWiredState) {
  const std::string db_url = ts::create_migrated_database();
  ts::ServerProcess server(KESTRO_SERVER_BIN,
                           env(db_url, ts::test_redis_url(),
                               {"KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
                                "KESTRO_OWNER_EMAIL=" + std::string(kOwnerEmail)}));
  ASSERT_TRUE(server.wait_for_output("kestro-server listening")) << server.out() << server.err();

  // An API key of the owner. Cheap Argon2 settings: the stored hash names its own.
  const auto hash = infra::Argon2PasswordHasher({256, 1, 1}).hash("s3cret");
  ASSERT_TRUE(hash);
  const std::string key_id = domain::ApiKeyId::new_id().str();
  Db db(db_url);
  EXPECT_EQ(db.scalar("INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, "
                      "prefix, secret_hash, rate_limit_rpm) SELECT '" +
                      key_id + "', organization_id, id, 'wiring', 'ak_wiring', '" + *hash +
                      "', 100 FROM kestro.users RETURNING id"),
            key_id);
  // A viewer with a console session: viewers need no MFA enrolment and the route no capability.
  const std::string viewer_id = domain::UserId::new_id().str();
  const app::IssuedToken access = infra::OpaqueTokenIssuer().issue_access();
  const std::string add_viewer =
      "WITH u AS (INSERT INTO kestro.users (id, organization_id, email, display_name, "
      "  password_hash) SELECT '" + viewer_id + "', organization_id, 'viewer@example.com', "
      "  'viewer', 'x' FROM kestro.users RETURNING id, organization_id), "
      "m AS (INSERT INTO kestro.organization_members (organization_id, user_id, role) "
      "  SELECT organization_id, id, 'viewer' FROM u) "
      "INSERT INTO kestro.user_sessions (id, user_id, refresh_token_hash, expires_at, "
      "  access_token_hash, refresh_expires_at) SELECT '" + domain::SessionId::new_id().str() +
      "', id, 'unused', now() + interval '1 hour', '" + access.hash +
      "', now() + interval '1 hour' FROM u RETURNING user_id";
  EXPECT_EQ(db.scalar(add_viewer), viewer_id);

  auto client = ts::connect_client(ts::Protocol::Http1, port_);
  const auto call = [&client](std::string secret) {
    return client->send({"POST",
                         "/v1/images/generations",
                         {{"authorization", "Bearer ak_wiring." + secret}, {"x-request-id", "r"}},
                         std::string("{}")});
  };
  const auto passed = call("s3cret");
  const auto refused = call("wrong");
  const std::string bearer = "Bearer " + std::string(access.token.view());
  const auto health =
      client->send({"GET", "/v1/admin/health", {{"authorization", bearer}}, std::nullopt});
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait_exit(), 0) << server.err();

  EXPECT_EQ(passed.status, 422u) << passed.body;  // through the layer to the handler
  EXPECT_EQ(refused.status, 401u) << refused.body;
  EXPECT_EQ(db.scalar("SELECT last_used_at IS NOT NULL FROM kestro.api_keys"), "t");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM kestro.security_events"), "1");
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM kestro.audit_logs"), "1");

  EXPECT_EQ(health.status, 200u) << health.body;
  const std::regex healthy(
      R"x(\{"status":"healthy","checks":\[\{"name":"postgres","status":"ok","latency_ms":\d+\},)x"
      R"x(\{"name":"qdrant","status":"ok","latency_ms":\d+\},\{"name":"redis","status":"ok",)x"
      R"x("latency_ms":\d+\},\{"name":"secrets","status":"ok","latency_ms":0\}\],)x"
      R"x("timestamp":"[-0-9T:.]+Z"\})x");
  EXPECT_TRUE(std::regex_match(health.body, healthy)) << health.body;
}

// Failures that reach the database: each ends the process with status 1 and the step's context.
// `err` is the whole report, or its beginning where the rest is the database's own text.
TEST_F(StartupProcess, StartupFailuresWithTheDatabaseNameTheirStep) {
  const std::string lock_wait =
      "no se pudo adquirir advisory lock para migraciones tras 1s (otra réplica lo retiene); "
      "revisar logs del proceso que migra";
  struct Case {
    std::string name;
    std::string database_url;
    std::vector<std::string> env;
    std::string err;
    bool exact;
    std::string logged = "";  // a text the log must hold, when given
    bool hold_migration_lock = false;
  };
  const std::vector<Case> cases = {
      {"migration lock held by another replica",
       ts::create_scratch_database(),
       {"KESTRO_DATABASE_MIGRATE_LOCK_WAIT_SECS=1"},
       "Error: migrate-on-start\n\nCaused by:\n    " + lock_wait + "\n",
       true,
       "",
       true},
      // Migrations off on an empty database: the owner bootstrap finds no tables.
      {"bootstrap without the schema",
       ts::create_scratch_database(),
       {"KESTRO_DATABASE_MIGRATE_ON_BOOT=false", "KESTRO_OWNER_EMAIL=" + std::string(kOwnerEmail)},
       "Error: bootstrap del primer owner (ADR-0044)\n\nCaused by:\n"
       "    0: bootstrap: contar usuarios\n    1: ",
       false,
       R"("message":"migrate-on-start finalizado","outcome":"Skipped")"},
      {"owner e-mail refused",
       ts::create_migrated_database(),
       {"KESTRO_DATABASE_MIGRATE_ON_BOOT=false", "KESTRO_OWNER_EMAIL=owner@localhost"},
       "Error: bootstrap del primer owner (ADR-0044)\n\nCaused by:\n"
       "    KESTRO_OWNER_EMAIL inválido: dominio sin punto\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db holder(c.database_url);
    if (c.hold_migration_lock) {
      EXPECT_EQ(
          holder.scalar("SELECT pg_advisory_lock(" + std::to_string(kMigrationLockKey) + ")::text"),
          "");
    }
    const auto r =
        ts::run_process(KESTRO_SERVER_BIN, {}, env(c.database_url, ts::test_redis_url(), c.env));
    EXPECT_EQ(r.status, 1);
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_EQ(r.out.find("kestro-server listening"), std::string::npos) << r.out;
    if (!c.logged.empty()) {
      EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace startup_process_pgtest
}  // namespace kestro::server
