/*
 * Checks which gateway request bodies are parsed and which are rejected, for chat completions,
 * embeddings, cost estimates, feedback, appended messages and conversation creation. Most cases
 * are BodyCase entries built by reads<T>, which pairs a body with an optional check lambda on the
 * parsed DTO. The expected value is std::nullopt for an accepted body and kInvalidJson for a
 * rejected one, and expect_answer runs each case. Closed bodies refuse unknown members, while the
 * cost estimate body ignores them. Standalone tests cover the Content-Type check and conversation
 * creation.
 */
#include "api/dto/gateway_requests.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "body_case.hpp"

namespace kestro::api {
namespace gateway_requests_test {
namespace {

using dto_testing::BodyCase;
using dto_testing::kInvalidJson;
using dto_testing::reads;
using domain::MessageRole;
using domain::RoutingMode;

using Chat = ChatCompletionRequestDto;
using Parts = std::vector<boost::json::value>;
using Texts = std::vector<std::string>;

// Rejected cases pass no check lambda and rely on the expected error alone.
const std::vector<BodyCase> kGatewayCases = {
    // Chat completions: closed body.
    {"ChatMinimal", reads<Chat>(R"({"messages": []})",
                                [](const Chat& c) {
                                  // Only messages is required; stream and include_sources default
                                  // to false.
                                  EXPECT_TRUE(c.messages.empty());
                                  EXPECT_FALSE(c.stream);
                                  EXPECT_FALSE(c.include_sources);
                                  // A null mode counts as not given, as the next case shows,
                                  // whereas a null stream or include_sources is refused further
                                  // down.
                                  EXPECT_FALSE(c.model || c.mode || c.tier || c.max_cost_usd ||
                                               c.knowledge_space_id || c.conversation_id ||
                                               c.metadata);
                                }),
     std::nullopt},
    {"ChatEveryMember",
     reads<Chat>(
         R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],
             "stream":true,"mode":"auto","tier":"Whatever","max_cost_usd":1,"knowledge_space_id":"ks_1",
             "include_sources":true,"conversation_id":"conv_1","metadata":{"b":1,"a":2,"b":3}})",
         [](const Chat& c) {
           EXPECT_EQ(c.model, "m");
           // ASSERT stops the lambda before messages[1] is indexed if the count is wrong.
           ASSERT_EQ(c.messages.size(), 2u);
           EXPECT_EQ(c.messages[0].role, MessageRole::System);
           // String content is held as the std::string alternative of content.form.
           EXPECT_EQ(std::get<std::string>(c.messages[1].content.form), "hi");
           EXPECT_TRUE(c.stream);
           EXPECT_EQ(c.mode, RoutingMode::Auto);
           // tier accepts any string, including one that is not a known word.
           EXPECT_EQ(c.tier, "Whatever");
           // The JSON integer 1 is accepted for max_cost_usd and compares equal to 1.0.
           EXPECT_EQ(c.max_cost_usd, 1.0);
           EXPECT_EQ(c.knowledge_space_id, "ks_1");
           EXPECT_TRUE(c.include_sources);
           EXPECT_EQ(c.conversation_id, "conv_1");
           ASSERT_TRUE(c.metadata);
           // metadata lists "b" twice yet parses, with the later value kept and two keys left.
           // Duplicates inside metadata are tolerated, unlike top-level duplicates, which are
           // refused.
           EXPECT_EQ(c.metadata->size(), 2u);
           EXPECT_EQ(c.metadata->at("a"), boost::json::value(2));
           EXPECT_EQ(c.metadata->at("b"), boost::json::value(3));
         }),
     std::nullopt},
    {"ChatNullModeIsNotGiven",
     reads<Chat>(R"({"messages": [], "mode": null})", [](const Chat& c) { EXPECT_FALSE(c.mode); }),
     std::nullopt},
    {"ChatPartsContent",
     reads<Chat>(R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
                 [](const Chat& c) {
                   // Array content is kept as raw JSON values in the Parts alternative. The next
                   // case shows that part elements are not validated, so numbers and null inside
                   // the array are also accepted.
                   const auto& parts = std::get<Parts>(c.messages.at(0).content.form);
                   ASSERT_EQ(parts.size(), 1u);
                   // The refused chat cases that follow require the following: messages must be
                   // present and non-null, and mode must be a known lowercase word. The body must
                   // be one object with no trailing text and no duplicate member, even when both
                   // copies match. max_cost_usd must be a number and metadata an object. Content
                   // must be a string or array, and each message must hold exactly a known role
                   // and content.
                   EXPECT_EQ(parts[0].at("text"), boost::json::value("hi"));
                 }),
     std::nullopt},
    {"ChatPartsNotInspected",
     reads<Chat>(R"({"messages":[{"role":"tool","content":[1,null,"x"]}]})"), std::nullopt},
    {"ChatMissingMessages", reads<Chat>(R"({"model":"m"})"), kInvalidJson},
    {"ChatNullMessages", reads<Chat>(R"({"messages":null})"), kInvalidJson},
    {"ChatNullStream", reads<Chat>(R"({"messages": [], "stream": null})"), kInvalidJson},
    {"ChatNullIncludeSources", reads<Chat>(R"({"messages": [], "include_sources": null})"),
     kInvalidJson},
    {"ChatModeCapitalised", reads<Chat>(R"({"messages": [], "mode": "Auto"})"), kInvalidJson},
    {"ChatModeUnknown", reads<Chat>(R"({"messages": [], "mode": "hybrid"})"), kInvalidJson},
    {"ChatExtraMember", reads<Chat>(R"({"messages": [], "temperature": 0.2})"), kInvalidJson},
    {"ChatDuplicateModelSameValue", reads<Chat>(R"({"messages":[],"model":"m","model":"m"})"),
     kInvalidJson},
    {"ChatMaxCostAsString", reads<Chat>(R"({"messages":[],"max_cost_usd":"1"})"), kInvalidJson},
    {"ChatMetadataNotObject", reads<Chat>(R"({"messages":[],"metadata":[1]})"), kInvalidJson},
    {"ChatTrailingText", reads<Chat>(R"({"messages":[]} {})"), kInvalidJson},
    {"ChatArrayBody", reads<Chat>(R"([[]])"), kInvalidJson},
    {"ChatContentNumber", reads<Chat>(R"({"messages":[{"role":"user","content":42}]})"),
     kInvalidJson},
    {"ChatContentObject", reads<Chat>(R"({"messages":[{"role":"user","content":{"text":"x"}}]})"),
     kInvalidJson},
    {"ChatContentNull", reads<Chat>(R"({"messages":[{"role":"user","content":null}]})"),
     kInvalidJson},
    {"ChatRoleDeveloper", reads<Chat>(R"({"messages":[{"role":"developer","content":"x"}]})"),
     kInvalidJson},
    {"ChatMessageThirdMember",
     reads<Chat>(R"({"messages":[{"role":"user","content":"x","name":"bob"}]})"), kInvalidJson},
    {"ChatMessageMissingRole", reads<Chat>(R"({"messages":[{"content":"x"}]})"), kInvalidJson},

