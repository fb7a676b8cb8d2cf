#pragma once

// A patch field that can also be cleared: keep the stored value, clear it (NULL), or set it.
// Fields that cannot be cleared are plain std::optional (absent keeps).

#include <optional>
#include <utility>

namespace kestro::app {

template <typename T>
class FieldPatch {
 public:
  FieldPatch() = default;  // keep

  static FieldPatch keep() { return {}; }
  static FieldPatch clear() {
    FieldPatch p;
    p.clear_ = true;
    return p;
  }
  static FieldPatch set(T value) {
    FieldPatch p;
    p.value_ = std::move(value);
    return p;
  }

  bool is_clear() const { return clear_; }
  // The new value when set; nullopt when kept or cleared.
  const std::optional<T>& value() const { return value_; }

  friend bool operator==(const FieldPatch&, const FieldPatch&) = default;

 private:
  std::optional<T> value_;
  bool clear_ = false;
};

}  // namespace kestro::app
