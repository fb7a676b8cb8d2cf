// Bookings of chat answers against the real batcher and PostgreSQL, held behind a row lock on the
// cap's usage row so they are waiting when something happens: the writer's backend terminated,
// the database stopped for a while, the caller cancelled. Every booking commits exactly once, and
// the cap ledger counts what was committed. The io_context runs on two threads, as the server's
// does, so a sanitized build sees the threads meet.

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "application/usecases/chat/chat_bookkeeping.hpp"
#include "application/usecases/chat/chat_money.hpp"
#include "infra/cache/in_process_cap_ledger.hpp"
#include "infra/clock/system_clock.hpp"
#include "infra/repos/money_repos_fixture.hpp"
#include "infra/repos/pg_booking_batcher.hpp"
#include "infra/repos/pg_financial_cap_repo.hpp"
#include "infra/repos/pg_request_log_repo.hpp"
#include "server/migrate.hpp"
#include "server/startup_error.hpp"
#include "support/co_assert.hpp"
#include "support/log_capture.hpp"
#include "support/private_postgres.hpp"
#include "support/stalling_proxy.hpp"
#include "support/test_env.hpp"

namespace kestro::app {
namespace chat_bookkeeping_pgtest {
namespace {

namespace asio = boost::asio;
namespace pg = infra::pg;
using infra::money_testing::Tenant;

using BookingOutcome = std::expected<BookedChat, ChatStageError>;

constexpr std::uint64_t kLimit = 50'000'000;  // the cap: fifty dollars
constexpr std::uint64_t kEstimate = 1'000;
// Generous: each wait below normally ends in milliseconds; the limit only stops a broken run.
constexpr auto kPatience = std::chrono::seconds(120);

// An io_context on two threads for the test's life; the test thread hands work in and waits.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ioc_.get_executor(); }

  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> op) {
    return asio::co_spawn(ioc_, into_optional(std::move(op)), asio::use_future);
  }
  template <typename T>
  T run(asio::awaitable<T> op) {
    return std::move(*spawn(std::move(op)).get());
  }
  void run(asio::awaitable<void> op) {
    asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
  }

