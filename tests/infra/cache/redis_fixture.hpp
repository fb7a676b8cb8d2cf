#pragma once

// Adapters over the Redis of scripts/test: a few I/O threads, a client on them, and keys under a
// prefix of the test's own so parallel runs never meet.

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "infra/redis/redis_client.hpp"
#include "support/test_env.hpp"

namespace kestro::testing_support {

class RedisAdapterTest : public testing::Test {
 protected:
  RedisAdapterTest()
      : guard_(boost::asio::make_work_guard(ioc_)), client_(make_client(test_redis_url())) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Clients must be gone first: the threads end only when nothing is left to wait for.
  ~RedisAdapterTest() override {
    client_.reset();
    guard_.reset();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(ioc_, std::move(op), boost::asio::use_future).get();
  }

  infra::redis::RedisClient make_client(const std::string& url) {
    auto client = infra::redis::build_redis_client(ioc_.get_executor(), url);
    if (!client) throw std::runtime_error(client.error().cause);
    return std::move(*client);
  }

  // The client on the test Redis.
  const infra::redis::RedisClient& client() const { return *client_; }

  // A command on the test Redis, for setting up and inspecting keys.
  template <infra::redis::CommandArg... A>
  infra::redis::RedisClient::Result command(A&&... a) {
    return run(client_->command(std::forward<A>(a)...));
  }

  // A key no other test uses.
  std::string key(std::string_view name) const { return prefix_ + std::string(name); }

  boost::asio::io_context ioc_;

 private:
  static std::string unique_prefix() {
    std::random_device rd;
    return "test:" + std::to_string(rd()) + std::to_string(rd()) + ":";
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::optional<infra::redis::RedisClient> client_;
  std::vector<std::thread> threads_;
  const std::string prefix_ = unique_prefix();
};

}  // namespace kestro::testing_support
