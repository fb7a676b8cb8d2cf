#pragma once

// Typed values that request layers attach to a request and handlers read back: at most one value
// per type; inserting a second replaces the first. A request carries a handful, so a short list
// beats a hash map.

#include <any>
#include <typeindex>
#include <utility>
#include <vector>

namespace kestro::api {

class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    const std::type_index key(typeid(T));
    for (auto& [k, v] : values_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    values_.emplace_back(key, std::any(std::move(value)));
  }

  // The attached value, or nullptr. The pointer lives until the next insert.
  template <typename T>
  const T* get() const {
    const std::type_index key(typeid(T));
    for (const auto& [k, v] : values_) {
      if (k == key) return std::any_cast<T>(&v);
    }
    return nullptr;
  }

  template <typename T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> values_;
};

}  // namespace kestro::api