 private:
  // co_spawn needs a default-constructible result.
  template <typename T>
  static asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> op) {
    auto value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

constexpr pg::Statement kSeedCapUsage{
    .sql = "INSERT INTO kestro.instance_financial_cap_usage (financial_cap_id, period_start, "
           "period_end, used_usd) VALUES ($1, $2, $3, 0)"};
constexpr pg::Statement kLockCapUsage{
    .sql = "SELECT 1 FROM kestro.instance_financial_cap_usage WHERE financial_cap_id = $1 "
           "FOR UPDATE"};
// Backends waiting on a lock, leaving out those already terminated (they may still show a
// moment after).
constexpr pg::Statement kLockWaiters{
    .sql = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database() "
           "AND wait_event_type = 'Lock' AND pid::text <> ALL($1::text[])"};
constexpr pg::Statement kLockWaiterPids{
    .sql = "SELECT pid::text AS pid FROM pg_stat_activity WHERE datname = current_database() "
           "AND wait_event_type = 'Lock' AND pid::text <> ALL($1::text[])"};
constexpr pg::Statement kTerminate{.sql = "SELECT pg_terminate_backend($1::int4)"};
constexpr pg::Statement kLogs{
    .sql = "SELECT count(*) AS n FROM kestro.request_logs WHERE id = ANY($1)"};
constexpr pg::Statement kUsageRecords{
    .sql = "SELECT count(*) AS n FROM kestro.usage_records WHERE request_id = ANY($1)"};
constexpr pg::Statement kEvents{
    .sql = "SELECT count(*) AS n FROM kestro.budget_accounting_events WHERE request_id = ANY($1)"};
// 1 when the booking is wholly written or not at all: as many log rows as charges, at most one.
constexpr pg::Statement kBookedWhole{
    .sql = "SELECT ((SELECT count(*) FROM kestro.request_logs WHERE id = ANY($1)) = "
           "(SELECT count(*) FROM kestro.budget_accounting_events WHERE request_id = ANY($1)) "
           "AND (SELECT count(*) FROM kestro.request_logs WHERE id = ANY($1)) <= 1)::int::int8 AS n"};
constexpr pg::Statement kCapUsed{
    .sql = "SELECT (used_usd * 1000000)::int8 AS n FROM kestro.instance_financial_cap_usage "
           "WHERE financial_cap_id = $1"};

// A tenant with a monthly cap whose usage row exists, so a test can lock it; the batcher, the
// ledger and the clock that bookings use.
struct Books {
  pg::Pool pool;
  Tenant tenant;
  domain::FinancialCap cap;
  infra::PgBookingBatcher batcher;
  infra::PgRequestLogRepo request_logs;
  infra::SystemClock clock;
  infra::InProcessCapLedger ledger;
  std::optional<pg::Transaction> lock;

  Books(asio::any_io_executor executor, pg::Pool p, Tenant t, domain::FinancialCap c)
      : pool(p),
        tenant(std::move(t)),
        cap(std::move(c)),
        batcher(std::move(executor), p, infra::BookingBatchSettings{.writers = 1}),
        request_logs(p) {}

  CapWindowKey cap_key() const { return CapWindowKey{cap.id.str(), 0}; }

  ChatBookkeepingPorts ports() {
    return ChatBookkeepingPorts{batcher, request_logs, clock, ledger, BookingRetry{}};
  }

  // The i-th request of a test: 100 + i prompt and 10 completion tokens on a priced cloud route,
  // its estimate held against the cap.
  struct Request {
    ChatRequestIdentity identity;
    ChatRoute route;
    ProviderUsage usage{};
    FinancialClearance clearance{};
    std::uint64_t cost = 0;
  };
  Request request(int i) {
    Request r{.identity = ChatRequestIdentity{.request_id = "corr-" + std::to_string(i),
                                              .organization_id = tenant.org,
                                              .api_key_id = tenant.key,
                                              .requested_mode = domain::RoutingMode::Cloud},
              .route = ChatRoute{.model = domain::Model{.id = tenant.model,
                                                        .organization_id = tenant.org,
                                                        .provider_id = tenant.provider},
                                 .provider = domain::Provider{.id = tenant.provider,
                                                              .organization_id = tenant.org},
                                 .credential_id = domain::CredentialId::new_id()},
              .usage = ProviderUsage{static_cast<std::uint32_t>(100 + i), 10,
                                     static_cast<std::uint32_t>(110 + i), false}};
    r.route.model.external_name = "m";
    r.route.route_decision_json = R"({"reason":"ranking"})";
    r.route.model.metadata_json = R"({"input_usd_per_1m_tokens":3,"output_usd_per_1m_tokens":15})";
    r.clearance.charged = true;
    r.clearance.cap = cap;
    r.clearance.ticket = ledger.open(cap_key());
    EXPECT_TRUE(ledger.hold(*r.clearance.ticket, kLimit, 0, kEstimate));
    r.cost = 3 * static_cast<std::uint64_t>(100 + i) + 15 * 10;
    return r;
  }
};

asio::awaitable<domain::FinancialCap> seed_cap(pg::Pool& pool, const Tenant& t) {
  infra::PgFinancialCapRepo caps(pool);
  NewFinancialCap new_cap{.organization_id = t.org,
                          .usd_limit = domain::UsdAmount::from_micros(kLimit),
                          .period = domain::BudgetPeriod::Month,
                          .created_by = t.user};
  auto cap = co_await caps.insert(std::move(new_cap));
  EXPECT_TRUE(cap.has_value());
  const auto now = std::chrono::time_point_cast<domain::Timestamp::duration>(
      std::chrono::system_clock::now());
  const auto window = domain::BudgetPeriod(domain::BudgetPeriod::Month).window(now);
  const domain::Timestamp start(window.start);
  const domain::Timestamp end(window.end);
  auto seeded = co_await pool.execute(kSeedCapUsage, cap->id, start, end);
  EXPECT_TRUE(seeded.has_value()) << seeded.error().describe();
  co_return std::move(*cap);
}

asio::awaitable<std::unique_ptr<Books>> make_books(pg::Pool pool, asio::any_io_executor executor) {
  auto tenant = co_await infra::money_testing::seed_tenant(pool);
  auto cap = co_await seed_cap(pool, tenant);
  co_return std::make_unique<Books>(std::move(executor), pool, std::move(tenant), std::move(cap));
}

// Another transaction takes the cap's usage row, so every booking that charges the cap waits.
asio::awaitable<void> hold_lock(Books& b) {
  auto tx = co_await b.pool.begin();
  EXPECT_TRUE(tx.has_value()) << tx.error().describe();
  auto locked = co_await tx->query(kLockCapUsage, b.cap.id);
  EXPECT_TRUE(locked.has_value()) << locked.error().describe();
  b.lock.emplace(std::move(*tx));
}

asio::awaitable<void> release_lock(Books& b) {
  auto done = co_await b.lock->rollback();
  (void)done;  // a connection the test killed has rolled back already
  b.lock.reset();
}

asio::awaitable<std::int64_t> count(pg::Pool& pool, pg::Statement statement,
                                    std::vector<std::string> ids) {
  auto n = co_await infra::money_testing::count_rows(pool, statement, ids);
  co_return n;
}

asio::awaitable<std::int64_t> lock_waiters(pg::Pool& pool, std::vector<std::string> killed) {
  auto n = co_await infra::money_testing::count_rows(pool, kLockWaiters, killed);
  co_return n;
}

// Terminates the backends waiting on a lock; adds their pids to `killed`.
asio::awaitable<void> terminate_lock_waiters(pg::Pool& pool, std::vector<std::string>& killed) {
  auto rows = co_await pool.query(kLockWaiterPids, killed);
  KESTRO_CO_ASSERT(rows.has_value()) << rows.error().describe();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto pid = (*rows)[i].get<std::string>("pid");
    KESTRO_CO_ASSERT(pid.has_value());
    auto done = co_await pool.query(kTerminate, *pid);
    EXPECT_TRUE(done.has_value()) << done.error().describe();
    killed.push_back(*pid);
  }
}

// Stops the batcher and closes the pool on the runtime's threads, where they run.
asio::awaitable<void> tear_down(std::unique_ptr<Books> b) {
  co_await b->batcher.stop();
  pg::Pool pool = b->pool;
  b.reset();
  pool.close();
}

asio::awaitable<std::unique_ptr<Books>> books_on_own_database() {
  auto executor = co_await asio::this_coro::executor;
  auto pool = co_await infra::identity_testing::own_database_pool();
  auto b = co_await make_books(std::move(pool), executor);
  co_return b;
}

// On a database that holds the schema already.
asio::awaitable<std::unique_ptr<Books>> books_with(pg::PoolOptions options) {
  auto executor = co_await asio::this_coro::executor;
  pg::Pool pool(executor, options);
  auto b = co_await make_books(std::move(pool), executor);
  co_return b;
}

// On a server's default database, migrated first.
asio::awaitable<std::unique_ptr<Books>> books_on(std::string url) {
  auto executor = co_await asio::this_coro::executor;
  pg::PoolOptions options;
  options.url = std::move(url);
  options.acquire_timeout = std::chrono::seconds(10);
  pg::Pool pool(executor, options);
  auto migrated = co_await server::migrate_on_start(pool, true, 30, server::embedded_migrations());
  EXPECT_TRUE(migrated.has_value()) << server::format_exit_report(migrated.error());
  auto b = co_await make_books(std::move(pool), executor);
  co_return b;
}

// A few rounds of the strand's queue: whatever was posted to it, and the steps those posted in
// turn, has run.
void drain(const asio::strand<asio::any_io_executor>& strand) {
  for (int round = 0; round < 10; ++round) {
    std::promise<void> drained;
    asio::post(strand, [&drained] { drained.set_value(); });
    drained.get_future().get();
  }
}

// Cancels the caller started on `strand` once everything queued there up to its wait has run.
void cancel_on(const asio::strand<asio::any_io_executor>& strand,
               asio::cancellation_signal& cancel) {
  drain(strand);
  std::promise<void> emitted;
  asio::post(strand, [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().get();
}

asio::awaitable<std::int64_t> cap_used(Books& b) {
  auto n = co_await infra::money_testing::count_rows(b.pool, kCapUsed, b.cap.id);
  co_return n;
}

// Until some backend not killed yet waits on a lock (a booking behind the held row).
void await_lock_waiter(Runtime& rt, Books& b, const std::vector<std::string>& killed = {}) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (rt.run(lock_waiters(b.pool, killed)) < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no booking ever waited on the lock";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A request's booking as its pipeline runs it, the clearance in this frame.
asio::awaitable<BookingOutcome> book(Books& b, Books::Request r) {
  auto booked = co_await book_chat_request(b.ports(), r.identity, r.route, r.usage,
                                           ChatCallTiming{}, 200, std::nullopt, r.clearance);
  co_return booked;
}

// The same, its outcome inside an optional: co_spawn with a handler needs a default-constructible
// result.
asio::awaitable<std::optional<BookingOutcome>> book_as_optional(Books& b, Books::Request r) {
  auto booked = co_await book(b, std::move(r));
  co_return booked;
}

// Every booking committed once: its log, its usage record, its accounting event, and the cap's
// usage the sum of their costs.
void expect_booked_once(Runtime& rt, Books& b, const std::vector<std::string>& ids,
                        std::int64_t total) {
  const auto n = static_cast<std::int64_t>(ids.size());
  EXPECT_EQ(rt.run(count(b.pool, kLogs, ids)), n);
  EXPECT_EQ(rt.run(count(b.pool, kUsageRecords, ids)), n);
  EXPECT_EQ(rt.run(count(b.pool, kEvents, ids)), n);
  EXPECT_EQ(rt.run(cap_used(b)), total);
}

struct Spawned {
  std::vector<std::future<std::optional<BookingOutcome>>> futures;
  std::int64_t total = 0;
};

Spawned spawn_bookings(Runtime& rt, Books& b, int n) {
  Spawned s;
  for (int i = 0; i < n; ++i) {
    Books::Request r = b.request(i);
    s.total += static_cast<std::int64_t>(r.cost);
    s.futures.push_back(rt.spawn(book(b, std::move(r))));
  }
  return s;
}

// Each answer a committed booking of its own; their log ids.
std::vector<std::string> booked_ids(Spawned& s) {
  std::vector<std::string> ids;
  for (auto& f : s.futures) {
    EXPECT_EQ(f.wait_for(kPatience), std::future_status::ready);
    std::optional<BookingOutcome> outcome = f.get();
    EXPECT_TRUE(outcome && outcome->has_value())
        << (outcome ? outcome->error().reason : std::string("no answer"));
    if (outcome && outcome->has_value()) ids.push_back((*outcome)->request_log_id.str());
  }
  return ids;
}

TEST(ChatBookingOutage, BookingsOutliveTheTerminationOfTheWritersBackend) {
  Runtime rt;
  auto b = rt.run(books_on_own_database());
  rt.run(hold_lock(*b));

  Spawned s = spawn_bookings(rt, *b, 20);
  // The first booking is written at once and waits on the row; the others wait for the writer
  // as one batch. Both go: the lone one first, then the batch the writer took after it.
  std::vector<std::string> killed;
  for (int round = 0; round < 2; ++round) {
    await_lock_waiter(rt, *b, killed);
    rt.run(terminate_lock_waiters(b->pool, killed));
  }
  EXPECT_GE(killed.size(), 2u);
  rt.run(release_lock(*b));

  const std::vector<std::string> ids = booked_ids(s);
  ASSERT_EQ(ids.size(), 20u);
  expect_booked_once(rt, *b, ids, s.total);
  rt.run(tear_down(std::move(b)));
}

TEST(ChatBookingOutage, BookingsInFlightWhileTheDatabaseIsStoppedCommitOnceItIsBack) {
  testing_support::PrivatePostgres server;
  Runtime rt;
  auto b = rt.run(books_on(server.url()));
  rt.run(hold_lock(*b));

  Spawned s = spawn_bookings(rt, *b, 20);
  await_lock_waiter(rt, *b);
  server.stop();  // ends every session, the lock's with them
  std::this_thread::sleep_for(std::chrono::seconds(3));
  server.start();
  rt.run(release_lock(*b));

  const std::vector<std::string> ids = booked_ids(s);
  ASSERT_EQ(ids.size(), 20u);
  expect_booked_once(rt, *b, ids, s.total);
  rt.run(tear_down(std::move(b)));
}

// A caller that is cancelled while its booking waits in a batch (behind a first booking that
// holds the writer on the locked row). Once the lock goes, the caller has the booking's own
// outcome and the ledger counts its cost for a request that read the usage before the commit.
TEST(ChatBookingOutage, ACancelledCallersBookingIsCommittedToTheLedger) {
  Runtime rt;
  auto b = rt.run(books_on_own_database());
  rt.run(hold_lock(*b));

  Spawned first = spawn_bookings(rt, *b, 1);
  await_lock_waiter(rt, *b);
  Books::Request r = b->request(1);
  const std::int64_t total = first.total + static_cast<std::int64_t>(r.cost);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<std::optional<BookingOutcome>> answered;
  asio::co_spawn(strand, book_as_optional(*b, std::move(r)),
                 asio::bind_cancellation_slot(
                     cancel.slot(),
                     [&answered](std::exception_ptr e, std::optional<BookingOutcome> outcome) {
                       answered.set_value(e ? std::nullopt : std::move(outcome));
                     }));
  // Everything up to the booking's wait in the batch runs on the strand, each step posted by
  // the one before: it is queued before the emit.
  CapTicket reader = b->ledger.open(b->cap_key());
  cancel_on(strand, cancel);
  rt.run(release_lock(*b));

  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  std::optional<BookingOutcome> outcome = future.get();
  ASSERT_TRUE(outcome.has_value()) << "the cancelled caller was cut off from its booking";
  ASSERT_TRUE(outcome->has_value()) << outcome->error().reason;
  std::vector<std::string> ids = booked_ids(first);
  ids.push_back((*outcome)->request_log_id.str());
  expect_booked_once(rt, *b, ids, total);
  // What the ledger still counts beyond the database: the first request's hold is settled too.
  const std::uint64_t used = static_cast<std::uint64_t>(total);
  EXPECT_FALSE(b->ledger.hold(reader, kLimit, 0, kLimit - used + 1));
  EXPECT_TRUE(b->ledger.hold(reader, kLimit, 0, kLimit - used));
  rt.run(tear_down(std::move(b)));
}

asio::awaitable<infra::PgBookingBatcher::BookingResult> record(infra::PgBookingBatcher& batcher,
                                                               RequestBooking booking) {
  auto booked = co_await batcher.record_request(std::move(booking));
  co_return booked;
}

// The batcher alone: a caller cancelled while its booking waits in a batch still gets the
// batch's answer for it, never a failure for a booking that commits.
TEST(ChatBookingOutage, ACancelledBatcherCallerGetsTheAnswerOfItsBatch) {
  Runtime rt;
  auto b = rt.run(books_on_own_database());
  rt.run(hold_lock(*b));
  const auto window = domain::BudgetPeriod(b->cap.period)
                          .window(std::chrono::time_point_cast<domain::Timestamp::duration>(
                              std::chrono::system_clock::now()));
  const ChargeTargets charge{.cap = CapCharge{b->cap.id, domain::Timestamp(window.start),
                                              domain::Timestamp(window.end)}};
  const RequestBooking blocker = infra::money_testing::booking_of(b->tenant, charge, 10);
  const RequestBooking waiting = infra::money_testing::booking_of(b->tenant, charge, 20);

  auto first = rt.spawn(record(b->batcher, blocker));
  await_lock_waiter(rt, *b);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal cancel;
  std::promise<std::optional<infra::PgBookingBatcher::BookingResult>> answered;
  asio::co_spawn(strand, record(b->batcher, waiting),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&answered](std::exception_ptr e,
                                                infra::PgBookingBatcher::BookingResult result) {
                       if (e) {
                         answered.set_value(std::nullopt);
                       } else {
                         answered.set_value(std::move(result));
                       }
                     }));
  cancel_on(strand, cancel);
  rt.run(release_lock(*b));

  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  auto result = future.get();
  ASSERT_TRUE(result.has_value()) << "the cancelled caller was cut off from its booking";
  ASSERT_TRUE(result->has_value()) << result->error().debug();
  EXPECT_TRUE(result->value().has_value());  // written by this batch, not found there before
  ASSERT_EQ(first.wait_for(kPatience), std::future_status::ready);
  auto first_result = first.get();
  ASSERT_TRUE(first_result && first_result->has_value());
  expect_booked_once(rt, *b,
                     {blocker.request_log_id.str(), waiting.request_log_id.str()}, 30);
  rt.run(tear_down(std::move(b)));
}

// --- Deadlines: no attempt outlives the booking's deadline, whatever holds it.

using Seconds = std::chrono::duration<double>;

Seconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

// The port of a postgresql://user@host:port/db URL, and the same URL through another port.
std::uint16_t port_of(const std::string& url) {
  const auto colon = url.find(':', url.find('@'));
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}
std::string through(const std::string& url, std::uint16_t port) {
  const auto colon = url.find(':', url.find('@'));
  const auto slash = url.find('/', colon);
  return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}

// A database reached through a proxy that can stop passing the server's replies, and books
// whose pool hands out its idle connections untested (a test would itself stall on one held).
struct Proxied {
  std::string url = testing_support::create_migrated_database();
  testing_support::StallingProxy proxy{port_of(url)};

  pg::PoolOptions options() const {
    pg::PoolOptions o;
    o.url = through(url, proxy.port());
    o.acquire_timeout = std::chrono::seconds(60);
    o.test_before_acquire = false;
    return o;
  }
  // From now on no reply comes back on the one connection the set-up opened (and the pool
  // keeps idle); later connections pass.
  void silence_idle_connection() {
    ASSERT_EQ(proxy.accepted(), 1u);
    proxy.hold(0);
  }
};

RequestBooking cap_booking(Books& b, std::uint64_t cost,
                           std::chrono::steady_clock::time_point deadline) {
  const auto window = domain::BudgetPeriod(b.cap.period)
                          .window(std::chrono::time_point_cast<domain::Timestamp::duration>(
                              std::chrono::system_clock::now()));
  const ChargeTargets charge{.cap = CapCharge{b.cap.id, domain::Timestamp(window.start),
                                              domain::Timestamp(window.end)}};
  RequestBooking booking = infra::money_testing::booking_of(b.tenant, charge, cost);
  booking.deadline = deadline;
  return booking;
}

asio::awaitable<pg::PooledConnection> take_connection(pg::Pool& pool) {
  auto lease = co_await pool.acquire();
  EXPECT_TRUE(lease.has_value()) << lease.error().describe();
  co_return std::move(*lease);
}

// One attempt, stalled where a booking can stall, ends at its deadline: after the batch went out
// (the server's replies held back), the failure says the commit is unknown and names the session;
// while waiting for a connection, it says nothing was sent.
TEST(ChatBookingDeadline, AnAttemptStalledWhereverItWaitsEndsAtItsDeadline) {
  for (const bool replies_held : {true, false}) {
    SCOPED_TRACE(replies_held ? "ServerRepliesHeld" : "NoConnectionFree");
    Proxied db;
    pg::PoolOptions options = db.options();
    if (!replies_held) options.max_connections = 1;
    Runtime rt;
    auto b = rt.run(books_with(options));
    std::optional<pg::PooledConnection> taken;
    if (replies_held) {
      db.silence_idle_connection();
    } else {
      taken.emplace(rt.run(take_connection(b->pool)));
    }

    const auto start = std::chrono::steady_clock::now();
    const RequestBooking booking = cap_booking(*b, 10, start + std::chrono::seconds(1));
    auto result = rt.run(record(b->batcher, booking));

    const Seconds took = since(start);
    EXPECT_GE(took.count(), 1.0);
    EXPECT_LT(took.count(), 10.0) << "the attempt outlived its deadline";
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().origin, RepositoryError::Origin::Deadline);
    EXPECT_TRUE(result.error().is_transient());
    EXPECT_EQ(result.error().outcome_unknown, replies_held);
    EXPECT_EQ(result.error().session != 0, replies_held);
    taken.reset();
    rt.run(tear_down(std::move(b)));
  }
}

asio::awaitable<BookingOutcome> book_within(Books& b, Books::Request r,
                                            std::chrono::milliseconds deadline) {
  ChatBookkeepingPorts ports = b.ports();
  ports.retry.deadline = deadline;
  auto booked = co_await book_chat_request(ports, r.identity, r.route, r.usage, ChatCallTiming{},
                                           200, std::nullopt, r.clearance);
  co_return booked;
}

std::vector<testing_support::CapturedEvent> booking_errors(
    const testing_support::LogCapture& capture) {
  std::vector<testing_support::CapturedEvent> out;
  for (auto& e : capture.events()) {
    if (e.level == "ERROR" && e.target == "chat.financial_accounting") out.push_back(e);
  }
  return out;
}

// The server committed but its reply never came: cut off at the deadline, the booking is looked
// up on a fresh connection, found, and stands; the client's answer is the booking's.
TEST(ChatBookingDeadline, ABookingCutOffAfterTheServerCommittedIsFoundAndStands) {
  Proxied db;
  Runtime rt;
  auto b = rt.run(books_with(db.options()));
  db.silence_idle_connection();
  testing_support::LogCapture capture;

  const auto start = std::chrono::steady_clock::now();
  Books::Request r = b->request(0);
  const std::int64_t cost = static_cast<std::int64_t>(r.cost);
  const BookingOutcome outcome = rt.run(book_within(*b, std::move(r), std::chrono::seconds(1)));

  const Seconds took = since(start);
  EXPECT_GE(took.count(), 1.0);
  EXPECT_LT(took.count(), 10.0);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().reason;
  EXPECT_TRUE(booking_errors(capture).empty());
  expect_booked_once(rt, *b, {outcome->request_log_id.str()}, cost);
  rt.run(tear_down(std::move(b)));
}

// Cut off while its session waits on a row lock, the booking may still commit once the lock
// goes: the event says its outcome is unknown, and it is never written twice.
TEST(ChatBookingDeadline, ABookingCutOffBehindALockIsReportedWithItsOutcomeUnknown) {
  Runtime rt;
  auto b = rt.run(books_on_own_database());
  rt.run(hold_lock(*b));
  testing_support::LogCapture capture;

  const auto start = std::chrono::steady_clock::now();
  Books::Request r = b->request(0);
  const std::string correlation = r.identity.request_id;
  const BookingOutcome outcome = rt.run(book_within(*b, std::move(r), std::chrono::seconds(1)));

  const Seconds took = since(start);
  EXPECT_GE(took.count(), 1.0);
  EXPECT_LT(took.count(), 10.0);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ChatStageError::Kind::UsageAccountingFailed);
  const auto errors = booking_errors(capture);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].fields.at("request_id"), correlation);
  EXPECT_EQ(errors[0].fields.at("outcome_unknown"), "true");
  const std::string log_id = errors[0].fields.at("request_log_id");
  // The cut session may commit at any moment once the lock goes: one snapshot reads the log row
  // and its charge together, all or nothing.
  rt.run(release_lock(*b));
  EXPECT_EQ(rt.run(count(b->pool, kBookedWhole, {log_id})), 1);
  rt.run(tear_down(std::move(b)));
}

