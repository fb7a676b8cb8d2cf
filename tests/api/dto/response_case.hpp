#pragma once

// Golden cases for response bodies: the exact bytes a body is written as. Each case builds its
// body when the test runs, so a bad fixture fails that case alone.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "api/json/body.hpp"
#include "domain/time.hpp"

namespace kestro::api::dto_testing {

struct ResponseCase {
  std::string name;
  std::function<std::string()> write;
  std::string expected;
};

inline void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

template <typename T>
std::string written(const T& body) {
  auto text = json::to_json(body);
  if (!text) return "<not written: " + text.error().text + ">";
  return std::move(*text);
}

// A well-formed identifier of kind Id; throws (failing the case) on a typo in the fixture.
template <typename Id>
Id id(std::string_view text) {
  return Id::parse(text).value();
}

// 2026-05-22T08:30:00Z and instants a little after it.
inline domain::Timestamp at(std::chrono::microseconds after = {}) {
  using namespace std::chrono;
  return domain::Timestamp(sys_days(2026y / May / 22) + 8h + 30min) + after;
}

}  // namespace kestro::api::dto_testing
