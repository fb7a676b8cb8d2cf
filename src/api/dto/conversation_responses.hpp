#pragma once

// Bodies of the conversation resource: a conversation, its detail with one page of messages, a
// message, and the export. The list answers json::CursorPage<ConversationDto>.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/json/codec.hpp"
#include "api/json/domain_values.hpp"
#include "api/json/extended.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/time.hpp"

namespace kestro::api {

// 201 to POST /v1/conversations; the list's rows.
struct ConversationDto {
  domain::ConversationId id;
  std::string title{};
  domain::ConversationStatus status = domain::ConversationStatus::Active;
  std::string owner_principal_id{};  // a user or API key id
  domain::Timestamp created_at{};
  domain::Timestamp last_activity_at{};
};
constexpr auto describe(json::Tag<ConversationDto>) {
  using T = ConversationDto;
  return json::closed_object(json::member("id", &T::id), json::member("title", &T::title),
                             json::member("status", &T::status),
                             json::member("owner_principal_id", &T::owner_principal_id),
                             json::member("created_at", &T::created_at),
                             json::member("last_activity_at", &T::last_activity_at));
}

// 201 to POST /v1/conversations/{conversation_id}/messages.
struct ConversationMessageDto {
  domain::ConversationMessageId id;
  domain::MessageRole role = domain::MessageRole::User;
  std::string content{};  // opened from its sealed form
  std::optional<std::string> request_id{};
  std::optional<std::int32_t> tokens_input{};
  std::optional<std::int32_t> tokens_output{};
  bool is_partial = false;
  domain::Timestamp created_at{};
};
constexpr auto describe(json::Tag<ConversationMessageDto>) {
  using T = ConversationMessageDto;
  return json::closed_object(
      json::member("id", &T::id), json::member("role", &T::role),
      json::member("content", &T::content), json::member("request_id", &T::request_id),
      json::member("tokens_input", &T::tokens_input),
      json::member("tokens_output", &T::tokens_output), json::member("is_partial", &T::is_partial),
      json::member("created_at", &T::created_at));
}

// 200 to GET /v1/conversations/{conversation_id}: the conversation's members, then one page of
// messages in sequence order.
struct ConversationDetailDto : ConversationDto {
  std::vector<ConversationMessageDto> messages{};
  bool has_more_messages = false;  // the page came back full
  std::optional<std::string> next_cursor{};
};
constexpr auto describe(json::Tag<ConversationDetailDto>) {
  using T = ConversationDetailDto;
  return json::extended(json::kSchema<ConversationDto>, json::member("messages", &T::messages),
                        json::member("has_more_messages", &T::has_more_messages),
                        json::member("next_cursor", &T::next_cursor));
}

// 200 to POST /v1/conversations/{conversation_id}/export: every message in sequence order.
struct ConversationExportDto {
  ConversationDto conversation;
  std::vector<ConversationMessageDto> messages{};
  domain::Timestamp exported_at{};
};
constexpr auto describe(json::Tag<ConversationExportDto>) {
  using T = ConversationExportDto;
  return json::closed_object(json::member("conversation", &T::conversation),
                             json::member("messages", &T::messages),
                             json::member("exported_at", &T::exported_at));
}

}  // namespace kestro::api
