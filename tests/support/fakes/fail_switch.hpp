#pragma once

// How a fake is made to fail: once (the next call) or on every call until cleared.

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kestro::testing_support {

template <typename E>
class FailSwitch {
 public:
  void fail_next(E e) { next_ = std::move(e); }
  void fail_all(E e) { all_ = std::move(e); }
  void clear() {
    next_.reset();
    all_.reset();
  }

  // The error this call must fail with, if any; a one-time failure is used up.
  std::optional<E> take() {
    if (auto e = std::exchange(next_, std::nullopt)) return e;
    return all_;
  }

 private:
  std::optional<E> next_;
  std::optional<E> all_;
};

// What every fake shares: its lock and its failure switch. Each call of the fake takes `mu_`
// first, then fails with take_failure() when a failure is due; tests arm the switch from any
// thread. Accessors that hand out references are for reading once the calls are done.
template <typename E>
class FailableFake {
 public:
  void fail_next(E e) {
    std::lock_guard lock(mu_);
    switch_.fail_next(std::move(e));
  }
  void fail_all(E e) {
    std::lock_guard lock(mu_);
    switch_.fail_all(std::move(e));
  }
  void clear_failures() {
    std::lock_guard lock(mu_);
    switch_.clear();
  }

 protected:
  FailableFake() = default;
  ~FailableFake() = default;

  // Call with `mu_` held. Const because some ports' calls are.
  std::optional<E> take_failure() const { return switch_.take(); }

  // Every value of a map, in key order; call with `mu_` held.
  template <typename Map>
  static std::vector<typename Map::mapped_type> values_of(const Map& map) {
    std::vector<typename Map::mapped_type> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map) out.push_back(value);
    return out;
  }

  mutable std::mutex mu_;

 private:
  mutable FailSwitch<E> switch_;
};

}  // namespace kestro::testing_support