    // Embeddings: closed body, input is text or texts.
    {"EmbeddingOneText",
     reads<EmbeddingRequestDto>(R"({"input":"abc"})",
                                [](const EmbeddingRequestDto& e) {
                                  // Input is a single string or an array of strings; model and
                                  // mode are optional.
                                  EXPECT_EQ(std::get<std::string>(e.input.form), "abc");
                                  EXPECT_FALSE(e.model || e.mode);
                                }),
     std::nullopt},
    {"EmbeddingTwoTexts",
     reads<EmbeddingRequestDto>(R"({"input":["a","b"],"mode":"local","model":"e"})",
                                [](const EmbeddingRequestDto& e) {
                                  EXPECT_EQ(std::get<Texts>(e.input.form), (Texts{"a", "b"}));
                                  // "local" maps to RoutingMode::Local, and member order in the
                                  // body does not matter. Below, an empty array is accepted as
                                  // zero texts, while a non-string element, an object input, a
                                  // missing input or any extra member is refused.
                                  EXPECT_EQ(e.mode, RoutingMode::Local);
                                }),
     std::nullopt},
    {"EmbeddingNoTexts",
     reads<EmbeddingRequestDto>(
         R"({"input":[]})",
         [](const EmbeddingRequestDto& e) { EXPECT_TRUE(std::get<Texts>(e.input.form).empty()); }),
     std::nullopt},
    {"EmbeddingMixedArray", reads<EmbeddingRequestDto>(R"({"input":["a",1]})"), kInvalidJson},
    {"EmbeddingObjectInput", reads<EmbeddingRequestDto>(R"({"input":{"text":"a"}})"),
     kInvalidJson},
    {"EmbeddingMissingInput", reads<EmbeddingRequestDto>(R"({"model":"e"})"), kInvalidJson},
    {"EmbeddingExtraMember", reads<EmbeddingRequestDto>(R"({"input":"a","dimensions":8})"),
     kInvalidJson},

