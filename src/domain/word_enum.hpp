#pragma once

// The closed word sets of the data model: a one-byte code, the word the database and the API
// use, and a parse that accepts exactly those words (no trimming, no case folding).
//
// A set is a small class deriving from WordEnum with an unscoped `Value` enum (so values read
// `UserStatus::Active` and work in a switch) and `kWords`, the words in code order:
//
//   class UserStatus : public WordEnum<UserStatus> {
//    public:
//     enum Value : std::uint8_t { Active, Invited, Disabled };
//     static constexpr std::array<std::string_view, 3> kWords{"active", "invited", "disabled"};
//     constexpr UserStatus(Value v) : WordEnum(v) {}
//     constexpr operator Value() const { return Value(code()); }
//   };
//
// The conversion back to `Value` gives `status == UserStatus::Active`, `<` by code and
// `switch (status)`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace kestro::domain {

template <typename Derived>
class WordEnum {
 public:
  // The value whose word equals `text` byte for byte, or nullopt.
  static constexpr std::optional<Derived> parse(std::string_view text) {
    const auto& words = Derived::kWords;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == text) return Derived(static_cast<typename Derived::Value>(i));
    }
    return std::nullopt;
  }

  // How many values the set has.
  static constexpr std::size_t size() { return Derived::kWords.size(); }

  constexpr std::string_view text() const { return Derived::kWords[code_]; }
  constexpr std::uint8_t code() const { return code_; }

  // gtest and logs show the word rather than the code.
  friend std::ostream& operator<<(std::ostream& os, const Derived& v) { return os << v.text(); }

 protected:
  constexpr explicit WordEnum(std::uint8_t code) : code_(code) {}

 private:
  std::uint8_t code_;
};

}  // namespace kestro::domain

