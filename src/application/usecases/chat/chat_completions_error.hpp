#pragma once

// Why the chat pipeline refused a request. The route maps each kind to its HTTP answer in one
// switch; texts and statuses live there.

#include <cstdint>

#include "application/usecases/chat/chat_stage_error.hpp"
#include "application/usecases/chat/guardrails.hpp"

namespace kestro::app {

struct ChatError {
  enum class Kind : std::uint8_t {
    ScopeDenied,               // the key lacks "chat:write" (already recorded)
    IdempotencyKeyMissing,     // no usable Idempotency-Key header
    IdempotencyKeyInvalid,     // blank or longer than 128 bytes
    EndUserIdInvalid,          // X-End-User-Id blank or longer than 128 bytes
    ModeUnavailable,           // the key does not allow the requested mode
    TierInvalid,               // not one of the four tier words
    MaxCostInvalid,            // NaN, infinite or negative
    KnowledgeSpaceMalformed,   // not "ks_" and 26 base32 characters
    KnowledgeSpaceNotAllowed,  // not in the key's allowed list
    GuardrailBlocked,          // `check` blocked the request
    IdempotencyConflict,       // the key was used with another body
    IdempotencyInProgress,     // the same request still runs: `retry_after_secs`
    IdempotencyUnavailable,    // the store failed (fail-closed)
    NotServed,                 // a server built without the ports of routing and what follows
    Stage,                     // a refusal after the claim: `stage` says which
  };

  Kind kind = Kind::NotServed;
  GuardrailCheck check = GuardrailCheck::PiiInput;  // GuardrailBlocked
  std::uint32_t retry_after_secs = 0;               // IdempotencyInProgress
  ChatStageError stage{};                           // Stage

  static ChatError of(Kind kind) { return {kind, GuardrailCheck::PiiInput, 0}; }
  static ChatError blocked(GuardrailCheck check) { return {Kind::GuardrailBlocked, check, 0}; }
  static ChatError in_progress(std::uint32_t secs) {
    return {Kind::IdempotencyInProgress, GuardrailCheck::PiiInput, secs};
  }
  static ChatError of_stage(ChatStageError stage) {
    return {Kind::Stage, GuardrailCheck::PiiInput, 0, std::move(stage)};
  }

  friend bool operator==(const ChatError&, const ChatError&) = default;
};

}  // namespace kestro::app
