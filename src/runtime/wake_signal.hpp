#pragma once

// Wakes one waiting coroutine from any thread. The waiter registers itself in some shared state
// (under that state's lock) and then awaits wait(); whoever takes the registration off calls
// set() once. A set() that comes before the wait makes the wait return at once, so no wake-up
// falls between the registration and the wait.
//
//   { lock; waiters.push_back(&signal); }     // waiter
//   co_await signal.wait();
//   { lock; w = take(waiters); } w->set();     // waker, any thread

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestro::runtime {

class WakeSignal {
 public:
  explicit WakeSignal(boost::asio::any_io_executor executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Safe from any thread.
  void set();
  // Returns once set() has been called since the last wait returned; one waiter at a time.
  // The waiter resumes on its own executor.
  boost::asio::awaitable<void> wait();

 private:
  // The timer is only touched under the mutex: its wait is started and cancelled there.
  std::mutex mutex_;
  bool set_ = false;
  boost::asio::steady_timer timer_;
};

}  // namespace kestro::runtime
