#pragma once

// The failure of the document storage (the bytes of uploaded knowledge documents).

#include <string>
#include <utility>

namespace kestro::app {

struct DocumentStorageError {
  enum class Kind { NotFound, Unavailable, Internal };

  Kind kind = Kind::Internal;
  std::string detail;  // Unavailable, Internal: the storage's own message

  static DocumentStorageError not_found() { return {Kind::NotFound, {}}; }
  static DocumentStorageError unavailable(std::string text) {
    return {Kind::Unavailable, std::move(text)};
  }
  static DocumentStorageError internal(std::string text) {
    return {Kind::Internal, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const DocumentStorageError&, const DocumentStorageError&) = default;
};

}  // namespace kestro::app
