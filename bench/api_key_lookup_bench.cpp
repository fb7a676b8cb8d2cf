// The API-key lookup every gateway request makes (`PgApiKeyRepo::find_by_prefix`), measured as a
// full round trip against a real PostgreSQL: bind, execute the prepared statement, decode the row.
//
// Needs KESTRO_BENCH_DATABASE_URL (or else KESTRO_TEST_DATABASE_URL): a server on which it may
// create a scratch database. The database is migrated with the embedded schema, seeded with
// 10,000 keys, and dropped at exit.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench_database.hpp"
#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_api_key_repo.hpp"

namespace {

namespace asio = boost::asio;
using kestro::infra::PgApiKeyRepo;
namespace pg = kestro::infra::pg;

constexpr const char* kHitPrefix = "ak_benchhit0001";

void seed(PGconn* conn) {
  using kestro::bench::exec;
  const std::string org = kestro::domain::OrgId::new_id().str();
  const std::string user = kestro::domain::UserId::new_id().str();
  const std::string key = kestro::domain::ApiKeyId::new_id().str();
  exec(conn, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org +
                 "', 'bench', 'Bench')");
  exec(conn,
       "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
       "VALUES ('" + user + "', '" + org + "', 'bench@example.test', 'Bench', 'hash')");
  // Other keys, so the lookup walks a realistic index.
  exec(conn,
       "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
       "secret_hash) SELECT 'key_' || md5(g::text), '" + org + "', '" + user +
           "', 'other', 'ak_' || md5(g::text), 'hash' FROM generate_series(1, 9999) AS g");
  // The key the benchmark finds, shaped like a production one.
  exec(conn,
       "INSERT INTO kestro.api_keys (id, organization_id, owner_user_id, label, prefix, "
       "secret_hash, scopes, allowed_modes, ip_allowlist, rate_limit_rpm, max_tier) VALUES ('" +
           key + "', '" + org + "', '" + user + "', 'Production', '" + kHitPrefix +
           "', '$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaGhhc2hoYXNoaGFzaGhhc2g', "
           "ARRAY['chat:write','embeddings:write'], ARRAY['cloud','auto'], "
           "ARRAY['10.0.0.0/8','192.0.2.7']::cidr[], 600, 'balanced')");
  exec(conn, "ANALYZE kestro.api_keys");
}

// A migrated and seeded scratch database for the whole run.
const kestro::bench::BenchDatabase& bench_database() {
  static const kestro::bench::BenchDatabase db(seed);
  return db;
}

// The timed loop runs inside one coroutine; the first lookup, outside it, opens the connection
// and prepares the statement. The pool dies with the coroutine, so io_context::run() returns.
asio::awaitable<void> lookups(benchmark::State& state, std::string prefix, bool expect_hit) {
  pg::PoolOptions options;
  options.url = bench_database().url();
  options.max_connections = 1;
  PgApiKeyRepo repo(pg::Pool(co_await asio::this_coro::executor, options));
  auto warm = co_await repo.find_by_prefix(prefix);
  if (!warm || warm->has_value() != expect_hit) {
    state.SkipWithError("warm-up lookup did not give the expected answer");
    co_return;
  }
  for (auto _ : state) {
    auto key = co_await repo.find_by_prefix(prefix);
    if (!key) {
      state.SkipWithError(key.error().debug().c_str());
      break;
    }
    benchmark::DoNotOptimize(key);
  }
}

// The floor under every lookup: one prepared statement through the same pool, nothing to decode.
asio::awaitable<void> empty_round_trips(benchmark::State& state) {
  constexpr pg::Statement kSelectOne{.name = "bench_select_one", .sql = "SELECT 1"};
  pg::PoolOptions options;
  options.url = bench_database().url();
  options.max_connections = 1;
  pg::Pool pool(co_await asio::this_coro::executor, options);
  auto warm = co_await pool.query(kSelectOne);
  if (!warm) {
    state.SkipWithError("warm-up statement failed");
    co_return;
  }
  for (auto _ : state) {
    auto rows = co_await pool.query(kSelectOne);
    benchmark::DoNotOptimize(rows);
  }
}

void run(asio::awaitable<void> body) {
  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::move(body), [&failure](std::exception_ptr e) { failure = e; });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

void run_lookups(benchmark::State& state, std::string prefix, bool expect_hit) {
  run(lookups(state, std::move(prefix), expect_hit));
}

void BM_FindByPrefixHit(benchmark::State& state) { run_lookups(state, kHitPrefix, true); }
// Each thread runs its own io_context and connection: lookups from concurrent requests.
BENCHMARK(BM_FindByPrefixHit)->UseRealTime();
BENCHMARK(BM_FindByPrefixHit)->Threads(4)->UseRealTime();

void BM_FindByPrefixMiss(benchmark::State& state) {
  run_lookups(state, "ak_nosuchprefix", false);
}
BENCHMARK(BM_FindByPrefixMiss)->UseRealTime();

void BM_EmptyRoundTrip(benchmark::State& state) { run(empty_round_trips(state)); }
BENCHMARK(BM_EmptyRoundTrip)->UseRealTime();

}  // namespace
