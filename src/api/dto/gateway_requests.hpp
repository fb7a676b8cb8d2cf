#pragma once

// Bodies of the public gateway routes (chat completions, embeddings, cost estimates, feedback,
// conversations). Read with json::read_json_body<T>, except conversation creation, which reads
// its raw body (read_create_conversation_body). Member checks beyond the JSON form (scopes,
// lengths, ranges) are the routes'. The chat (and each of its messages), embeddings, cost and
// feedback bodies may also come as an array of their member values in table order; the
// conversation bodies may not.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "api/http_errors.hpp"
#include "api/json/any_value.hpp"
#include "api/json/codec.hpp"
#include "domain/enums.hpp"
#include "domain/word_enum.hpp"

namespace kestro::api {

// The score words of a feedback request; the feedback store keeps other words, the route maps.
class FeedbackScore : public domain::WordEnum<FeedbackScore> {
 public:
  enum Value : std::uint8_t { ThumbsUp, ThumbsDown, Rating1, Rating2, Rating3, Rating4, Rating5 };
  static constexpr std::array<std::string_view, 7> kWords{
      "thumbs_up", "thumbs_down", "rating1", "rating2", "rating3", "rating4", "rating5"};
  constexpr FeedbackScore(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// A chat message's content: a text, or a list of parts kept as JSON values (the gateway picks
// what it understands from them). Tried in that order.
struct ChatMessageContentDto {
  std::variant<std::string, std::vector<boost::json::value>> form;
};
constexpr auto describe(json::Tag<ChatMessageContentDto>) {
  return json::choice("ChatMessageContentDto", &ChatMessageContentDto::form);
}

struct ChatMessageDto {
  domain::MessageRole role = domain::MessageRole::User;
  ChatMessageContentDto content;
};
constexpr auto describe(json::Tag<ChatMessageDto>) {
  using T = ChatMessageDto;
  return json::or_array(
      json::closed_object(json::member("role", &T::role), json::member("content", &T::content)));
}

// POST /v1/chat/completions
struct ChatCompletionRequestDto {
  std::optional<std::string> model;
  std::vector<ChatMessageDto> messages;
  bool stream = false;
  std::optional<domain::RoutingMode> mode;
  std::optional<std::string> tier;  // any text here; the gateway reads it as a tier word
  std::optional<double> max_cost_usd;
  std::optional<std::string> knowledge_space_id;
  bool include_sources = false;
  std::optional<std::string> conversation_id;
  std::optional<json::JsonMap> metadata;
};
constexpr auto describe(json::Tag<ChatCompletionRequestDto>) {
  using T = ChatCompletionRequestDto;
  return json::or_array(json::closed_object(
      json::member("model", &T::model), json::member("messages", &T::messages),
      json::defaulted("stream", &T::stream), json::member("mode", &T::mode),
      json::member("tier", &T::tier), json::member("max_cost_usd", &T::max_cost_usd),
      json::member("knowledge_space_id", &T::knowledge_space_id),
      json::defaulted("include_sources", &T::include_sources),
      json::member("conversation_id", &T::conversation_id),
      json::member("metadata", &T::metadata)));
}

// The texts to embed: one text, or a list of texts (possibly empty). Tried in that order.
struct EmbeddingInputDto {
  std::variant<std::string, std::vector<std::string>> form;
};
constexpr auto describe(json::Tag<EmbeddingInputDto>) {
  return json::choice("EmbeddingInputDto", &EmbeddingInputDto::form);
}

// POST /v1/embeddings
struct EmbeddingRequestDto {
  std::optional<std::string> model;
  EmbeddingInputDto input;
  std::optional<domain::RoutingMode> mode;
};
constexpr auto describe(json::Tag<EmbeddingRequestDto>) {
  using T = EmbeddingRequestDto;
  return json::or_array(json::closed_object(json::member("model", &T::model),
                                            json::member("input", &T::input),
                                            json::member("mode", &T::mode)));
}

// POST /v1/cost/estimate; open: unknown members are skipped.
struct CostEstimateRequestDto {
  std::optional<std::string> model;
  std::optional<std::string> modality;
  std::optional<domain::RoutingMode> mode;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> output_tokens;
  std::optional<std::string> knowledge_space_id;
};
constexpr auto describe(json::Tag<CostEstimateRequestDto>) {
  using T = CostEstimateRequestDto;
  return json::or_array(json::open_object(
      json::member("model", &T::model), json::member("modality", &T::modality),
      json::member("mode", &T::mode), json::member("input_tokens", &T::input_tokens),
      json::member("output_tokens", &T::output_tokens),
      json::member("knowledge_space_id", &T::knowledge_space_id)));
}

// POST /v1/feedback
struct FeedbackRequestDto {
  std::string request_id;
  FeedbackScore score = FeedbackScore::ThumbsUp;
  std::optional<std::string> comment;
};
constexpr auto describe(json::Tag<FeedbackRequestDto>) {
  using T = FeedbackRequestDto;
  return json::or_array(json::closed_object(json::member("request_id", &T::request_id),
                                            json::member("score", &T::score),
                                            json::member("comment", &T::comment)));
}

// POST /v1/conversations
struct CreateConversationRequestDto {
  std::optional<std::string> title;
  std::optional<boost::json::value> metadata;  // any JSON here; the route wants an object
};
constexpr auto describe(json::Tag<CreateConversationRequestDto>) {
  using T = CreateConversationRequestDto;
  return json::closed_object(json::member("title", &T::title),
                             json::member("metadata", &T::metadata));
}

// Conversation creation reads its body raw: no content-type check, the scope is checked before
// this runs, and an empty body means "no title, no metadata". Call json::raw_body_too_large
// first. Any other failure answers 400 INVALID_JSON with the route's own message.
std::expected<CreateConversationRequestDto, ApiError> read_create_conversation_body(
    std::string_view body);

// POST /v1/conversations/{conversation_id}/messages: plain text content only.
struct AppendMessageRequestDto {
  domain::MessageRole role = domain::MessageRole::User;
  std::string content;
};
constexpr auto describe(json::Tag<AppendMessageRequestDto>) {
  using T = AppendMessageRequestDto;
  return json::closed_object(json::member("role", &T::role), json::member("content", &T::content));
}

}  // namespace kestro::api
