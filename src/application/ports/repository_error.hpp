#pragma once

// The error of every repository. Use cases tell a missing row from a conflict or a broken
// database without knowing which database it is.

#include <string>
#include <string_view>
#include <utility>

namespace kestro::app {

struct RepositoryError {
  enum class Kind { NotFound, UniqueViolation, PreconditionFailed, Backend };

  Kind kind = Kind::Backend;
  // UniqueViolation: the constraint name ("unknown_unique" when not a known one);
  // PreconditionFailed: the reason; Backend: the message; NotFound: empty.
  std::string detail;

  static RepositoryError not_found() { return {Kind::NotFound, {}}; }
  static RepositoryError unique_violation(std::string constraint) {
    return {Kind::UniqueViolation, std::move(constraint)};
  }
  static RepositoryError precondition_failed(std::string reason) {
    return {Kind::PreconditionFailed, std::move(reason)};
  }
  static RepositoryError backend(std::string message) { return {Kind::Backend, std::move(message)}; }

  bool is_unique_violation(std::string_view constraint) const {
    return kind == Kind::UniqueViolation && detail == constraint;
  }

  // The one-line text logs and wrapping errors show.
  std::string display() const;
  // Names the case and its field, as in `UniqueViolation { constraint: "users_pkey" }`.
  std::string debug() const;

  friend bool operator==(const RepositoryError&, const RepositoryError&) = default;
};

}  // namespace kestro::app
