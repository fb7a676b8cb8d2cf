#pragma once

// A readiness probe that answers a fixed outcome, or whose check throws (a task that ends
// abnormally). Gates let a test see that checks run at the same time.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/readiness_probe.hpp"
#include "support/http/test_server.hpp"

namespace kestro::testing_support {

class FakeReadinessProbe final : public app::ReadinessProbe {
 public:
  FakeReadinessProbe(std::string name, app::ProbeOutcome outcome, bool flag = false)
      : name_(std::move(name)), outcome_(std::move(outcome)), flag_(flag) {}

  static std::shared_ptr<FakeReadinessProbe> throwing(std::string name) {
    auto probe = std::make_shared<FakeReadinessProbe>(std::move(name), app::ProbeOutcome{});
    probe->throws_ = true;
    return probe;
  }
  // The check opens `opens` as soon as it starts, then waits at `wait_at` before answering.
  void open_when_checked(std::shared_ptr<Gate> opens) { opens_ = std::move(opens); }
  void wait_at(std::shared_ptr<Gate> gate) { wait_at_ = std::move(gate); }

  // How many checks have started.
  int checks() const { return checks_.load(); }

  // app::ReadinessProbe
  std::string_view name() const override { return name_; }
  bool flag() const override { return flag_; }
  app::Awaitable<app::ProbeOutcome> check() const override {
    ++checks_;
    if (opens_) opens_->open();
    if (wait_at_) co_await wait_at_->wait();
    if (throws_) throw std::runtime_error("probe blew up");
    co_return outcome_;
  }

 private:
  std::string name_;
  app::ProbeOutcome outcome_;
  bool flag_ = false;
  bool throws_ = false;
  std::shared_ptr<Gate> wait_at_;
  std::shared_ptr<Gate> opens_;
  mutable std::atomic<int> checks_{0};
};

}  // namespace kestro::testing_support
