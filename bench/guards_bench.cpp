// The request guards on the hot path: an idempotency claim and its completion against a real
// Redis (KESTRO_BENCH_REDIS_URL, else KESTRO_TEST_REDIS_URL), and the circuit breaker's admission
// and report from many threads on one route.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "infra/cache/circuit_breaker.hpp"
#include "infra/cache/idempotency.hpp"

namespace {

using namespace kestro;

// The first variable that is set and not empty wins; when neither is set, building the rig throws.
std::string redis_url() {
  for (const char* name : {"KESTRO_BENCH_REDIS_URL", "KESTRO_TEST_REDIS_URL"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  throw std::runtime_error("set KESTRO_BENCH_REDIS_URL to a Redis server URL");
}

// Four I/O threads and one store, as a small server would have.
struct RedisRig {
  // The work guard exists before any thread calls run(), so the threads keep running while there
  // is no work.
  RedisRig() : guard(boost::asio::make_work_guard(ioc)) {
    auto built = infra::redis::build_redis_client(ioc.get_executor(), redis_url());
    if (!built) throw std::runtime_error(built.error().cause);
    // The store is built before the threads start, and all four of them then drive it.
    store.emplace(std::move(*built));
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  // Drops the store, then releases the guard so each run() returns once its work is done, then
  // joins; ioc is destroyed last, after the threads have ended.
  ~RedisRig() {
    store.reset();
    guard.reset();
    for (auto& t : threads) t.join();
  }

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::optional<infra::RedisIdempotencyStore> store;
  std::vector<std::thread> threads;
};

RedisRig& rig() {
  static RedisRig r;
  return r;
}

// One counter shared by all coroutines; together with the process id it gives each claim its own
// key.
std::atomic<std::uint64_t> next_key{0};

// One request's guard traffic: claim a fresh key, then complete it.
boost::asio::awaitable<bool> begin_and_complete(infra::RedisIdempotencyStore& store) {
  std::string key =
      "bench:idem:" + std::to_string(::getpid()) + ":" + std::to_string(next_key.fetch_add(1));
  // Claims the key with the hash "hash"; a failed claim makes the coroutine return false.
  auto begun = co_await store.begin(key, "hash", 120);
  if (!begun) co_return false;
  app::IdempotencyCompletion completion{"req_bench", 200};
  // Completes under the same key and hash that the claim used.
  auto done = co_await store.complete(key, "hash", std::move(completion), 60);
  co_return done.has_value();
}

void BM_IdempotencyBeginComplete(benchmark::State& state) {
  RedisRig& r = rig();
  const auto concurrency = static_cast<std::size_t>(state.range(0));
  std::vector<std::future<bool>> pending;
  pending.reserve(concurrency);
  for (auto _ : state) {
    pending.clear();
    // Spawns `concurrency` coroutines at once on the four I/O threads and then waits for all of
    // them, so one iteration is that many requests in flight.
    for (std::size_t i = 0; i < concurrency; ++i) {
      pending.push_back(
          boost::asio::co_spawn(r.ioc, begin_and_complete(*r.store), boost::asio::use_future));
    }
    for (auto& p : pending) {
      if (!p.get()) state.SkipWithError("redis failed");
    }
  }
  // For example, Arg 64 with 100 iterations reports 6,400 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(concurrency));
}
BENCHMARK(BM_IdempotencyBeginComplete)->Arg(1)->Arg(64)->UseRealTime();

void BM_BreakerAcquireAndReport(benchmark::State& state) {
  // Static, so every benchmark thread shares one breaker and one key, and the 64-thread run
  // measures contention on them.
  static infra::InMemoryCircuitBreaker breaker;
  const app::CircuitKey key{"prov_bench", "model-bench"};
  for (auto _ : state) {
    auto admission = breaker.acquire(key);
    if (!admission) state.SkipWithError("refused");
    breaker.record_success(std::move(*admission));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BreakerAcquireAndReport)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
