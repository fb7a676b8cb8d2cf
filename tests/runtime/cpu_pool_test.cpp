// CPU work leaves the I/O threads and comes back to the caller's executor.

#include "runtime/cpu_pool.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace kestro::runtime {
namespace cpu_pool_test {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

// errno is cleared first because getpriority can return -1 as a valid niceness, so only errno
// tells an error apart. The value is read for the calling thread, not the whole process.
int thread_niceness() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Written by the coroutine while it runs and checked on the test thread only after `ioc.run()` has
// returned.
struct Seen {
  int pool_niceness = 0;
  bool ran_on_pool = false;
  bool value_ok = false;
  bool back_on_strand = false;
  bool void_ran = false;
  bool back_after_void = false;
  std::string rethrown;
};

// Calls `run_on` three times: once with a lambda that returns a value, once with one that returns
// nothing, and once with one that throws. After each call it checks that execution came back to
// the strand. The lambdas capture the coroutine's locals by reference, which holds only while the
// coroutine waits for each call to finish.
asio::awaitable<Seen> use_pool(CpuPool& pool, Strand strand) {
  Seen seen;
  const std::string input = "borrowed from the caller";
  auto measure = [&] {
    seen.ran_on_pool = pool.executor().running_in_this_thread();
    seen.pool_niceness = thread_niceness();
    return input.size();
  };
  std::size_t length = co_await run_on(pool, std::move(measure));
  seen.value_ok = length == input.size();
  seen.back_on_strand = strand.running_in_this_thread();

  auto mark = [&] { seen.void_ran = true; };
  co_await run_on(pool, std::move(mark));
  seen.back_after_void = strand.running_in_this_thread();

  try {
    auto fail = [] { throw std::runtime_error("hash failed"); };
    co_await run_on(pool, std::move(fail));
  } catch (const std::runtime_error& e) {
    seen.rethrown = e.what();
  }
  co_return seen;
}

// Two pool threads run the work while the coroutine is spawned on a strand of `ioc`. `run()`
// returns once the coroutine completes, so the future is ready when read.
TEST(CpuPool, RunsWorkOnThePoolAndResumesTheCallerOnItsExecutor) {
  CpuPool pool(2);
  asio::io_context ioc;
  Strand strand = asio::make_strand(ioc.get_executor());
  auto future = asio::co_spawn(strand, use_pool(pool, strand), asio::use_future);
  ioc.run();
  const Seen seen = future.get();
  EXPECT_TRUE(seen.ran_on_pool);
  // Hashing yields to the I/O threads, unless the process already runs at the lowest priority
  // (a suite started under `nice -n 19`).
  if (thread_niceness() < 19) {
    // A pool thread must run at a higher niceness (a lower priority) than the test thread.
    EXPECT_GT(seen.pool_niceness, thread_niceness());
  } else {
    EXPECT_EQ(seen.pool_niceness, 19);
  }
  EXPECT_TRUE(seen.value_ok);
  EXPECT_TRUE(seen.back_on_strand);
  EXPECT_TRUE(seen.void_ran);
  EXPECT_TRUE(seen.back_after_void);
  EXPECT_EQ(seen.rethrown, "hash failed");
}

}  // namespace
}  // namespace cpu_pool_test
}  // namespace kestro::runtime
