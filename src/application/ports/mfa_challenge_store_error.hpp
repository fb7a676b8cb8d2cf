#pragma once

// The failure of the MFA challenge store.

#include <string>
#include <utility>

namespace kestro::app {

struct MfaChallengeStoreError {
  enum class Kind { Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // the store's message

  static MfaChallengeStoreError backend(std::string text) {
    return {Kind::Backend, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const MfaChallengeStoreError&, const MfaChallengeStoreError&) = default;
};

}  // namespace kestro::app