// The batcher's one writer is held by a booking behind a row lock. A booking queued with an
// earlier deadline is answered at it, unsent; two queued together go as one batch that runs until
// the earlier of their deadlines, not the later.
TEST(ChatBookingDeadline, QueuedBookingsWaitNoLongerThanTheirDeadlines) {
  Runtime rt;
  auto b = rt.run(books_on_own_database());
  rt.run(hold_lock(*b));
  const auto start = std::chrono::steady_clock::now();
  // Seconds apart, so the order holds on a loaded machine: the writing booking is cut at 4 s,
  // long after the others are queued; the batch it then takes runs to 7 s, the patient one's own
  // deadline being 60 s.
  auto writing = rt.spawn(record(b->batcher, cap_booking(*b, 10, start + std::chrono::seconds(4))));
  await_lock_waiter(rt, *b);
  const auto queued = std::chrono::steady_clock::now();
  auto unsent = rt.spawn(record(b->batcher, cap_booking(*b, 20, queued + std::chrono::seconds(1))));
  auto patient = rt.spawn(record(b->batcher, cap_booking(*b, 30, start + std::chrono::seconds(60))));
  auto hurried = rt.spawn(record(b->batcher, cap_booking(*b, 40, start + std::chrono::seconds(7))));

  struct Ended {
    std::string name;
    decltype(writing)& future;
    std::chrono::steady_clock::time_point from;
    double earliest;
    double latest;
    bool outcome_unknown;
  };
  std::vector<Ended> ended = {{"Unsent", unsent, queued, 1.0, 10.0, false},
                              {"Writing", writing, start, 4.0, 40.0, true},
                              {"Hurried", hurried, start, 7.0, 50.0, true},
                              {"PatientCutWithHurried", patient, start, 7.0, 50.0, true}};
  for (Ended& e : ended) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(e.future.wait_for(kPatience), std::future_status::ready);
    const Seconds took = since(e.from);
    auto result = e.future.get();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().origin, RepositoryError::Origin::Deadline);
    EXPECT_EQ(result->error().outcome_unknown, e.outcome_unknown);
    EXPECT_GE(took.count(), e.earliest);
    EXPECT_LT(took.count(), e.latest) << "waited past its deadline";
  }
  rt.run(release_lock(*b));
  rt.run(tear_down(std::move(b)));
}

}  // namespace
}  // namespace chat_bookkeeping_pgtest
}  // namespace kestro::app
