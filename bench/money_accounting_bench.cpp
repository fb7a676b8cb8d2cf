// What booking a served request costs the database: the charge alone (`record_cost`: event, cap
// row, two budget rows), the log and usage inserts as two calls, and the whole booking in one
// call (`record_request`: log, usage, event, cap, two budgets), beside the pool's empty round
// trip. Against a real PostgreSQL through a pool of 10 connections, on an io_context with one
// thread per core, as the server runs.
//
// Each iteration sends `concurrency` calls at once and waits for all of them; p50/p99 are
// per-call latencies over the run. "one cap" sends every call to one organization, so they all
// queue on its cap row; "spread" gives each caller its own of 64 organizations. `record_cost`
// needs its request's log row: each call inserts one first, outside the timed part.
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

#include "bench_database.hpp"
#include "domain/budget.hpp"
#include "domain/ids.hpp"
#include "infra/pg/pool.hpp"
#include "infra/repos/pg_financial_accounting_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "infra/repos/pg_usage_record_repo.hpp"

namespace {

namespace asio = boost::asio;
namespace app = kestro::app;
namespace domain = kestro::domain;
namespace infra = kestro::infra;
namespace pg = kestro::infra::pg;
using Clock = std::chrono::steady_clock;

// The number of seeded organizations; it is also the warm-up concurrency and the modulus that maps
// spread callers to organizations.
constexpr int kOrgs = 64;

// The ids a charge targets for one seeded organization: its cap row and its two budget rows.
struct Tenant {
  domain::OrgId org;
  domain::FinancialCapId cap;
  domain::BudgetId a;
  domain::BudgetId b;
};

// Filled only by seed and never changed after that, so the pointers that round hands out stay
// valid; index 0 is the organization every "one cap" call books against.
std::vector<Tenant>& tenants() {
  static std::vector<Tenant> all;
  return all;
}

// For each of the 64 organizations, inserts the organization, one user that the cap and budget
// rows name as created_by and updated_by, a monthly cap with a limit of 1000000, and two monthly
// budgets with a limit of 1000. Slugs and emails carry i so they stay distinct.
void seed(PGconn* conn) {
  using kestro::bench::exec;
  for (int i = 0; i < kOrgs; ++i) {
    Tenant t{domain::OrgId::new_id(), domain::FinancialCapId::new_id(), domain::BudgetId::new_id(),
             domain::BudgetId::new_id()};
    const std::string user = domain::UserId::new_id().str();
    const std::string org = t.org.str();
    exec(conn, "INSERT INTO kestro.organizations (id, slug, name) VALUES ('" + org + "', 'o" +
                   std::to_string(i) + "', 'Bench')");
    exec(conn,
         "INSERT INTO kestro.users (id, organization_id, email, display_name, password_hash) "
         "VALUES ('" + user + "', '" + org + "', 'u" + std::to_string(i) +
             "@example.test', 'Bench', 'hash')");
    exec(conn,
         "INSERT INTO kestro.instance_financial_caps (id, organization_id, usd_limit, period, "
         "created_by, updated_by) VALUES ('" + t.cap.str() + "', '" + org +
             "', 1000000, 'month', '" + user + "', '" + user + "')");
    // Iterates over pointers to both budget ids so each one gets its own row from the same
    // statement.
    for (const auto* b : {&t.a, &t.b}) {
      exec(conn,
           "INSERT INTO kestro.budgets (id, organization_id, name, usd_limit, period, "
           "created_by, updated_by) VALUES ('" + b->str() + "', '" + org +
               "', 'b', 1000, 'month', '" + user + "', '" + user + "')");
    }
    tenants().push_back(std::move(t));
  }
}

// A function-local static, so the BenchDatabase is built once, on the first call, with seed handed
// to it; every later Harness reuses the same database and tenants.
const kestro::bench::BenchDatabase& bench_database() {
  static const kestro::bench::BenchDatabase db(seed);
  return db;
}

// One enumerator for each measured operation; `one` switches on it.
enum class Op { EmptyRoundTrip, RecordCost, LogThenUsage, RecordRequest };

// A statement that touches no table, so its latency is only the pool's round trip.
constexpr pg::Statement kSelectOne{.name = "bench_select_one", .sql = "SELECT 1 AS one"};

// Times are floored to microseconds, the precision of a PostgreSQL timestamp. Every log row
// carries the same request_id "bench".
app::NewRequestLog log_of(const Tenant& t) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return app::NewRequestLog{.request_id = "bench",
                            .organization_id = t.org,
                            .status = domain::RequestLogStatus::Success,
                            .http_status = 200,
                            .requested_mode = domain::RoutingMode::Cloud,
                            .model = "bench-model",
                            .route_decision_json = R"({"reason":"bench"})",
                            .tokens_input = 100,
                            .tokens_output = 200,
                            .latency_ms = 300,
                            .started_at = now,
                            .finished_at = now};
}

