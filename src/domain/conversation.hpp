#pragma once

// Stored conversations and their messages; message content is kept only sealed.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::domain {

// A conversation's header; its messages are ConversationMessage rows.
struct Conversation {
  ConversationId id;
  OrgId organization_id;
  std::string created_by_principal{};  // the user or API key id that created it
  std::string title{};
  ConversationStatus status = ConversationStatus::Active;
  std::string metadata{};  // a JSON object as the database renders it
  std::optional<Timestamp> archived_at{};
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> deleted_at{};

  friend bool operator==(const Conversation&, const Conversation&) = default;
};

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
