// The Redis client against real servers: the one of scripts/test, and private ones the tests
// stop, pause or configure.

#include "infra/redis/redis_client.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/private_redis.hpp"
#include "support/silent_listener.hpp"
#include "support/stalling_proxy.hpp"
#include "support/test_env.hpp"

namespace kestro::infra::redis {
namespace redis_client_redistest {
namespace {

namespace asio = boost::asio;
using testing_support::PrivateRedis;
using testing_support::SilentListener;

std::string url_of(const SilentListener& listener) {
  return "redis://127.0.0.1:" + std::to_string(listener.port());
}
using Result = RedisClient::Result;
using Kind = RedisError::Kind;

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// What the proxy passes back on a connection before any command: the reply to the PING that
// opens it ("+PONG\r\n"). More than that means a command was answered on it.
constexpr std::size_t kOpeningReply = 7;

struct Tally {
  int answered = 0;
  int failed = 0;
};

// PING after PING until `until`, a millisecond apart so that failures answered at once do not
// spin.
asio::awaitable<Tally> ping_until(RedisClient client, std::chrono::steady_clock::time_point until) {
  Tally tally;
  while (std::chrono::steady_clock::now() < until) {
    Result r = co_await client.command("PING");
    ++(r ? tally.answered : tally.failed);
    co_await wait_for(std::chrono::milliseconds(1));
  }
  co_return tally;
}

std::string unique_prefix() {
  std::random_device rd;
  return "test:redis_client:" + std::to_string(rd()) + std::to_string(rd()) + ":";
}

// Four I/O threads, like a small server. Clients must be gone before the fixture ends: the
// threads are joined once the io_context runs out of work, so a client that leaks a wait or a
// connection hangs the test instead of passing.
class RedisClientTest : public testing::Test {
 protected:
  RedisClientTest() : guard_(asio::make_work_guard(ioc_)) {
    // As the server's main does: hiredis writes with write(), and a server that closed the
    // connection is an outcome, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RedisClientTest() override {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(ioc_, std::move(op), asio::use_future).get();
  }
  Result run_command(const RedisClient& client, std::vector<std::string> argv) {
    return run(client.command_argv(std::move(argv)));
  }
  // Four coroutines sending commands back to back for `duration`.
  Tally drive(const RedisClient& client, std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    std::vector<std::future<Tally>> drivers;
    for (int i = 0; i < 4; ++i) {
      drivers.push_back(asio::co_spawn(ioc_, ping_until(client, until), asio::use_future));
    }
    Tally sum;
    for (auto& d : drivers) {
      const Tally t = d.get();
      sum.answered += t.answered;
      sum.failed += t.failed;
    }
    return sum;
  }
  // PING until one is answered, or a guard far beyond the longest pause between connection
  // attempts (2 s) has passed.
  Result ping_until_answered(const RedisClient& client) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Result r = run_command(client, {"PING"});
    while (!r && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = run_command(client, {"PING"});
    }
    return r;
  }

