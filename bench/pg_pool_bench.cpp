// Concurrent point queries through the pool against a local PostgreSQL, to compare with
// `pgbench -S` on the same server. The database comes from KESTRO_BENCH_DATABASE_URL (else
// KESTRO_TEST_DATABASE_URL); when it was initialised with `pgbench -i`, each query is the one
// `pgbench -S` sends (a random account's balance), otherwise a trivial `SELECT $1`.
// KESTRO_BENCH_SECONDS sets the measured time per case (default 10), after 1 s of warm-up;
// KESTRO_BENCH_THREADS the io_context threads (default one per core, as the server runs).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include "infra/pg/pool.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = kestro::infra::pg;
using Clock = std::chrono::steady_clock;

constexpr pg::Statement kAccountBalance{
    .name = "bench_account_balance",
    .sql = "SELECT abalance FROM pgbench_accounts WHERE aid = $1"};
constexpr pg::Statement kEcho{.name = "bench_echo", .sql = "SELECT $1 AS v"};
constexpr pg::Statement kAccounts{
    .sql = "SELECT CASE WHEN to_regclass('public.pgbench_accounts') IS NULL THEN 0::int8 "
           "ELSE (SELECT count(*) FROM pgbench_accounts) END AS n"};

std::string database_url() {
  for (const char* name : {"KESTRO_BENCH_DATABASE_URL", "KESTRO_TEST_DATABASE_URL"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

int measured_seconds() {
  const char* v = std::getenv("KESTRO_BENCH_SECONDS");
  const int s = v == nullptr ? 0 : std::atoi(v);
  return s > 0 ? s : 10;
}

// KESTRO_BENCH_THREADS, else one per core as the server runs.
unsigned io_threads() {
  const char* v = std::getenv("KESTRO_BENCH_THREADS");
  const int n = v == nullptr ? 0 : std::atoi(v);
  return n > 0 ? static_cast<unsigned>(n) : std::max(1u, std::thread::hardware_concurrency());
}

struct CallerStats {
  std::vector<std::int64_t> latencies_ns;  // of queries started inside the measured window
  std::uint64_t failures = 0;
};

// On a pool of its own, closed afterwards: an open pool keeps its io_context running.
asio::awaitable<std::int64_t> count_accounts(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = std::move(url);
  pg::Pool pool(executor, options);
  auto row = co_await pool.query_one(kAccounts);
  pool.close();
  if (!row) co_return -1;
  co_return row->get<std::int64_t>("n").value_or(-1);
}

// One caller: queries back to back until `until`, timing those started at or after `from`.
asio::awaitable<void> caller(pg::Pool& pool, std::int32_t accounts, Clock::time_point from,
                             Clock::time_point until, CallerStats& stats, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::int32_t> pick(1, std::max(accounts, 1));
  const pg::Statement statement = accounts > 0 ? kAccountBalance : kEcho;
  for (;;) {
    const auto started = Clock::now();
    if (started >= until) break;
    const std::int32_t key = pick(rng);
    auto row = co_await pool.query_one(statement, key);
    const auto finished = Clock::now();
    if (!row) {
      ++stats.failures;
      continue;
    }
    if (started >= from) stats.latencies_ns.push_back((finished - started).count());
  }
}

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

void BM_PoolPointQuery(benchmark::State& state) {
  const std::string url = database_url();
  if (url.empty()) {
    state.SkipWithError("set KESTRO_BENCH_DATABASE_URL to a local PostgreSQL");
    return;
  }
  const auto callers = static_cast<int>(state.range(0));
  const auto connections = static_cast<std::uint32_t>(state.range(1));
  const unsigned threads = io_threads();

  std::vector<CallerStats> stats(static_cast<std::size_t>(callers));
  Clock::duration window{};
  std::int64_t accounts = 0;
  for (auto _ : state) {
    asio::io_context ioc(static_cast<int>(threads));
    auto counted = asio::co_spawn(ioc, count_accounts(url), asio::use_future);
    ioc.run();
    accounts = counted.get();
    if (accounts < 0) {
      state.SkipWithError("the database did not answer");
      return;
    }
    ioc.restart();
    pg::PoolOptions options;
    options.url = url;
    options.max_connections = connections;
    pg::Pool pool(ioc.get_executor(), options);

    const auto from = Clock::now() + std::chrono::seconds(1);
    const auto until = from + std::chrono::seconds(measured_seconds());
    window = until - from;
    std::vector<std::future<void>> done;
    for (int c = 0; c < callers; ++c) {
      done.push_back(asio::co_spawn(ioc,
                                    caller(pool, static_cast<std::int32_t>(accounts), from, until,
                                           stats[static_cast<std::size_t>(c)],
                                           static_cast<std::uint64_t>(c) + 1),
                                    asio::use_future));
    }
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&ioc] { ioc.run(); });
    for (auto& d : done) d.get();
    pool.close();  // stops the idle reaper so run() returns
    for (auto& w : workers) w.join();
  }

  std::vector<std::int64_t> all;
  std::uint64_t failures = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latencies_ns.begin(), s.latencies_ns.end());
    failures += s.failures;
  }
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(window).count();
  state.counters["qps"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = static_cast<double>(percentile(all, 0.50)) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(percentile(all, 0.99)) / 1000.0;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["threads"] = threads;
  state.SetLabel(accounts > 0 ? "pgbench -S query" : "SELECT $1");
}

BENCHMARK(BM_PoolPointQuery)
    ->ArgNames({"callers", "connections"})
    ->Args({64, 10})
    ->Args({10, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
