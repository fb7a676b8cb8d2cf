#pragma once

// Header fields of a request or response, in arrival order. Names compare case-insensitively;
// values are kept byte for byte. A name may appear several times.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::api {

class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value under `name`, or nullopt.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value under `name`, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Adds a field after the existing ones, keeping any earlier value under the same name.
  void append(std::string name, std::string value);
  // Replaces every value under `name` with this one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names compare.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace kestro::api