  RedisClient make_client(const std::string& url, ClientOptions options = {}) {
    auto client = build_redis_client(ioc_.get_executor(), url, options);
    if (!client) throw std::runtime_error(client.error().cause);
    return std::move(*client);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  const std::string prefix_ = unique_prefix();
};

TEST_F(RedisClientTest, CommandsCarryBinaryValuesAndReturnEachReplyType) {
  RedisClient client = make_client(testing_support::test_redis_url());
  const std::string key = prefix_ + "bin";
  const std::string value("a\0b\r\n\xff\"", 7);

  Result set = run_command(client, {"SET", key, value, "PX", "60000"});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(*set, Reply::status("OK"));

  EXPECT_EQ(run_command(client, {"GET", key}), Reply::string(value));
  EXPECT_EQ(run_command(client, {"DEL", key}), Reply::of_integer(1));
  EXPECT_EQ(run_command(client, {"GET", key}), Reply::nil());

  const std::string list = prefix_ + "list";
  ASSERT_TRUE(run_command(client, {"RPUSH", list, "x", "", "z"}));
  EXPECT_EQ(run_command(client, {"LRANGE", list, "0", "-1"}),
            Reply::array({Reply::string("x"), Reply::string(""), Reply::string("z")}));

  Result wrong = run_command(client, {"INCR", list});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, Kind::ErrorReply);
  EXPECT_TRUE(wrong.error().detail.starts_with("WRONGTYPE")) << wrong.error().detail;
  // The connection is still good after an error reply.
  EXPECT_EQ(run_command(client, {"DEL", list}), Reply::of_integer(1));
}

TEST_F(RedisClientTest, UsesTheDatabaseNamedInTheUrl) {
  const std::string url = testing_support::test_redis_url();
  RedisClient db3 = make_client(url + "/3");
  RedisClient db0 = make_client(url);
  const std::string key = prefix_ + "db";

  ASSERT_TRUE(run_command(db3, {"SET", key, "three", "EX", "60"}));
  EXPECT_EQ(run_command(db0, {"GET", key}), Reply::nil());
  EXPECT_EQ(run_command(db3, {"GET", key}), Reply::string("three"));
  EXPECT_TRUE(run_command(db3, {"DEL", key}));
}

// One worker: counts, writes and reads its own key, and checks after every wait that it is back
// on its own strand.
asio::awaitable<bool> worker(RedisClient client, std::string counter, std::string own_key,
                             asio::strand<asio::io_context::executor_type> strand) {
  bool ok = true;
  for (int i = 0; i < 5; ++i) {
    Result incr = co_await client.command("INCR", counter);
    ok = ok && incr.has_value() && strand.running_in_this_thread();
  }
  Result set = co_await client.command("SET", own_key, own_key, "EX", 60);
  ok = ok && set.has_value() && strand.running_in_this_thread();
  Result get = co_await client.command("GET", own_key);
  ok = ok && get.has_value() && get->as_text() == own_key && strand.running_in_this_thread();
  co_return ok;
}

TEST_F(RedisClientTest, ManyCoroutinesShareConnectionsAndResumeOnTheirOwnExecutor) {
  for (std::size_t connections : {1u, 3u}) {
    SCOPED_TRACE(connections);
    RedisClient client =
        make_client(testing_support::test_redis_url(), {.connections = connections});
    const std::string counter = prefix_ + "counter" + std::to_string(connections);
    constexpr int kWorkers = 200;
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kWorkers; ++i) {
      auto strand = asio::make_strand(ioc_.get_executor());
      results.push_back(
          asio::co_spawn(strand, worker(client, counter, counter + ":" + std::to_string(i), strand),
                         asio::use_future));
    }
    int good = 0;
    for (auto& r : results) good += r.get() ? 1 : 0;
    EXPECT_EQ(good, kWorkers);
    EXPECT_EQ(run_command(client, {"GET", counter}), Reply::string(std::to_string(5 * kWorkers)));
    EXPECT_TRUE(run_command(client, {"DEL", counter}));
  }
}

TEST_F(RedisClientTest, ScriptsGetKeysAndArgumentsAndReportTheirErrors) {
  RedisClient client = make_client(testing_support::test_redis_url());
  const Script echo("return {KEYS[1], ARGV[1], tonumber(ARGV[2]) + 1}");
  Result r = run(client.eval_script(echo, keys(prefix_ + "k"), args(std::string("a\0b", 3), 41)));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Reply::array({Reply::string(prefix_ + "k"), Reply::string(std::string("a\0b", 3)),
                              Reply::of_integer(42)}));

  const Script failing("return redis.call('INCR', KEYS[1])");
  const std::string key = prefix_ + "not-a-number";
  ASSERT_TRUE(run_command(client, {"SET", key, "x", "EX", "60"}));
  Result err = run(client.eval_script(failing, keys(key), {}));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, Kind::ErrorReply);
}

// "calls=N" of one command in INFO commandstats.
long calls_of(const Result& info, const std::string& command) {
  const std::string text(info->as_text().value_or(""));
  const auto at = text.find("cmdstat_" + command + ":calls=");
  if (at == std::string::npos) return 0;
  return std::stol(text.substr(at + command.size() + 15));
}

