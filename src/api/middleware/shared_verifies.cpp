#include "api/middleware/shared_verifies.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <algorithm>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestro::api {

namespace asio = boost::asio;

struct SharedVerifies::Flight {
  std::mutex mutex;
  bool ended = false;
  std::optional<Result> result;  // none when the leader ended without an answer
  // Each waiter's wake-up timer, cancelled when the flight ends. Timers are registered, waited
  // on and cancelled under `mutex`, so no wake-up falls between the check and the wait.
  std::vector<asio::steady_timer*> waiters;
};

namespace shared_verifies_local {
namespace {

using Flight = SharedVerifies::Flight;

// Ends the flight when the leader leaves the scope, answered or not, so no waiter is left behind
// and the name is free for the next request.
class Landing {
 public:
  Landing(std::mutex& registry_mutex,
          std::unordered_map<std::string, std::shared_ptr<Flight>>& registry, std::string name,
          std::shared_ptr<Flight> flight)
      : registry_mutex_(registry_mutex),
        registry_(registry),
        name_(std::move(name)),
        flight_(std::move(flight)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() { land(std::nullopt); }

  void land(std::optional<SharedVerifies::Result> result) {
    if (!flight_) return;
    {
      const std::lock_guard lock(registry_mutex_);
      registry_.erase(name_);
    }
    {
      const std::lock_guard lock(flight_->mutex);
      flight_->ended = true;
      flight_->result = std::move(result);
      for (asio::steady_timer* waiter : flight_->waiters) waiter->cancel();
      flight_->waiters.clear();
    }
    flight_.reset();
  }

 private:
  std::mutex& registry_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Flight>>& registry_;
  std::string name_;
  std::shared_ptr<Flight> flight_;
};

// Completes once the flight has ended; `wake` is the waiter's own timer.
template <typename Token>
auto async_wait_landing(Flight& flight, asio::steady_timer& wake, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&flight, &wake](auto handler) {
        std::unique_lock lock(flight.mutex);
        if (flight.ended) {
          lock.unlock();
          auto executor = asio::get_associated_executor(handler, wake.get_executor());
          asio::post(executor, asio::append(std::move(handler), boost::system::error_code{}));
          return;
        }
        flight.waiters.push_back(&wake);
        wake.async_wait(std::move(handler));
      },
      token);
}

// A waiter leaving early (its coroutine destroyed) takes its timer off the flight.
class WaiterSeat {
 public:
  WaiterSeat(Flight& flight, asio::steady_timer& wake) : flight_(flight), wake_(wake) {}
  WaiterSeat(const WaiterSeat&) = delete;
  WaiterSeat& operator=(const WaiterSeat&) = delete;
  ~WaiterSeat() {
    const std::lock_guard lock(flight_.mutex);
    std::erase(flight_.waiters, &wake_);
  }

 private:
  Flight& flight_;
  asio::steady_timer& wake_;
};

}  // namespace
}  // namespace shared_verifies_local

app::Awaitable<SharedVerifies::Result> SharedVerifies::run(std::string name, Verify verify) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    const std::lock_guard lock(mutex_);
    auto [it, inserted] = flights_.try_emplace(name);
    if (inserted) it->second = std::make_shared<Flight>();
    flight = it->second;
    leader = inserted;
  }
  if (!leader) {
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            asio::steady_timer::time_point::max());
    {
      const shared_verifies_local::WaiterSeat seat(*flight, wake);
      co_await shared_verifies_local::async_wait_landing(*flight, wake,
                                                         asio::as_tuple(asio::use_awaitable));
    }
    std::optional<Result> answer;
    {
      const std::lock_guard lock(flight->mutex);
      answer = flight->result;
    }
    if (answer) co_return *answer;
    co_return co_await verify();
  }
  shared_verifies_local::Landing landing(mutex_, flights_, std::move(name), flight);
  Result result = co_await verify();
  landing.land(result);
  co_return result;
}

std::size_t SharedVerifies::in_flight() const {
  const std::lock_guard lock(mutex_);
  return flights_.size();
}

}  // namespace kestro::api
