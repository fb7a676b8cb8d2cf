#pragma once

// A patch field that can be left alone, cleared (stored as NULL) or set to a value: what a plain
// std::optional cannot say for a nullable column.

#include <optional>
#include <utility>

namespace kestro::app {

template <typename T>
class Clearable {
 public:
  // Leaves the stored value as it is.
  Clearable() = default;
  static Clearable leave() { return Clearable(); }
  static Clearable clear() {
    Clearable c;
    c.cleared_ = true;
    return c;
  }
  static Clearable set(T value) {
    Clearable c;
    c.value_ = std::move(value);
    return c;
  }

  bool is_leave() const { return !cleared_ && !value_; }
  bool is_clear() const { return cleared_; }
  bool is_set() const { return value_.has_value(); }
  // The value to store when set; nullopt when left alone or cleared.
  const std::optional<T>& value() const { return value_; }

  friend bool operator==(const Clearable&, const Clearable&) = default;

 private:
  bool cleared_ = false;
  std::optional<T> value_;
};

}  // namespace kestro::app
