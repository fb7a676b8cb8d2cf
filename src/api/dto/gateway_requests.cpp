/*
 * Decodes the conversation-creation body: an empty body yields the default request, decodable JSON
 * yields the DTO, and anything else is logged and answered with a 400 validation error.
 */
#include "api/dto/gateway_requests.hpp"

#include "api/json/body.hpp"

namespace kestro::api {

std::expected<CreateConversationRequestDto, ApiError> read_create_conversation_body(
    std::string_view body) {
  if (body.empty()) return CreateConversationRequestDto{};
  auto dto = json::decode<CreateConversationRequestDto>(body);
  if (dto) return std::move(*dto);
  // Only the log gets the decoder's detail; the client sees the fixed message.
  json::log_rejected_body(dto.error());
  return std::unexpected(ApiError{400, ApiErrorType::Validation, codes::kInvalidJson,
                                  "Body JSON inválido para crear conversación.", std::nullopt,
                                  std::nullopt});
}

}  // namespace kestro::api
