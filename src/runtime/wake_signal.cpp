/*
 * Lets one coroutine sleep until some other thread calls set(). Both the flag and the timer's
 * pending wait change only under the mutex, so a set() either cancels a wait already started or
 * leaves the flag for the next wait() to see at once.
 */
#include "runtime/wake_signal.hpp"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::runtime {

namespace asio = boost::asio;

WakeSignal::WakeSignal(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void WakeSignal::set() {
  const std::lock_guard lock(mutex_);
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> WakeSignal::wait() {
  constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
  // The timer's deadline is the maximum time point, so only the cancel() in set() ends this wait;
  // as_tuple turns the resulting operation_aborted into a value instead of an exception.
  co_await asio::async_initiate<decltype(kToken), void(boost::system::error_code)>(
      [this](auto handler) {
        std::unique_lock lock(mutex_);
        if (set_) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler, timer_.get_executor());
          asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        timer_.async_wait(std::move(handler));
      },
      kToken);
  // Taken under the lock, so a set() still inside cancel() has finished with this object.
  const std::lock_guard lock(mutex_);
  set_ = false;
}

}  // namespace kestro::runtime
