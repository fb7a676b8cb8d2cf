#pragma once

// Stored conversation messages; the content is kept only sealed.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

struct ConversationMessage {
  ConversationMessageId id;
  ConversationId conversation_id;
  OrgId organization_id;
  std::optional<std::string> request_id{};  // the gateway request that produced it
  std::int64_t sequence = 0;
  MessageRole role = MessageRole::User;
  std::string crypto_purpose{};    // "conversation_messages"
  std::string content_envelope{};  // the sealed content, unpadded URL-safe base64
  std::optional<std::int32_t> tokens_input{};
  std::optional<std::int32_t> tokens_output{};
  std::optional<ModelId> model_id{};
  bool is_partial = false;
  std::string created_by_principal{};  // the user or API key id that created it
  Timestamp created_at{};

  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

}  // namespace kestro::domain
