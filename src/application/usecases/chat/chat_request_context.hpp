#pragma once

// What one chat-completions request carries from stage to stage: the caller, the body as the
// gateway reads it, what admission made of it, the guard modes in force and, once claimed, the
// idempotency entry's store key. Free of JSON and HTTP: the route turns its body record into
// ChatRequestBody, writing the free-form parts of it (content parts, metadata) as canonical JSON.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/usecases/chat/guardrails.hpp"
#include "domain/api_key.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

// A message's content in the parts form, kept as the compact JSON array text with the members of
// every object in ascending byte order of their keys: what the request hash covers.
struct ChatContentParts {
  std::string json{};

  friend bool operator==(const ChatContentParts&, const ChatContentParts&) = default;
};

struct ChatMessageInput {
  domain::MessageRole role = domain::MessageRole::User;
  // The text, or the parts. Input screening may rewrite the text (redaction).
  std::variant<std::string, ChatContentParts> content{};

  friend bool operator==(const ChatMessageInput&, const ChatMessageInput&) = default;
};

// The body as read: none means not given. Strings are as sent (nothing trimmed).
struct ChatRequestBody {
  std::optional<std::string> model{};
  std::vector<ChatMessageInput> messages{};
  bool stream = false;
  std::optional<domain::RoutingMode> mode{};
  std::optional<std::string> tier{};
  std::optional<double> max_cost_usd{};
  std::optional<std::string> knowledge_space_id{};
  bool include_sources = false;
  std::optional<std::string> conversation_id{};
  // Compact JSON object text, keys in ascending byte order at every depth.
  std::optional<std::string> metadata{};

  friend bool operator==(const ChatRequestBody&, const ChatRequestBody&) = default;
};

// The authenticated API key as the API-key layer attached it.
struct ChatCaller {
  domain::ApiKeyId key_id;
  domain::OrgId organization_id;
  domain::UserId owner_user_id;
  std::shared_ptr<const std::vector<std::string>> scopes{};  // stored order
  std::shared_ptr<const domain::ApiKey> key{};               // the record as loaded
};

// The values admission yields for the later stages.
struct ChatAdmission {
  std::string idempotency_key{};             // trimmed, 1 to 128 bytes
  std::optional<std::string> end_user_id{};  // trimmed, 1 to 128 bytes
  std::string request_hash{};                // 64 lower-case hex digits
  domain::RoutingMode requested_mode = domain::RoutingMode::Auto;
  std::optional<domain::ModelTier> requested_tier{};
  std::optional<std::string> requested_model{};  // trimmed, never empty
  bool stream = false;
  bool include_sources = false;
  std::optional<double> max_cost_usd{};
  std::optional<std::string> knowledge_space_id{};  // trimmed and well-formed
};

class ChatReadSnapshot;

struct ChatRequestContext {
  std::string request_id{};  // the correlation id
  ChatCaller caller;
  // Raw first values of the two gateway headers; nullopt when the request has none.
  std::optional<std::string> idempotency_key_header{};
  std::optional<std::string> end_user_id_header{};
  ChatRequestBody body{};  // message texts redacted by input screening
  ChatAdmission admission{};
  GuardrailModes guard_modes = GuardrailModes::default_v1();
  std::string store_key{};  // the idempotency entry, once the claim stage built it
  // The policy, routing and money rows read together at stage 3; null: stages read one by one.
  std::shared_ptr<ChatReadSnapshot> reads{};

  // Who a guardrail's security event names.
  GuardrailSubject guardrail_subject() const {
    return {caller.organization_id, request_id, caller.key_id, caller.owner_user_id};
  }
};

}  // namespace kestro::app
