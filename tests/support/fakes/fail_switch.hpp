#pragma once

// How a fake is made to fail: once (the next call) or on every call until cleared. The owning
// fake calls take() under its own lock at the start of each call.

#include <optional>
#include <utility>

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

}  // namespace kestro::testing_support
