#pragma once

// Structured events: a level, a target naming the component or stage, a message and named
// fields. One process-wide pipeline (installed by `install`) filters and writes them as one line
// each. An event the filter drops costs one level comparison: fields are never formatted.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kestro::logging {

// Most severe first; a directive's level lets through that level and every more severe one.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", ...
std::string_view level_name(Level level);

// A value shown through its display form rather than as a number or boolean.
struct Display {
  std::string text;
};

// One named field. Text is borrowed: a field lives only for the call that emits it.
class Field {
 public:
  using Value = std::variant<std::monostate, std::string_view, std::int64_t, std::uint64_t, double,
                             bool>;

  Field(std::string_view name, std::string_view v) : name_(name), value_(v) {}
  Field(std::string_view name, const char* v) : name_(name), value_(std::string_view(v)) {}
  Field(std::string_view name, const std::string& v) : name_(name), value_(std::string_view(v)) {}
  Field(std::string_view name, const Display& v) : name_(name), value_(std::string_view(v.text)) {}
  Field(std::string_view name, bool v) : name_(name), value_(v) {}
  Field(std::string_view name, double v) : name_(name), value_(v) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view name, T v) : name_(name), value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view name, T v) : name_(name), value_(static_cast<std::uint64_t>(v)) {}
  // An absent optional is left out of the line, not written as null.
  template <typename T>
  Field(std::string_view name, const std::optional<T>& v) : name_(name) {
    if (v) value_ = Field(name, *v).value_;
  }

  std::string_view name() const { return name_; }
  const Value& value() const { return value_; }
  bool is_absent() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  std::string_view name_;
  Value value_;
};

using Fields = std::initializer_list<Field>;

namespace detail {
// The most verbose level any directive allows; anything above it is dropped without a lookup.
extern std::atomic<std::uint8_t> g_max_level;
bool target_enabled(Level level, std::string_view target);
void write_event(Level level, std::string_view target, std::string_view message, Fields fields);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::target_enabled(level, target);
}

inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (enabled(level, target)) detail::write_event(level, target, message, fields);
}

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace kestro::logging
