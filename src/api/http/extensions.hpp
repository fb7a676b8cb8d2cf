#pragma once

// Typed values that request layers attach to a request and handlers read back: at most one value
// per type; inserting a second replaces the first.

#include <any>
#include <typeindex>
#include <unordered_map>

namespace kestro::api {

class Extensions {
 public:
  template <typename T>
  void insert(T value) {
    values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }

  // The attached value, or nullptr. The pointer lives as long as the request does.
  template <typename T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

  template <typename T>
  bool contains() const {
    return get<T>() != nullptr;
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace kestro::api