    // Cost estimate: open body, every member optional.
    {"CostEmpty",
     reads<CostEstimateRequestDto>("{}",
                                   [](const CostEstimateRequestDto& c) {
                                     // Every member is optional, so an empty object parses with
                                     // all members empty.
                                     EXPECT_FALSE(c.model || c.modality || c.mode ||
                                                  c.input_tokens || c.output_tokens ||
                                                  c.knowledge_space_id);
                                   }),
     std::nullopt},
    {"CostExtraMemberIgnored",
     reads<CostEstimateRequestDto>(
         R"({"input_tokens":4294967295,"output_tokens":0,"modality":"any text","foo":[1]})",
         [](const CostEstimateRequestDto& c) {
           // 4294967295 is accepted and 4294967296 refused below, so token counts must fit the
           // unsigned 32-bit range. Negative and fractional numbers are also refused, and the
           // unknown member foo is ignored.
           EXPECT_EQ(c.input_tokens, 4294967295u);
           EXPECT_EQ(c.output_tokens, 0u);
           // modality takes any string. The refused cases below show that duplicate members are
           // still rejected in this open body and that mode is case-sensitive, so LOCAL fails.
           EXPECT_EQ(c.modality, "any text");
         }),
     std::nullopt},
    {"CostNegativeTokens", reads<CostEstimateRequestDto>(R"({"input_tokens":-1})"), kInvalidJson},
    {"CostFractionTokens", reads<CostEstimateRequestDto>(R"({"input_tokens":1.5})"),
     kInvalidJson},
    {"CostTokensOverflow", reads<CostEstimateRequestDto>(R"({"input_tokens":4294967296})"),
     kInvalidJson},
    {"CostDuplicateMember", reads<CostEstimateRequestDto>(R"({"model":"a","model":"b"})"),
     kInvalidJson},
    {"CostBadMode", reads<CostEstimateRequestDto>(R"({"mode":"LOCAL"})"), kInvalidJson},

    // Feedback: closed body, exact score words.
    {"FeedbackRating5",
     reads<FeedbackRequestDto>(R"({"request_id":"r1","score":"rating5","comment":"ok"})",
                               [](const FeedbackRequestDto& f) {
                                 // score must match one of the exact words; comment is optional,
                                 // as the thumbs_down case omits it.
                                 EXPECT_EQ(f.request_id, "r1");
                                 EXPECT_EQ(f.score, FeedbackScore::Rating5);
                                 // Refused below: rating_1 with an underscore, capitalised
                                 // Rating1, thumbs-up with a hyphen, a missing score, and an extra
                                 // member next to a valid score.
                                 EXPECT_EQ(f.comment, "ok");
                               }),
     std::nullopt},
    {"FeedbackThumbsDown",
     reads<FeedbackRequestDto>(
         R"({"request_id":"r1","score":"thumbs_down"})",
         [](const FeedbackRequestDto& f) { EXPECT_EQ(f.score, FeedbackScore::ThumbsDown); }),
     std::nullopt},
    {"FeedbackStoredWord", reads<FeedbackRequestDto>(R"({"request_id":"r","score":"rating_1"})"),
     kInvalidJson},
    {"FeedbackCapitalRating", reads<FeedbackRequestDto>(R"({"request_id":"r","score":"Rating1"})"),
     kInvalidJson},
    {"FeedbackHyphen", reads<FeedbackRequestDto>(R"({"request_id":"r","score":"thumbs-up"})"),
     kInvalidJson},
    {"FeedbackMissingScore", reads<FeedbackRequestDto>(R"({"request_id":"r"})"), kInvalidJson},
    {"FeedbackExtraMember",
     reads<FeedbackRequestDto>(R"({"request_id":"r","score":"rating1","x":1})"), kInvalidJson},