// The usage row points at the log row whose id is passed in, so that log row must exist when this
// record is stored.
app::NewUsageRecord usage_of(const Tenant& t, const domain::RequestLogId& id) {
  return app::NewUsageRecord{.organization_id = t.org,
                             .request_id = id,
                             .tokens_input = 100,
                             .tokens_output = 200,
                             .cost_usd = domain::UsdAmount::from_micros(1'234),
                             .cost_estimated = false,
                             .occurred_at = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now())};
}

// Owns an io_context run by one thread per core, a pool of 10 connections with three repositories
// on it, and the current month's window, which every charge shares.
class Harness {
 public:
  // The work guard keeps the worker threads in run() even before the pool gives them anything to
  // do; the destructor releases it.
  Harness() : guard_(asio::make_work_guard(ioc_)) {
    // hardware_concurrency may return 0, so max makes sure there is at least one worker.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) threads_.emplace_back([this] { ioc_.run(); });
    pg::PoolOptions options;
    options.url = bench_database().url();
    options.max_connections = 10;
    // The pool and the repositories are optionals so they can be built in the body after the
    // threads start; the repositories are built on *pool_.
    pool_.emplace(ioc_.get_executor(), options);
    accounting_.emplace(*pool_);
    logs_.emplace(*pool_);
    usage_.emplace(*pool_);
    // Takes the month window that contains now; it is computed once, so every charge in a run
    // books into the same period.
    const auto month = domain::BudgetPeriod(domain::BudgetPeriod::Month)
                           .window(std::chrono::time_point_cast<domain::Timestamp::duration>(
                               std::chrono::system_clock::now()));
    start_ = domain::Timestamp(month.start);
    end_ = domain::Timestamp(month.end);
  }

