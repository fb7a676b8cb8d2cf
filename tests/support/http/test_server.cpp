/*
 * Runs an api::HttpServer on a private io_context and thread pool, and offers Gate, a permit
 * counter that handler coroutines wait on. serve() gets a trigger that ends only on cancellation,
 * so serving stops through shutdown(); served_ becomes ready once serve() returns. The destructor
 * then joins the threads and parks the io_context in a list kept until exit. Gate changes its
 * permits only on its strand and cancels its timer to make waiters check again.
 */
#include "support/http/test_server.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "domain/net.hpp"

namespace kestro::testing_support {

namespace asio = boost::asio;

namespace {

// The trigger of a server that only stops through shutdown(): waits until cancelled.
asio::awaitable<void> never(asio::any_io_executor ex) {
  // time_point::max() never expires, so cancellation is the only expected way out and the error
  // code is dropped.
  asio::steady_timer timer(ex, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

TestServer::TestServer(api::Handler handler, unsigned threads, std::string_view bind)
    : ioc_(std::make_unique<asio::io_context>()), guard_(asio::make_work_guard(*ioc_)) {
  // guard_ is built before this body runs, so each run() keeps going while nothing is queued yet.
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_->run(); });
  const auto addr = domain::SocketAddress::parse(bind);
  if (!addr) throw std::runtime_error("bind: not a socket address: " + std::string(bind));
  auto bound = api::HttpServer::bind(ioc_->get_executor(), *addr, std::move(handler));
  if (!bound) throw std::runtime_error("bind: " + bound.error().cause);
  server_ = std::make_unique<api::HttpServer>(std::move(*bound));
  // Read back from the listener: binding port 0 yields the port the OS picked.
  port_ = server_->local_address().port;
  served_ = asio::co_spawn(*ioc_, server_->serve(never(ioc_->get_executor())), asio::use_future);
}

// Order matters: serving returns first, then the threads are joined, so server_ is destroyed while
// no thread runs its handlers.
TestServer::~TestServer() {
  shutdown();
  served_.wait();
  guard_.reset();
  ioc_->stop();
  for (auto& t : threads_) t.join();
  server_.reset();
  // Never destroyed, not even at exit: by then the backends those waits belong to are gone,
  // and destroying a context runs its leftover handlers' destructors against them.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<std::unique_ptr<asio::io_context>>;
  const std::lock_guard lock(retired_mutex);
  retired->push_back(std::move(ioc_));
}

void TestServer::shutdown() { server_->shutdown(); }

void TestServer::wait_stopped() { served_.wait(); }

bool TestServer::stopped() {
  return served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct Gate::Impl {
  Impl()
      : guard(asio::make_work_guard(ioc)),
        strand(asio::make_strand(ioc)),
        timer(strand, asio::steady_timer::time_point::max()),
        thread([this] { ioc.run(); }) {}
  ~Impl() {
    guard.reset();
    ioc.stop();
    thread.join();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  int permits = 0;  // on the strand
  std::thread thread;
};

namespace {

constexpr int kUnlimited = -1;  // permits after release_all()

asio::awaitable<void> gate_wait(Gate::Impl* impl) {
  // A cancel wakes every waiter, and each checks again on the strand: with two waiters and one
  // open(), the first takes permits to 0 and the second waits again.
  while (impl->permits == 0) {
    auto [ec] = co_await impl->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  if (impl->permits != kUnlimited) --impl->permits;
}
}  // namespace

Gate::Gate() : impl_(std::make_unique<Impl>()) {}
Gate::~Gate() = default;

app::Awaitable<void> Gate::wait() {
  co_await asio::co_spawn(impl_->strand, gate_wait(impl_.get()), asio::use_awaitable);
}

void Gate::open() {
  asio::post(impl_->strand, [impl = impl_.get()] {
    if (impl->permits != kUnlimited) ++impl->permits;
    impl->timer.cancel();
  });
}

void Gate::release_all() {
  asio::post(impl_->strand, [impl = impl_.get()] {
    impl->permits = kUnlimited;
    impl->timer.cancel();
  });
}

}  // namespace kestro::testing_support
