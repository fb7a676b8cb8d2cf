// What the API-key layer adds to each gateway request: key lookup, secret verification (Argon2id
// with the API-key hasher's parameters, on the CPU pool) and the last-use stamp, against a real
// PostgreSQL. Requests go through `bearer_api_key_middleware` in memory, to an inner handler that
// answers at once, on an io_context with one thread per core and a CPU pool of half the cores,
// as the server runs them; no socket, so the figures are the layer's own.
//
// Each iteration sends `concurrency` requests at once (each with its own key, as separate
// clients would) and waits for all of them. Counters: per-request latency (p50, p99) and
// requests per second. The keys have no per-minute limit, so Redis is not involved.
//
// Needs KESTRO_BENCH_DATABASE_URL (or else KESTRO_TEST_DATABASE_URL); see bench_database.hpp.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/app_state.hpp"
#include "api/http/http_request.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "api/middleware/correlation_id.hpp"
#include "bench_database.hpp"
#include "domain/ids.hpp"
#include "infra/clock/system_clock.hpp"
#include "infra/password/argon2_password_hasher.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_api_key_repo.hpp"
#include "runtime/cpu_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace api = kestro::api;
namespace pg = kestro::infra::pg;
using Clock = std::chrono::steady_clock;

constexpr int kKeys = 64;
constexpr const char* kSecret = "bench-secret-0123456789abcdefghijklmnopqrstuv";

std::string prefix_of(int i) { return "ak_bench" + std::to_string(i); }

void seed(PGconn* conn) {
  using kestro::bench::exec;
  const kestro::infra::Argon2PasswordHasher hasher(kestro::infra::kBackupCodeArgon2Params);
  const std::string hash = *hasher.hash(kSecret);
  const std::string org = kestro::domain::OrgId::new_id().str();
  const std::string user = kestro::domain::UserId::new_id().str();
  exec(conn, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org +
                 "', 'bench', 'Bench')");
  exec(conn,
       "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
       "VALUES ('" +
           user + "', '" + org + "', 'bench@example.test', 'Bench', 'hash')");
  // Other keys, so the lookup walks a realistic index.
  exec(conn,
       "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
       "secret_hash) SELECT 'key_' || md5(g::text), '" +
           org + "', '" + user +
           "', 'other', 'ak_' || md5(g::text), 'hash' FROM generate_series(1, 10000) AS g");
  // The keys the requests present, shaped like production keys. They share one secret and hash;
  // every request still runs a full verify.
  std::string values;
  for (int i = 0; i < kKeys; ++i) {
    if (i > 0) values += ", ";
    values += "('" + kestro::domain::ApiKeyId::new_id().str() + "', '" + org + "', '" + user +
              "', 'Production', '" + prefix_of(i) + "', '" + hash +
              "', ARRAY['chat:write','embeddings:write'], ARRAY['cloud','auto'], "
              "ARRAY['127.0.0.0/8','10.0.0.0/8']::cidr[], 'balanced')";
  }
  exec(conn,
       "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
       "secret_hash, scopes, allowed_modes, ip_allowlist, max_tier) VALUES " +
           values);
  exec(conn, "ANALYZE kestro.api_keys");
}

const kestro::bench::BenchDatabase& bench_database() {
  static const kestro::bench::BenchDatabase db(seed);
  return db;
}

// Says yes at once: the layer without the Argon2 work, to show the database's share.
class AcceptingHasher final : public kestro::app::PasswordHasher {
 public:
  HashResult hash(std::string_view) const override { return std::string(); }
  VerifyResult verify(std::string_view, std::string_view) const override { return true; }
};

kestro::app::Awaitable<api::HttpResponse> answer_ok(api::HttpRequest) {
  co_return api::HttpResponse::with_body(200, api::kPlainTextContentType, "ok");
}

api::HttpRequest request_for(int key) {
  api::HttpRequest req("POST", "/v1/embeddings");
  req.headers().append("Authorization", "Bearer " + prefix_of(key) + "." + kSecret);
  req.set_peer(*kestro::domain::SocketAddress::parse("127.0.0.1:40000"));
  req.extensions().insert(api::RequestCorrelationId{api::new_request_id()});
  req.extensions().insert(api::MatchedPath{"/v1/embeddings"});
  return req;
}

// The server's shape: I/O threads, a pool of 10 connections, the CPU pool.
class Layer {
 public:
  explicit Layer(bool real_hasher)
      : guard_(asio::make_work_guard(ioc_)), state_(std::make_shared<api::AppState>()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) threads_.emplace_back([this] { ioc_.run(); });
    pg::PoolOptions options;
    options.url = bench_database().url();
    options.max_connections = 10;
    pool_.emplace(ioc_.get_executor(), options);
    state_->api_keys = std::make_shared<kestro::infra::PgApiKeyRepo>(*pool_);
    state_->cpu_pool = std::make_shared<kestro::runtime::CpuPool>(std::max(1u, cores / 2));
    state_->auth.clock = std::make_shared<kestro::infra::SystemClock>();
    if (real_hasher) {
      state_->auth.api_key_hasher = std::make_shared<kestro::infra::Argon2PasswordHasher>(
          kestro::infra::kBackupCodeArgon2Params);
    } else {
      state_->auth.api_key_hasher = std::make_shared<AcceptingHasher>();
    }
    handler_ = api::bearer_api_key_middleware(state_, &answer_ok);
  }

  ~Layer() {
    pool_->close();
    pool_.reset();
    handler_ = nullptr;
    state_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // Sends one request per key in [0, concurrency) at once; each result is the request's latency,
  // or nullopt when the layer did not let it through.
  std::vector<std::optional<Clock::duration>> round(int concurrency) {
    std::vector<std::future<std::optional<Clock::duration>>> pending;
    pending.reserve(concurrency);
    for (int i = 0; i < concurrency; ++i) {
      pending.push_back(asio::co_spawn(ioc_, one(handler_, i), asio::use_future));
    }
    std::vector<std::optional<Clock::duration>> out;
    out.reserve(concurrency);
    for (auto& f : pending) out.push_back(f.get());
    return out;
  }

 private:
  static asio::awaitable<std::optional<Clock::duration>> one(api::Handler handler, int key) {
    api::HttpRequest req = request_for(key);
    const auto start = Clock::now();
    api::HttpResponse res = co_await handler(std::move(req));
    const auto elapsed = Clock::now() - start;
    if (res.status != 200) co_return std::nullopt;
    co_return elapsed;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<pg::Pool> pool_;
  std::shared_ptr<api::AppState> state_;
  api::Handler handler_;
};

void run(benchmark::State& state, bool real_hasher) {
  const int concurrency = static_cast<int>(state.range(0));
  Layer layer(real_hasher);
  // Opens the connections and prepares the statements before the clock starts.
  for (const auto& r : layer.round(kKeys)) {
    if (!r) {
      state.SkipWithError("warm-up request was refused");
      return;
    }
  }
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    for (const auto& r : layer.round(concurrency)) {
      if (!r) {
        state.SkipWithError("request was refused");
        return;
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(*r).count());
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies_ms.size()));
}

void BM_ApiKeyLayer(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_ApiKeyLayer)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

void BM_ApiKeyLayerWithoutVerify(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ApiKeyLayerWithoutVerify)
    ->ArgName("concurrency")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

}  // namespace