TEST_F(RedisClientTest, ScriptUnknownToTheServerFallsBackToEvalOnceThenUsesEvalsha) {
  PrivateRedis server;  // its own statistics, untouched by other tests
  RedisClient client = make_client(server.url());
  const Script script("return tonumber(ARGV[1]) * 2");
  EXPECT_EQ(run_command(client, {"SCRIPT", "EXISTS", script.sha1()}),
            Reply::array({Reply::of_integer(0)}));

  EXPECT_EQ(run(client.eval_script(script, {}, args(21))), Reply::of_integer(42));
  Result stats = run_command(client, {"INFO", "commandstats"});
  EXPECT_EQ(calls_of(stats, "evalsha"), 1);  // answered NOSCRIPT
  EXPECT_EQ(calls_of(stats, "eval"), 1);

  EXPECT_EQ(run(client.eval_script(script, {}, args("5"))), Reply::of_integer(10));
  stats = run_command(client, {"INFO", "commandstats"});
  EXPECT_EQ(calls_of(stats, "evalsha"), 2);
  EXPECT_EQ(calls_of(stats, "eval"), 1);
}

TEST_F(RedisClientTest, ClosedPortFailsWithAConnectionErrorEveryTime) {
  RedisClient client =
      make_client("redis://127.0.0.1:" + std::to_string(testing_support::free_port()));
  for (int i = 0; i < 2; ++i) {
    Result r = run_command(client, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Connection) << r.error().message();
  }
}

