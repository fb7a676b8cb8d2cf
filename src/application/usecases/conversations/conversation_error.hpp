/*
 * One error value for the conversation use cases: kind says which other members carry meaning, and
 * each factory fills only those, leaving the rest empty.
 */
#pragma once

// The error of the conversation use cases.

#include <string>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

struct ConversationError {
  enum class Kind { NotFound, Forbidden, Archived, Validation, Crypto, Repository };

  // A default-constructed error is Crypto with an empty message.
  Kind kind = Kind::Crypto;
  std::string field;    // Validation: the input member
  std::string message;  // Validation: what is wrong; Crypto: the reason
  // Meaningful only for Repository; every other kind keeps a default RepositoryError.
  RepositoryError repository{};

  static ConversationError not_found() { return {Kind::NotFound, {}, {}, {}}; }
  static ConversationError forbidden() { return {Kind::Forbidden, {}, {}, {}}; }
  static ConversationError archived() { return {Kind::Archived, {}, {}, {}}; }
  static ConversationError validation(std::string field, std::string message) {
    return {Kind::Validation, std::move(field), std::move(message), {}};
  }
  static ConversationError crypto(std::string reason) {
    return {Kind::Crypto, {}, std::move(reason), {}};
  }
  static ConversationError from_repository(RepositoryError error) {
    return {Kind::Repository, {}, {}, std::move(error)};
  }

  // Compares every member, so two Validation errors differ when field or message differs.
  friend bool operator==(const ConversationError&, const ConversationError&) = default;
};

}  // namespace kestro::app
