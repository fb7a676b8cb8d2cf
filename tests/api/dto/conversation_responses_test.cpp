/*
 * Checks that the conversation response DTOs (conversation, message, detail, export and cursor
 * page) serialize to exact JSON bytes. Shared builders produce one conversation and two messages,
 * and matching JSON fragments are joined with cat into the expected strings, so composite cases
 * reuse the same expected text for their parts. Each ResponseCase pairs a name, a lambda that
 * calls written on a DTO, and the expected string. The parameterized test compares them directly,
 * so member order, null spelling and timestamp formatting all matter.
 */
#include "api/dto/conversation_responses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "response_case.hpp"

namespace kestro::api {
namespace conversation_responses_test {
namespace {

using namespace std::chrono_literals;
using domain::ConversationStatus;
using domain::MessageRole;
using dto_testing::at;
using dto_testing::id;
using dto_testing::ResponseCase;
using dto_testing::written;

// These ids appear verbatim inside the expected JSON literals below, so editing one means editing
// every literal that embeds it.
constexpr std::string_view kConv = "conv_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kMsg1 = "msg_abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kMsg2 = "msg_234567abcdefghijklmnopqrst";

// Status defaults to Active; the Archived case passes it explicitly and expects only the status
// word to change. at(123456us) gives last_activity_at a six-digit fraction, while plain at() gives
// a whole-second created_at.
ConversationDto conversation(ConversationStatus status = ConversationStatus::Active) {
  return {
      id<domain::ConversationId>(kConv), "Plan de viaje", status, "key_owner", at(), at(123456us)};
}

// Fills every optional member. A negative input count and 2147483647 for output show that both are
// written unchanged, and the non-ASCII content appears unescaped in the expected JSON.
ConversationMessageDto full_message() {
  return {id<domain::ConversationMessageId>(kMsg1),
          MessageRole::Assistant,
          "¿Algo más?",
          "req-9",
          -1,
          2147483647,
          true,
          at(500ms)};
}

// Leaves request_id and both token counts empty; the expected JSON writes each one as an explicit
// null rather than omitting it.
ConversationMessageDto bare_message() {
  return {id<domain::ConversationMessageId>(kMsg2),
          MessageRole::User,
          "hola",
          std::nullopt,
          std::nullopt,
          std::nullopt,
          false,
          at()};
}

// The conversation object is left without its closing brace so detail cases can append more
// members to the same object; the plain case appends "}" itself.
constexpr std::string_view kConversationJson =
    R"({"id":"conv_abcdefghijklmnopqrstuvwxyz","title":"Plan de viaje","status":"active","owner_principal_id":"key_owner","created_at":"2026-05-22T08:30:00Z","last_activity_at":"2026-05-22T08:30:00.123456Z")";
// at(500ms) is expected as ".5", so trailing zero digits of the fraction are not written.
constexpr std::string_view kFullMessageJson =
    R"({"id":"msg_abcdefghijklmnopqrstuvwxyz","role":"assistant","content":"¿Algo más?","request_id":"req-9","tokens_input":-1,"tokens_output":2147483647,"is_partial":true,"created_at":"2026-05-22T08:30:00.5Z"})";
constexpr std::string_view kBareMessageJson =
    R"({"id":"msg_234567abcdefghijklmnopqrst","role":"user","content":"hola","request_id":null,"tokens_input":null,"tokens_output":null,"is_partial":false,"created_at":"2026-05-22T08:30:00Z"})";

// Joins the fragments in order; used to build expected strings from the shared literals above.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The DTOs are built inside each lambda, so they are constructed when the test calls write rather
// than during static initialization.
const std::vector<ResponseCase> kConversationCases = {
    {"Conversation", [] { return written(conversation()); }, cat({kConversationJson, "}"})},
    {"ConversationArchived", [] { return written(conversation(ConversationStatus::Archived)); },
     R"({"id":"conv_abcdefghijklmnopqrstuvwxyz","title":"Plan de viaje","status":"archived","owner_principal_id":"key_owner","created_at":"2026-05-22T08:30:00Z","last_activity_at":"2026-05-22T08:30:00.123456Z"})"},
    {"MessageEveryMember", [] { return written(full_message()); }, std::string(kFullMessageJson)},
    {"MessageNullables", [] { return written(bare_message()); }, std::string(kBareMessageJson)},
    {"DetailWithMessagesAndCursor",
     [] {
       // Messages are written in insertion order, bare first, matching the expected array;
       // has_more_messages and next_cursor follow the messages member.
       ConversationDetailDto d{conversation(), {}, true, "c2"};
       d.messages.push_back(bare_message());
       d.messages.push_back(full_message());
       return written(d);
     },
     cat({kConversationJson, R"(,"messages":[)", kBareMessageJson, ",", kFullMessageJson,
          R"(],"has_more_messages":true,"next_cursor":"c2"})"})},
    {"DetailLastPage",
     [] {
       // An empty message list is written as [] and an empty cursor as null; neither member is
       // omitted.
       return written(ConversationDetailDto{conversation(), {}, false, std::nullopt});
     },
     cat({kConversationJson, R"(,"messages":[],"has_more_messages":false,"next_cursor":null})"})},
    {"Export",
     [] {
       // Export nests the conversation as its own object, so the expected text closes
       // kConversationJson before messages; at(1us) is expected as .000001, with its leading zeros
       // kept.
       ConversationExportDto e{conversation(), {}, at(1us)};
       e.messages.push_back(full_message());
       return written(e);
     },
     cat({R"({"conversation":)", kConversationJson, R"(},"messages":[)", kFullMessageJson,
          R"(],"exported_at":"2026-05-22T08:30:00.000001Z"})"})},
    {"ExportEmpty",
     [] {
       return written(ConversationExportDto{conversation(), {}, at()});
     },
     cat({R"({"conversation":)", kConversationJson,
          R"(},"messages":[],"exported_at":"2026-05-22T08:30:00Z"})"})},
    {"Page",
     [] {
       // The expected output lists data, next_cursor, has_more in that order, regardless of the
       // order the fields are set here.
       json::CursorPage<ConversationDto> page;
       page.data.push_back(conversation());
       page.next_cursor = "conv_next";
       page.has_more = true;
       return written(page);
     },
     cat({R"({"data":[)", kConversationJson, R"(}],"next_cursor":"conv_next","has_more":true})"})},
    {"LastPage", [] { return written(json::CursorPage<ConversationDto>{}); },
     R"({"data":[],"next_cursor":null,"has_more":false})"},
};

class ConversationResponses : public testing::TestWithParam<ResponseCase> {};
// Compares whole strings, so any change in member order, spacing or escaping fails the case.
TEST_P(ConversationResponses, WritesExactBytes) {
  EXPECT_EQ(GetParam().write(), GetParam().expected);
}
// Each case name becomes the test name, so names must stay unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(All, ConversationResponses, testing::ValuesIn(kConversationCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace conversation_responses_test
}  // namespace kestro::api
