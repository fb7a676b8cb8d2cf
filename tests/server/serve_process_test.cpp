// Serve mode as a child process with no backing service running: migrations off and no owner
// e-mail, so nothing needs the database before serving. Covers the listening line, SIGTERM and the
// clean stop, readiness with everything down, and the start-up failures that come before any
// connection.

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/http/test_client.hpp"
#include "support/private_redis.hpp"
#include "support/server_process.hpp"

namespace kestro::server {
namespace serve_process_test {
namespace {

using testing_support::ServerProcess;
using testing_support::split_lines;

// 32 bytes of 0x07 in standard base64.
constexpr std::string_view kMasterKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// Every URL points at a closed port; nothing is contacted before serving. `overrides` replace the
// entries of the same name.
std::vector<std::string> offline_env(const std::string& bind_addr,
                                     const std::vector<std::string>& overrides = {}) {
  const std::vector<std::string> base = {
      "KESTRO_DATABASE_URL=postgres://127.0.0.1:1/x", "KESTRO_REDIS_URL=redis://127.0.0.1:1",
      "KESTRO_QDRANT_URL=http://127.0.0.1:1", "KESTRO_DATABASE_MIGRATE_ON_BOOT=false",
      "KESTRO_BIND_ADDR=" + bind_addr};
  std::vector<std::string> env;
  for (const auto& entry : base) {
    const std::string prefix = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || o.starts_with(prefix);
    if (!overridden) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

TEST(ServeProcess, SigtermStopsCleanlyWithExitZero) {
  ServerProcess p(KESTRO_SERVER_BIN, offline_env("127.0.0.1:0"));
  ASSERT_TRUE(p.wait_for_output("kestro-server listening")) << p.err();
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();

  const auto all = split_lines(p.out());
  std::vector<std::string> serving;
  for (const auto& line : all) {
    if (line.find(R"("target":"kestro_server")") != std::string::npos) serving.push_back(line);
  }
  ASSERT_GE(serving.size(), 3u) << p.out();
  const auto n = serving.size();
  EXPECT_NE(serving[n - 3].find(R"("message":"kestro-server listening","addr":"127.0.0.1:0")"),
            std::string::npos)
      << serving[n - 3];
  EXPECT_NE(serving[n - 2].find(R"("message":"shutdown signal received")"), std::string::npos);
  EXPECT_NE(serving[n - 1].find(R"("message":"kestro-server stopped cleanly")"), std::string::npos);
  EXPECT_EQ(all.back(), serving.back());  // nothing after the clean stop
  EXPECT_EQ(p.err(), "");
}

TEST(ServeProcess, SigintStopsCleanlyToo) {
  ServerProcess p(KESTRO_SERVER_BIN, offline_env("127.0.0.1:0"));
  ASSERT_TRUE(p.wait_for_output("kestro-server listening")) << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_NE(p.out().find("kestro-server stopped cleanly"), std::string::npos);
}

TEST(ServeProcess, AddressInUseFailsWithTheBindContext) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});  // listening, so the port is busy
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  ServerProcess p(KESTRO_SERVER_BIN, offline_env(addr));
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err(), "Error: bind " + addr + "\n\nCaused by:\n    Address already in use\n");
  EXPECT_EQ(p.out().find("kestro-server listening"), std::string::npos);
  // Events are written by a thread of their own: the last one before the failure is still out
  // before the process ends.
  EXPECT_NE(p.out().find("RAG runtime cableado"), std::string::npos) << p.out();
}

// Without a key outside production the server still starts: the secret provider is degraded and the
// MFA cipher runs on a key that dies with the process, and both say so.
TEST(ServeProcess, StartsWithoutAKeyAndWithEveryBackingServiceDown) {
  const std::uint16_t port = testing_support::free_port();
  ServerProcess p(KESTRO_SERVER_BIN, offline_env("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(p.wait_for_output("kestro-server listening")) << p.err();

  const auto ready = testing_support::connect_client(testing_support::Protocol::Http1, port)
                         ->send({"GET", "/ready", {}, {}});
  p.signal(SIGTERM);
  ASSERT_EQ(p.wait_exit(), 0) << p.err();

  EXPECT_EQ(ready.status, 503u);
  // Each network probe fails with its client's error or the time limit; the order is by name.
  const std::regex shape(
      R"(\{"status":"not_ready","checks":\[)"
      R"(\{"name":"postgres","status":"fail","message":"(postgres error: |timeout 1500 ms consultando postgres)(?:[^"\\]|\\.)*","latency_ms":\d+\},)"
      R"(\{"name":"qdrant","status":"fail","message":"(qdrant error: |timeout 1500 ms consultando qdrant)(?:[^"\\]|\\.)*","latency_ms":\d+\},)"
      R"(\{"name":"redis","status":"fail","message":"(redis error: |timeout 1500 ms consultando redis)(?:[^"\\]|\\.)*","latency_ms":\d+\},)"
      R"(\{"name":"secrets","status":"warn","message":"KEK ausente: configurar KESTRO_MASTER_KEY o KESTRO_MASTER_KEY_FILE","latency_ms":0\}\]\})");
  EXPECT_TRUE(std::regex_match(ready.body, shape)) << ready.body;

  const std::string& out = p.out();
  const auto degraded = out.find(
      R"x("level":"WARN","fields":{"message":"SecretProvider en estado degradado (no bloqueante en development/test)")x");
  const auto ephemeral = out.find(
      R"x("level":"WARN","fields":{"message":"KESTRO_MASTER_KEY ausente: cipher MFA usa KEK efímera en proceso (sólo dev)"},"target":"kestro_server")x");
  ASSERT_NE(degraded, std::string::npos) << out;
  ASSERT_NE(ephemeral, std::string::npos) << out;
  EXPECT_LT(degraded, ephemeral);
  EXPECT_NE(
      out.find(
          R"("message":"migrate-on-start finalizado","outcome":"Skipped","migrate_on_boot":false,"lock_wait_secs":60})"),
      std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"x("message":"KESTRO_OWNER_EMAIL no configurada; instancia sin usuarios (ADR-0044)","event":"owner_bootstrap","status":"pendiente"})x"),
      std::string::npos)
      << out;
}

// Failures before any connection: each ends the process with status 1, the step's context on
// standard error and nothing served. `err` is the whole report, or its beginning where the rest is
// a library's own text.
TEST(ServeProcess, StartupFailuresBeforeAnyConnectionNameTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string err;
    bool exact;
  };
  const std::string key = "KESTRO_MASTER_KEY=" + std::string(kMasterKey);
  const std::vector<Case> cases = {
      {"production with a plain-HTTP application URL",
       {"KESTRO_ENV=production", key, "KESTRO_DOCUMENT_STORAGE_PATH=/tmp/kestro-docs",
        "KESTRO_APP_URL=http://gateway.example.com"},
       "Error: FATAL: KESTRO_APP_URL usa esquema http:// en modo produccion (production). "
       "Configure TLS en el reverse proxy y use https:// en KESTRO_APP_URL.\n",
       true},
      {"production with loopback webhook receivers allowed",
       {"KESTRO_ENV=production", key, "KESTRO_DOCUMENT_STORAGE_PATH=/tmp/kestro-docs",
        "KESTRO_APP_URL=https://gateway.example.com",
        "KESTRO_CORS_ALLOWED_ORIGINS=https://console.example.com",
        "KESTRO_WEBHOOK_ALLOW_LOOPBACK=true"},
       "Error: KESTRO_WEBHOOK_ALLOW_LOOPBACK=true no está permitido con KESTRO_ENV=production\n",
       true},
      {"key of the wrong length",
       {"KESTRO_MASTER_KEY=c2hvcnQ="},
       "Error: inicializar SecretProvider\n\nCaused by:\n"
       "    KEK debe tener 32 bytes después de decodificar base64; recibí 5 bytes\n",
       true},
      {"key file missing",
       {"KESTRO_MASTER_KEY_FILE=/nonexistent/kestro/master.key"},
       "Error: inicializar SecretProvider\n\nCaused by:\n    KESTRO_MASTER_KEY_FILE inaccesible: ",
       false},
      {"database URL that does not parse",
       {key, "KESTRO_DATABASE_URL=mysql://127.0.0.1/kestro"},
       "Error: inicializar pool Postgres\n\nCaused by:\n"
       "    0: KESTRO_DATABASE_URL inválida (revisar formato postgres://...)\n    1: ",
       false},
      {"Redis URL with TLS",
       {key, "KESTRO_REDIS_URL=rediss://127.0.0.1:6379"},
       "Error: inicializar cliente Redis\n\nCaused by:\n"
       "    0: KESTRO_REDIS_URL inválida (revisar formato redis://...)\n    1: ",
       false},
      {"vector store URL of another scheme",
       {key, "KESTRO_QDRANT_URL=ftp://127.0.0.1:6334"},
       "Error: inicializar cliente Qdrant\n\nCaused by:\n"
       "    0: KESTRO_QDRANT_URL inválida (revisar formato http(s)://host:6334)\n    1: ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        testing_support::run_process(KESTRO_SERVER_BIN, {}, offline_env("127.0.0.1:0", c.env));
    EXPECT_EQ(r.status, 1);
    if (c.exact) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    EXPECT_EQ(r.out.find("kestro-server listening"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace serve_process_test
}  // namespace kestro::server
