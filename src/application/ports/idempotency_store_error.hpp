/*
 * Describes an idempotency store failure as a kind plus, for Backend only, the store's message.
 * Factory functions build each kind, and equality compares both the kind and the detail.
 */
#pragma once

// The failure of the idempotency store.

#include <string>
#include <utility>

namespace kestro::app {

struct IdempotencyStoreError {
  enum class Kind { CompletionRowLost, CompletionHashConflict, Backend };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: the store's message

  // Detail stays empty, so any two errors made here compare equal.
  static IdempotencyStoreError completion_row_lost() { return {Kind::CompletionRowLost, {}}; }
  static IdempotencyStoreError completion_hash_conflict() {
    return {Kind::CompletionHashConflict, {}};
  }
  static IdempotencyStoreError backend(std::string text) {
    return {Kind::Backend, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const IdempotencyStoreError&, const IdempotencyStoreError&) = default;
};

}  // namespace kestro::app