TEST_F(RedisClientTest, ConnectThatNeverCompletesTimesOut) {
  SilentListener listener(0);
  listener.fill_backlog();
  RedisClient client = make_client(url_of(listener));
  Result r = run_command(client, {"PING"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  EXPECT_TRUE(r.error().detail.starts_with("no connection to 127.0.0.1:")) << r.error().detail;
  EXPECT_TRUE(r.error().detail.ends_with(" within 1000 ms")) << r.error().detail;
}

TEST_F(RedisClientTest, ServerThatNeverAnswersTimesOutEveryCommand) {
  SilentListener listener(16);
  RedisClient client = make_client(url_of(listener));
  for (int i = 0; i < 2; ++i) {
    Result r = run_command(client, {"PING"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RedisError::timeout("no reply within 500 ms"));
  }
}

TEST_F(RedisClientTest, ReconnectsWhenTheServerComesBack) {
  PrivateRedis server;
  RedisClient client = make_client(server.url());
  ASSERT_TRUE(run_command(client, {"SET", "k", "v"}));

  server.stop();
  Result down = run_command(client, {"GET", "k"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Connection) << down.error().message();

  server.start();
  Result up = run_command(client, {"SET", "k", "again"});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(run_command(client, {"GET", "k"}), Reply::string("again"));
}

TEST_F(RedisClientTest, PausedServerTimesOutThenTheConnectionIsReplaced) {
  PrivateRedis server;
  RedisClient client = make_client(server.url());
  ASSERT_TRUE(run_command(client, {"PING"}));

  server.pause();
  Result late = run_command(client, {"PING"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::Timeout);

  server.resume();
  EXPECT_EQ(run_command(client, {"ECHO", "fresh"}), Reply::string("fresh"));
}

asio::awaitable<std::size_t> ping_or_give_up(RedisClient client) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (client.command("PING") || wait_for(std::chrono::milliseconds(20)));
  co_return winner.index();
}

TEST_F(RedisClientTest, CancelledCommandDoesNotTakeTheNextReply) {
  PrivateRedis server;
  // A long reply limit: only cancellation can end the first command early.
  RedisClient client = make_client(server.url(), {.response_timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run_command(client, {"PING"}));

  server.pause();
  EXPECT_EQ(run(ping_or_give_up(client)), 1u);
  server.resume();
  // The abandoned PING's reply arrives first and must be dropped, not handed to ECHO.
  EXPECT_EQ(run_command(client, {"ECHO", "mine"}), Reply::string("mine"));
}

// One connection's replies held between the client and Redis: what was sent on it fails with the
// reply time-out, everything else is answered, and the dropped connection is replaced at once,
// before any command needs it.
TEST_F(RedisClientTest, AStalledConnectionFailsOnlyWhatWasSentOnItAndIsReplaced) {
  auto target = parse_redis_url(testing_support::test_redis_url());
  ASSERT_TRUE(target) << target.error();
  testing_support::StallingProxy proxy(target->port);
  // A reply limit far above what a loaded machine takes to answer; only the held connection
  // reaches it.
  RedisClient client =
      make_client(proxy.url(), {.response_timeout = std::chrono::seconds(2), .connections = 3});

  // Commands taken in turn bring every connection up and through each of them.
  auto all_carried = [&proxy] {
    return proxy.bytes_to_client(0) > kOpeningReply && proxy.bytes_to_client(1) > kOpeningReply &&
           proxy.bytes_to_client(2) > kOpeningReply;
  };
  // A connection comes up through the proxy at the machine's pace, not within a number of
  // commands: the wait is bounded by time.
  const auto carry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_carried() && std::chrono::steady_clock::now() < carry_deadline) {
    ASSERT_TRUE(run_command(client, {"PING"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(all_carried());
  ASSERT_EQ(proxy.accepted(), 3u);

  proxy.hold(0);
  std::vector<std::future<Result>> pings;
  for (int i = 0; i < 30; ++i) {
    pings.push_back(asio::co_spawn(ioc_, client.command("ECHO", std::to_string(i)),
                                   asio::use_future));
  }
  // The first late command, then the others sent on its connection, which it drops.
  const RedisError late = RedisError::timeout("no reply within 2000 ms");
  const RedisError dropped =
      RedisError::timeout("connection dropped after a reply took longer than 2000 ms");
  int answered = 0;
  int late_ones = 0;
  int dropped_ones = 0;
  for (int i = 0; i < 30; ++i) {
    Result r = pings[static_cast<std::size_t>(i)].get();
    if (r) {
      EXPECT_EQ(*r, Reply::string(std::to_string(i)));
      ++answered;
    } else if (r.error() == late) {
      ++late_ones;
    } else {
      EXPECT_EQ(r.error(), dropped);
      ++dropped_ones;
    }
  }
  // Taken in turn: a third of the commands went to the held connection.
  EXPECT_EQ(late_ones, 1);
  EXPECT_EQ(dropped_ones, 9);
  EXPECT_EQ(answered, 20);

  // Replaced without a command asking for it, and in use again.
  ASSERT_TRUE(proxy.wait_for_accepted(4));
  const auto replaced_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proxy.bytes_to_client(3) <= kOpeningReply &&
         std::chrono::steady_clock::now() < replaced_deadline) {
    ASSERT_TRUE(run_command(client, {"PING"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(proxy.bytes_to_client(3), kOpeningReply);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(run_command(client, {"PING"}));
}

// A server that accepts and at once turns the client away (Redis at maxclients, a proxy whose
// backend is down) gets a few attempts spaced out, not a connection per command nor a reconnect
// loop; once it serves again, the commands are answered again.
TEST_F(RedisClientTest, ServerTurningClientsAwayGetsSpacedOutAttemptsThenServesAgain) {
  auto target = parse_redis_url(testing_support::test_redis_url());
  ASSERT_TRUE(target) << target.error();
  testing_support::StallingProxy proxy(target->port);
  proxy.refuse_new(true);
  RedisClient client = make_client(proxy.url(), {.connections = 2});

  const Tally refused = drive(client, std::chrono::seconds(2));
  EXPECT_EQ(refused.answered, 0);
  EXPECT_GT(refused.failed, 0);
  // Pauses from 50 ms, doubling, leave room for about eight attempts per connection in 2 s.
  EXPECT_LT(proxy.refused(), 100u);

  proxy.refuse_new(false);
  Result back = ping_until_answered(client);
  ASSERT_TRUE(back) << back.error().message();
  // The other connection comes back too, for the commands passing it over.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proxy.accepted() < 2 && std::chrono::steady_clock::now() < guard) {
    ASSERT_TRUE(run_command(client, {"PING"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(proxy.accepted(), 2u);
}

// One connection dropped by the server and then turned away on every attempt: the other one
// carries every command meanwhile, and the dropped one comes back once the server lets it.
TEST_F(RedisClientTest, AReadyConnectionServesEverythingWhileAnotherIsTurnedAway) {
  auto target = parse_redis_url(testing_support::test_redis_url());
  ASSERT_TRUE(target) << target.error();
  testing_support::StallingProxy proxy(target->port);
  RedisClient client = make_client(proxy.url(), {.connections = 2});
  auto both_carried = [&proxy] {
    return proxy.bytes_to_client(0) > kOpeningReply && proxy.bytes_to_client(1) > kOpeningReply;
  };
  const auto carry_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!both_carried() && std::chrono::steady_clock::now() < carry_deadline) {
    ASSERT_TRUE(run_command(client, {"PING"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(both_carried());
  ASSERT_EQ(proxy.accepted(), 2u);

  proxy.refuse_new(true);
  proxy.cut(0);
  // Its first attempt to come back shows the client has seen the drop.
  ASSERT_TRUE(proxy.wait_for_refused(1));
  const Tally meanwhile = drive(client, std::chrono::seconds(2));
  EXPECT_EQ(meanwhile.failed, 0);
  EXPECT_GT(meanwhile.answered, 0);
  EXPECT_LT(proxy.refused(), 100u);

  proxy.refuse_new(false);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (proxy.accepted() < 3 && std::chrono::steady_clock::now() < guard) {
    ASSERT_TRUE(run_command(client, {"PING"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(proxy.accepted(), 3u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(run_command(client, {"PING"}));
}

// Its own suite, so that its long idle wait runs beside the other cases.
class RedisReconnectTest : public RedisClientTest {};

// A server that answers the opening PING and then drops the client (client eviction, a kill loop,
// a proxy whose backend comes and goes): an answered handshake is no proof that it serves, so the
// pauses between the reconnects keep growing, and an idle client makes a few attempts, not a
// loop. Once Redis serves behind the port again, the lost connection comes back on its own.
TEST_F(RedisReconnectTest, ServerDroppingEachClientAfterItsHandshakeGetsFewReconnects) {
  auto target = parse_redis_url(testing_support::test_redis_url());
  ASSERT_TRUE(target) << target.error();
  testing_support::StallingProxy proxy(target->port);
  proxy.cut_after_first_reply(true);
  RedisClient client = make_client(proxy.url());

  // Sent once the PING is answered, on a connection the proxy is already closing.
  Result dropped = run_command(client, {"PING"});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Kind::Connection) << dropped.error().message();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  // Pauses from 50 ms doubling to 2 s leave room for about twenty attempts in 30 s; starting
  // over at each answered handshake made one every few tens of milliseconds.
  const std::size_t attempts = proxy.accepted();
  EXPECT_LE(attempts, 40u);
  // Lost after its handshake, it was tried again without a command asking for it.
  EXPECT_GE(attempts, 3u);

  proxy.cut_after_first_reply(false);
  const auto serving_since = std::chrono::steady_clock::now();
  Result back = ping_until_answered(client);
  ASSERT_TRUE(back) << back.error().message();
  // The pause under way is 2 s at most; the bound is ten times that.
  EXPECT_LT(std::chrono::steady_clock::now() - serving_since, std::chrono::seconds(20));
  // And it stays: the commands after it need no other connection.
  const std::size_t serving = proxy.accepted();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(run_command(client, {"ECHO", "kept"}), Reply::string("kept"));
  }
  EXPECT_EQ(proxy.accepted(), serving);
}

TEST_F(RedisClientTest, LogsInWithThePasswordOfTheUrl) {
  PrivateRedis server({"--requirepass", "p@ss word"});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  RedisClient good = make_client("redis://:p%40ss%20word@" + host);
  EXPECT_EQ(run_command(good, {"PING"}), Reply::status("PONG"));

  RedisClient wrong = make_client("redis://:nope@" + host);
  Result refused = run_command(wrong, {"PING"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Auth) << refused.error().message();

  RedisClient none = make_client("redis://" + host);
  Result anonymous = run_command(none, {"PING"});
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().kind, Kind::ErrorReply);
}

TEST_F(RedisClientTest, ConnectsThroughTheUnixSocket) {
  PrivateRedis server;
  for (const std::string scheme : {"redis+unix://", "unix://"}) {
    SCOPED_TRACE(scheme);
    RedisClient local = make_client(scheme + server.socket_path() + "?db=2");
    ASSERT_TRUE(run_command(local, {"SET", "via", scheme}));
    RedisClient tcp = make_client(server.url() + "/2");
    EXPECT_EQ(run_command(tcp, {"GET", "via"}), Reply::string(scheme));
  }
}

TEST_F(RedisClientTest, UnknownHostFailsWithAConnectionError) {
  RedisClient client = make_client("redis://no-such-host.invalid:6379");
  Result r = run_command(client, {"PING"});
  ASSERT_FALSE(r);
  // Either the resolver answers "not found" or, without DNS at all, the connect limit runs out.
  EXPECT_TRUE(r.error().kind == Kind::Connection || r.error().kind == Kind::Timeout)
      << r.error().message();
}

}  // namespace
}  // namespace redis_client_redistest
}  // namespace kestro::infra::redis