  // Teardown order matters: the pool is closed first so it stops its own pending work, then the
  // guard is dropped so run() can return, and only then are the threads joined. Done the other
  // way, the joins would wait forever.
  ~Harness() {
    pool_->close();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  // One call per caller in [0, concurrency) at once; each result is its latency, or nullopt
  // when it failed. `spread`: caller i books against organization i; else all against one.
  std::vector<std::optional<Clock::duration>> round(Op op, int concurrency, bool spread) {
    // use_future lets the calling thread block in get() while the coroutines run on the io_context
    // threads.
    std::vector<std::future<std::optional<Clock::duration>>> pending;
    pending.reserve(static_cast<std::size_t>(concurrency));
    for (int i = 0; i < concurrency; ++i) {
      // With spread, caller i maps to organization i % 64, so at concurrency 64 each caller has
      // its own organization; concurrency 1 always uses organization 0.
      const Tenant& t = tenants()[spread ? static_cast<std::size_t>(i % kOrgs) : 0];
      pending.push_back(asio::co_spawn(ioc_, one(this, op, &t), asio::use_future));
    }
    std::vector<std::optional<Clock::duration>> out;
    out.reserve(pending.size());
    // Results come back in spawn order, and get() blocks until that caller has finished.
    for (auto& f : pending) out.push_back(f.get());
    return out;
  }

 private:
  // Builds the charge targets: the tenant's cap plus both of its budgets, all over the same month
  // window.
  app::ChargeTargets targets(const Tenant& t) const {
    return app::ChargeTargets{.cap = app::CapCharge{t.cap, start_, end_},
                              .budgets = {app::BudgetCharge{t.a, start_, end_},
                                          app::BudgetCharge{t.b, start_, end_}}};
  }

  // Takes raw pointers rather than references, so the coroutine frame stores the addresses
  // themselves. The Harness and the tenant outlive the coroutine because round waits on every
  // future. Each case starts its clock only around the part it measures and returns nullopt on any
  // error.
  static asio::awaitable<std::optional<Clock::duration>> one(Harness* h, Op op, const Tenant* t) {
    switch (op) {
      case Op::EmptyRoundTrip: {
        const auto start = Clock::now();
        auto row = co_await h->pool_->query_one(kSelectOne);
        if (!row) co_return std::nullopt;
        co_return Clock::now() - start;
      }
      case Op::RecordCost: {
        // Untimed: this insert exists only to create the log row that the charge's request_id must
        // refer to.
        auto id = co_await h->logs_->insert(log_of(*t));
        if (!id) co_return std::nullopt;
        auto targets = h->targets(*t);
        app::CostCharge charge{.organization_id = t->org,
                               .request_id = *id,
                               .cap = targets.cap,
                               .budgets = targets.budgets,
                               .cost_usd = domain::UsdAmount::from_micros(1'234)};
        const auto start = Clock::now();
        auto done = co_await h->accounting_->record_cost(std::move(charge));
        // A call counts as failed both when it returns an error and when it succeeds with false.
        if (!done || !*done) co_return std::nullopt;
        co_return Clock::now() - start;
      }
      case Op::LogThenUsage: {
        // The clock covers both awaits in sequence, so this latency is two round trips.
        const auto start = Clock::now();
        auto id = co_await h->logs_->insert(log_of(*t));
        if (!id) co_return std::nullopt;
        auto usage = co_await h->usage_->insert(usage_of(*t, *id));
        if (!usage) co_return std::nullopt;
        co_return Clock::now() - start;
      }
      case Op::RecordRequest: {
        // The id is generated in the client so that the usage record can refer to the log row
        // before either row exists, letting everything go in one call.
        const auto id = domain::RequestLogId::new_id();
        app::RequestBooking booking{.request_log_id = id,
                                    .log = log_of(*t),
                                    .usage = usage_of(*t, id),
                                    .charge = h->targets(*t)};
        const auto start = Clock::now();
        auto done = co_await h->accounting_->record_request(std::move(booking));
        if (!done || !*done) co_return std::nullopt;
        co_return Clock::now() - start;
      }
    }
    // Never reached for the four enumerators; it gives the coroutine a return on every path.
    co_return std::nullopt;
  }

  // Declaration order matters: ioc_ must be built before guard_, which is made from it in the
  // initializer list.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::optional<pg::Pool> pool_;
  std::optional<infra::PgFinancialAccountingRepo> accounting_;
  std::optional<infra::PgRequestLogRepo> logs_;
  std::optional<infra::PgUsageRecordRepo> usage_;
  domain::Timestamp start_{};
  domain::Timestamp end_{};
};

void run(benchmark::State& state, Op op, bool spread) {
  const int concurrency = static_cast<int>(state.range(0));
  // Each benchmark case builds a fresh Harness, so every case starts from new connections.
  Harness harness;
  // Opens the connections and prepares the statements before the clock starts.
  for (int warm = 0; warm < 3; ++warm) {
    // Warm-up always uses 64 callers and the case's own spread, whatever concurrency is measured;
    // a single failure skips the whole case.
    for (const auto& r : harness.round(op, kOrgs, spread)) {
      if (!r) {
        state.SkipWithError("warm-up call failed");
        return;
      }
    }
  }
  std::vector<double> latencies_ms;
  // Each iteration is one round, so it adds concurrency latencies: 1 or 64.
  for (auto _ : state) {
    for (const auto& r : harness.round(op, concurrency, spread)) {
      if (!r) {
        state.SkipWithError("call failed");
        return;
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(*r).count());
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Picks a quantile by truncated index: with 200 samples, q = 0.99 gives index floor(0.99 × 199)
  // = 197.
  auto at = [&](double q) {
    return latencies_ms[static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  // Items are individual calls rather than rounds, so items per second is calls per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(latencies_ms.size()));
}

// The empty round trip touches no organization, so the spread flag does not change what it
// measures.
void BM_EmptyRoundTrip(benchmark::State& s) { run(s, Op::EmptyRoundTrip, true); }
// RecordCost and LogThenUsage use spread = false: every call goes to tenant 0.
void BM_RecordCost(benchmark::State& s) { run(s, Op::RecordCost, false); }
void BM_LogThenUsageTwoCalls(benchmark::State& s) { run(s, Op::LogThenUsage, false); }
void BM_RecordRequestOneCap(benchmark::State& s) { run(s, Op::RecordRequest, false); }
void BM_RecordRequestSpread(benchmark::State& s) { run(s, Op::RecordRequest, true); }

// Registers both concurrencies, 1 and 64, with at least 3 s per case. It uses real time because
// the calls run on the io_context threads while the benchmark thread just waits on futures.
#define KESTRO_MONEY_BENCH(fn)  \
  BENCHMARK(fn)                 \
      ->ArgName("concurrency")  \
      ->Arg(1)                  \
      ->Arg(64)                 \
      ->Unit(benchmark::kMillisecond) \
      ->MinTime(3.0)            \
      ->UseRealTime()

KESTRO_MONEY_BENCH(BM_EmptyRoundTrip);
KESTRO_MONEY_BENCH(BM_RecordCost);
KESTRO_MONEY_BENCH(BM_LogThenUsageTwoCalls);
KESTRO_MONEY_BENCH(BM_RecordRequestOneCap);
KESTRO_MONEY_BENCH(BM_RecordRequestSpread);

#undef KESTRO_MONEY_BENCH

}  // namespace