    // Appending a message: closed body, text content only.
    {"AppendText",
     reads<AppendMessageRequestDto>(R"({"role":"assistant","content":"hola"})",
                                    [](const AppendMessageRequestDto& m) {
                                      // content must be a plain string here; an array of parts and
                                      // an unknown role such as bot are refused.
                                      EXPECT_EQ(m.role, MessageRole::Assistant);
                                      EXPECT_EQ(m.content, "hola");
                                    }),
     std::nullopt},
    {"AppendPartsContent",
     reads<AppendMessageRequestDto>(R"({"role":"user","content":[{"type":"text"}]})"),
     kInvalidJson},
    {"AppendUnknownRole", reads<AppendMessageRequestDto>(R"({"role":"bot","content":"x"})"),
     kInvalidJson},
};

class GatewayRequestBodies : public testing::TestWithParam<BodyCase> {};
// expect_answer checks the case's body against its expected result.
TEST_P(GatewayRequestBodies, AnswerExactly) { dto_testing::expect_answer(GetParam()); }
INSTANTIATE_TEST_SUITE_P(All, GatewayRequestBodies, testing::ValuesIn(kGatewayCases),
                         [](const auto& info) { return info.param.name; });

// The body "{" is malformed as well, but the expected message names Content-Type, showing that the
// header is rejected before the body is parsed.
TEST(GatewayRequestBodies, ContentTypeIsCheckedBeforeTheBody) {
  auto r = json::read_json_body<Chat>("text/plain", "{");
  ASSERT_FALSE(r);
  // A Content-Type failure still maps to validation_error with code INVALID_JSON, and the request
  // id passed in is copied into the body.
  EXPECT_EQ(
      api_error_response(r.error(), "req-1").body,
      R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Content-Type debe ser application/json.","request_id":"req-1"}})");
}

// Conversation creation reads its raw body with its own message and no content-type check.
struct ConversationCase {
  // Passed to SCOPED_TRACE so a failure names its case.
  std::string name;
  std::string body;
  // Whether read_create_conversation_body should succeed; refused bodies must also produce the
  // shared 400 answer.
  bool accepted;
};

// An empty string is accepted as having no members, but whitespace alone is refused. title must be
// a string or null, metadata takes any JSON value, and extra or duplicated members are refused.
TEST(CreateConversationBody, RawBodyRules) {
  // Every refusal yields this same body, whatever the cause.
  const std::string refused =
      R"({"error":{"type":"validation_error","code":"INVALID_JSON","message":"Body JSON inválido para crear conversación.","request_id":"req-1"}})";
  const std::vector<ConversationCase> cases = {
      {"Empty", "", true},
      {"EmptyObject", "{}", true},
      {"TitleAndObjectMetadata", R"({"title":"t","metadata":{"k":1}})", true},
      {"MetadataAnyValue", R"({"metadata":[1,2]})", true},
      {"NullMembers", R"({"title":null,"metadata":null})", true},
      {"TwoSpaces", "  ", false},
      {"OpenBrace", "{", false},
      {"ExtraMember", R"({"title":"t","topic":"x"})", false},
      {"DuplicateTitle", R"({"title":"t","title":"t"})", false},
      {"TitleNumber", R"({"title":5})", false},
  };
  // ASSERT_EQ ends the whole test at the first case whose acceptance differs, so later cases are
  // not run after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_create_conversation_body(c.body);
    ASSERT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      PlainResponse answer = api_error_response(r.error(), "req-1");
      // Each refused body answers with status 400.
      EXPECT_EQ(answer.status, 400);
      EXPECT_EQ(answer.body, refused);
    }
  }
  // Dereferencing these results is valid only because the loop already asserted that these bodies
  // are accepted.
  auto empty = read_create_conversation_body("");
  EXPECT_FALSE(empty->title || empty->metadata);
  auto full = read_create_conversation_body(R"({"title":"t","metadata":{"k":1}})");
  EXPECT_EQ(full->title, "t");
  EXPECT_EQ(full->metadata->at("k"), boost::json::value(1));
  // Explicit nulls leave both members empty, the same as omitting them.
  auto nulls = read_create_conversation_body(R"({"title":null,"metadata":null})");
  EXPECT_FALSE(nulls->title || nulls->metadata);
}

}  // namespace
}  // namespace gateway_requests_test
}  // namespace kestro::api
