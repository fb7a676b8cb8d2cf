#pragma once

// Threads for CPU-heavy work (Argon2 hashing) so one login never stalls the I/O threads. The
// pool's size also bounds how much Argon2 working memory is in use at once, and its threads run
// at a lower priority than the I/O threads: a burst of logins takes the CPU that request handling
// leaves rather than delaying it (the lane threads a hash starts inherit the priority).
//
//   auto check = [&] { return hasher.verify(password, stored); };
//   auto ok = co_await runtime::run_on(cpu_pool, std::move(check));
//
// (The lambda gets its own statement: g++ 12 miscompiles a capturing lambda in the same
// expression as a co_await.) The awaiting coroutine resumes on its own executor. `fn` may borrow
// the caller's locals: the caller stays suspended until `fn` has returned.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::runtime {

class CpuPool {
 public:
  explicit CpuPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  // Waits for work already handed over.
  ~CpuPool() { pool_.join(); }
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

namespace detail {
// Lowers the calling thread's priority the first time it runs pool work.
void lower_thread_priority_once();

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> call(F fn) {
  lower_thread_priority_once();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

// Runs `fn` on a pool thread and returns its result. An exception `fn` throws is rethrown here.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(CpuPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(pool.executor(), detail::call(std::move(fn)),
                                   boost::asio::use_awaitable);
  } else {
    R result = co_await boost::asio::co_spawn(pool.executor(), detail::call(std::move(fn)),
                                              boost::asio::use_awaitable);
    co_return result;
  }
}

}  // namespace kestro::runtime
