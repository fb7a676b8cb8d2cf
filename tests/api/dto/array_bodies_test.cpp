// Request bodies given as an array of their member values in table order: the array reads like
// the object, its length must be exact, and each element obeys its member's rules.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/dto/auth_requests.hpp"
#include "api/dto/budget_requests.hpp"
#include "api/dto/gateway_requests.hpp"
#include "api/dto/settings_requests.hpp"
#include "body_case.hpp"

namespace kestro::api {
namespace array_bodies_test {
namespace {

using dto_testing::BodyCase;
using dto_testing::kInvalidJson;
using dto_testing::reads;

// Field by field through the body's member table, so a value read into the wrong member shows.
template <typename T>
bool same(const T& a, const T& b);

// Compile-time tests that let same() pick its branch: each primary template is false, and the
// specialisation beside it is true only for std::optional, std::vector or std::variant of any
// element types. same() takes const T&, so T arrives without const and these match member types as
// declared.
template <typename T>
struct IsOptional : std::false_type {};
template <typename X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename X>
struct IsVector<std::vector<X>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... X>
struct IsVariant<std::variant<X...>> : std::true_type {};

// Overload picked when the body's schema is an object table. same() is declared above so these
// overloads can call it before its definition, and same() calls back into them for nested records.
// Open and closed tables compare alike, since only the member list is used.
template <bool Closed, typename... Ms, typename T>
bool same_described(const json::ObjectSchema<Closed, Ms...>& schema, const T& a, const T& b) {
  // std::apply spreads the member descriptors, and each one's ptr is applied as a pointer to
  // member on both records. The && fold stops at the first member that differs; for an empty table
  // it yields true, so two records of a memberless body always compare equal.
  return std::apply([&](const auto&... m) { return (same(a.*(m.ptr), b.*(m.ptr)) && ...); },
                    schema.members);
}
// Overload for a choice schema: the record is compared through the one member reached by
// schema.ptr, handed back to same().
template <typename Owner, typename Variant, typename T>
bool same_described(const json::ChoiceSchema<Owner, Variant>& schema, const T& a, const T& b) {
  return same(a.*(schema.ptr), b.*(schema.ptr));
}

// Structural equality: optionals, vectors and variants are opened and compared piece by piece,
// described records go through their schema overload, and any other type falls back to operator==.
template <typename T>
bool same(const T& a, const T& b) {
  if constexpr (IsOptional<T>::value) {
    // One present and one absent is a mismatch, so a member that one form reads as null and the
    // other as a value shows up; two absent values are equal.
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    // Lengths are compared first so the loop can index b at a's positions without passing its end;
    // [1,2] against [1,2,3] fails here before any element is looked at.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsVariant<T>::value) {
    // Equal indexes mean a and b hold the same alternative, so the std::get on b below finds it; a
    // different alternative is a mismatch even if the held values would compare equal.
    if (a.index() != b.index()) return false;
    // visit opens a, the decayed type of its alternative names the same alternative in b, and
    // same() recurses on the pair.
    return std::visit(
        [&](const auto& x) { return same(x, std::get<std::decay_t<decltype(x)>>(b)); }, a);
  } else if constexpr (json::Described<T>) {
    // Described records use the schema of their own type, so records nested in vectors or
    // optionals, such as chat messages, are also compared member by member.
    return same_described(json::kSchema<T>, a, b);
  } else {
    return a == b;
  }
}

// Every read in this file passes this content type, so any refusal comes from the body and not
// from the header check.
constexpr std::string_view kJson = "application/json";

// Refusal check shared by the short, long and empty arrays: the error must exist and, rendered
// with request id req-1, give exactly the status and bytes of kInvalidJson.
void expect_refused(const std::optional<ApiError>& error) {
  // ASSERT returns only from this helper, so after a failure the caller's loop still goes on to
  // the next wrong array.
  ASSERT_TRUE(error) << "accepted a body that must be refused";
  PlainResponse r = api_error_response(*error, "req-1");
  EXPECT_EQ(r.status, kInvalidJson.status);
  EXPECT_EQ(r.body, kInvalidJson.body);
}

// One parameterised case: name becomes the test-name suffix, and check runs the whole comparison
// inside the test body.
struct ArrayFormCase {
  std::string name;
  // A std::function lets each case close over a different DTO type while the gtest parameter stays
  // one type.
  std::function<void()> check;
};
// gtest finds PrintTo by lookup in this namespace and uses it to show the parameter; printing only
// the name avoids a dump of the object's bytes.
void PrintTo(const ArrayFormCase& c, std::ostream* os) { *os << c.name; }

// `array` holds the values of `object` by position. Both must read, to the same record; the
// array one element short, one element long (its last value again) and empty must be refused.
template <typename T>
ArrayFormCase array_form(std::string name, std::string object, std::string array) {
  // The bodies are moved into the lambda, so each case owns its texts and check can run any number
  // of times.
  return {std::move(name), [object = std::move(object), array = std::move(array)] {
            auto from_object = json::read_json_body<T>(kJson, object);
            // ASSERT ends the case when the object form itself fails, since the comparison and the
            // length checks below mean nothing without it.
            ASSERT_TRUE(from_object) << from_object.error().message;
            auto from_array = json::read_json_body<T>(kJson, array);
            ASSERT_TRUE(from_array) << from_array.error().message;
            // The object form is the reference; same() fails this if any array element lands in a
            // different member than the object put it in.
            EXPECT_TRUE(same(*from_object, *from_array));

            // The array text is parsed again to build the wrong-length copies; as_array throws
            // unless the text is a JSON array, and pop_back and back below need at least one
            // element, so each case's array must be non-empty.
            const boost::json::array values = boost::json::parse(array).as_array();
            // For Embeddings, ["e",["a","b"],"local"] becomes ["e",["a","b"]], one element short.
            boost::json::array shorter = values;
            shorter.pop_back();
            boost::json::array longer = values;
            // The extra element repeats the last value, so it has the right type for the last
            // member and only the count can cause the refusal; ["q",3,900] becomes
            // ["q",3,900,900].
            longer.push_back(values.back());
            // The empty array is checked as well, so even a body whose members are all optional is
            // refused at length zero.
            for (const std::string& wrong :
                 {boost::json::serialize(shorter), boost::json::serialize(longer),
                  std::string("[]")}) {
              // The wrong text is added to any failure reported in this iteration, telling the
              // three inputs apart.
              SCOPED_TRACE(wrong);
              auto read = json::read_json_body<T>(kJson, wrong);
              // An accepted read becomes nullopt, which expect_refused reports as a failure; a
              // refused read passes its error on.
              expect_refused(read ? std::nullopt : std::optional<ApiError>(read.error()));
            }
          }};
}

class ArrayBodies : public testing::TestWithParam<ArrayFormCase> {};
TEST_P(ArrayBodies, ReadLikeTheObjectAndOnlyAtTheirLength) { GetParam().check(); }

// Distinct values in every member, so that two members read in each other's place differ.
const std::vector<ArrayFormCase> kArrayForms = {
    array_form<ChatCompletionRequestDto>(
        "Chat",
        R"({"model":"m","messages":[{"role":"system","content":"be brief"},
            {"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,"mode":"cloud",
            "tier":"fast","max_cost_usd":0.25,"knowledge_space_id":"ks_1","include_sources":false,
            "conversation_id":"conv_1","metadata":{"a":1}})",
        R"(["m",[["system","be brief"],{"role":"user","content":[{"type":"text","text":"hi"}]}],
            true,"cloud","fast",0.25,"ks_1",false,"conv_1",{"a":1}])"),
    array_form<ChatMessageDto>("ChatMessage", R"({"role":"assistant","content":"x"})",
                               R"(["assistant","x"])"),
    array_form<EmbeddingRequestDto>("Embeddings",
                                    R"({"model":"e","input":["a","b"],"mode":"local"})",
                                    R"(["e",["a","b"],"local"])"),
    array_form<CostEstimateRequestDto>(
        "CostEstimate",
        R"({"model":"m","modality":"text","mode":"auto","input_tokens":10,"output_tokens":20,
            "knowledge_space_id":"ks_1"})",
        R"(["m","text","auto",10,20,"ks_1"])"),
    array_form<FeedbackRequestDto>("Feedback",
                                   R"({"request_id":"req-9","score":"rating4","comment":"ok"})",
                                   R"(["req-9","rating4","ok"])"),
    array_form<PutFinancialCapRequestDto>(
        "FinancialCap",
        R"({"usd_limit":"300.00","period":"month","alert_thresholds":[50,80],
            "alert_channels":["email"]})",
        R"(["300.00","month",[50,80],["email"]])"),
    array_form<CreateBudgetRequestDto>(
        "BudgetCreate",
        R"({"name":"n","usd_limit":"100","credits_limit":"5","period":"week","enforcement":"block",
            "alert_thresholds":[80],"alert_channels":["slack"],"scope_tier":"fast",
            "scope_api_key_id":"key_1","scope_user_id":"usr_1","scope_provider_id":"prov_1",
            "scope_model_id":"mdl_1","scope_knowledge_space_id":"ks_1"})",
        R"(["n","100","5","week","block",[80],["slack"],"fast","key_1","usr_1","prov_1","mdl_1",
            "ks_1"])"),
    array_form<UpdateBudgetRequestDto>(
        "BudgetUpdate",
        R"({"name":"n","usd_limit":"7","period":"day","enforcement":"alert","alert_thresholds":[],
            "alert_channels":["email"],"is_active":false})",
        R"(["n","7","day","alert",[],["email"],false])"),
    array_form<PutSecurityPolicyRequestDto>(
        "SecurityPolicy",
        R"({"pii_mode":"redact","prompt_injection_mode":"block","content_safety_mode":"log",
            "rag_exfiltration_mode":"off","output_policy_mode":"x","settings":{"k":true}})",
        R"(["redact","block","log","off","x",{"k":true}])"),
    array_form<CreateSecurityRuleRequestDto>(
        "SecurityRuleCreate",
        R"({"family":"pii","name":"n","pattern":"p.*","config":{"a":1},"severity":"high",
            "enabled":false})",
        R"(["pii","n","p.*",{"a":1},"high",false])"),
    array_form<AdvanceOnboardingStepDto>("Onboarding", R"({"step":"first_model"})",
                                         R"(["first_model"])"),
    array_form<UpdateSystemConfigRequestDto>(
        "SystemConfig",
        R"({"otlp_enabled":true,"otlp_endpoint":"http://c:4317","log_retention_days":30,
            "audit_log_retention_days":400,"default_locale":"es-AR","default_timezone":"UTC"})",
        R"([true,"http://c:4317",30,400,"es-AR","UTC"])"),
    array_form<CreateWebhookRequestDto>("WebhookCreate",
                                        R"({"url":"https://h/x","events":["a","b"]})",
                                        R"(["https://h/x",["a","b"]])"),
    array_form<UpdateWebhookRequestDto>("WebhookUpdate",
                                        R"({"url":"https://h/y","events":["c"],"status":"paused"})",
                                        R"(["https://h/y",["c"],"paused"])"),
    array_form<RetrievalTestRequestDto>("RetrievalTest",
                                        R"({"query":"q","top_k":3,"max_context_chars":900})",
                                        R"(["q",3,900])"),
    array_form<UploadDocumentRequestDto>(
        "DocumentUpload", R"({"title":"t","mime_type":"text/plain","bytes":[1,2]})",
        R"(["t","text/plain",[1,2]])"),
};
// Test names come from the case names, so these must be unique and limited to letters, digits and
// underscores as gtest requires.
INSTANTIATE_TEST_SUITE_P(Bodies, ArrayBodies, testing::ValuesIn(kArrayForms),
                         [](const auto& info) { return info.param.name; });

// The comparison itself sees two members' values trade places.
TEST(ArrayBodies, SwappedMembersDiffer) {
  // period and enforcement are both read as plain text, so the swapped body is accepted too and
  // only same() can tell the two records apart.
  auto a = json::read_json_body<UpdateBudgetRequestDto>(
      kJson, R"({"period":"day","enforcement":"alert"})");
  auto b = json::read_json_body<UpdateBudgetRequestDto>(
      kJson, R"({"period":"alert","enforcement":"day"})");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(same(*a, *b));
  // The self-comparison covers the other direction: same() must not find a difference between
  // identical records.
  EXPECT_TRUE(same(*a, *a));
}

class ArrayElements : public testing::TestWithParam<BodyCase> {};
// expect_answer runs the read and then checks acceptance, or the exact refusal status and bytes.
TEST_P(ArrayElements, FollowTheirMembersRules) { dto_testing::expect_answer(GetParam()); }

// An element is its member given with that value: null is "not given" for an optional member,
// "clear" for a clearable one, and a refusal for a required or defaulted one.
const std::vector<BodyCase> kElementCases = {
    {"ChatNullsForEveryOptional",
     reads<ChatCompletionRequestDto>(
         R"([null,[],false,null,null,null,null,false,null,null])",
         [](const ChatCompletionRequestDto& c) {
           // The slots are model, messages, stream, mode, tier, max_cost_usd, knowledge_space_id,
           // include_sources, conversation_id and metadata. messages must be an array, since null
           // there is refused below, and an empty one reads as an empty vector.
           EXPECT_TRUE(c.messages.empty());
           // Each slot given null reads as not given; stream and include_sources are given false
           // because null is refused in their slots, as ChatNullStream shows for stream.
           EXPECT_FALSE(c.model || c.mode || c.tier || c.max_cost_usd || c.knowledge_space_id ||
                        c.conversation_id || c.metadata);
         }),
     std::nullopt},
    {"ChatNullStream",
     reads<ChatCompletionRequestDto>(R"([null,[],null,null,null,null,null,false,null,null])"),
     kInvalidJson},
    {"ChatNullMessages",
     reads<ChatCompletionRequestDto>(R"([null,null,false,null,null,null,null,false,null,null])"),
     kInvalidJson},
    {"ChatModeCapitalised",
     reads<ChatCompletionRequestDto>(R"([null,[],false,"Auto",null,null,null,false,null,null])"),
     kInvalidJson},
    {"ChatMessageOfThree",
     reads<ChatCompletionRequestDto>(
         R"([null,[["user","x","bob"]],false,null,null,null,null,false,null,null])"),
     kInvalidJson},
    {"ChatTrailingText",
     reads<ChatCompletionRequestDto>(R"([null,[],false,null,null,null,null,false,null,null] x)"),
     kInvalidJson},
    {"EmbeddingsNullInput", reads<EmbeddingRequestDto>(R"([null,null,null])"), kInvalidJson},
    {"EmbeddingsMixedInput", reads<EmbeddingRequestDto>(R"([null,["a",1],null])"), kInvalidJson},
    {"CostAllNull",
     reads<CostEstimateRequestDto>(R"([null,null,null,null,null,null])",
                                   [](const CostEstimateRequestDto& c) {
                                     // All six cost members are optional, so six nulls read to a
                                     // record with nothing set; only the array's length is
                                     // enforced.
                                     EXPECT_FALSE(c.model || c.modality || c.mode ||
                                                  c.input_tokens || c.output_tokens ||
                                                  c.knowledge_space_id);
                                   }),
     std::nullopt},
    {"CostFractionalTokens",
     reads<CostEstimateRequestDto>(R"([null,null,null,1.5,null,null])"), kInvalidJson},
    {"FeedbackStoredScoreWord", reads<FeedbackRequestDto>(R"(["r","rating_1",null])"),
     kInvalidJson},
    {"FeedbackNullRequestId", reads<FeedbackRequestDto>(R"([null,"rating1",null])"),
     kInvalidJson},
    {"CapNullThresholds", reads<PutFinancialCapRequestDto>(R"(["1","day",null,[]])"),
     kInvalidJson},
    {"BudgetThreshold256",
     reads<CreateBudgetRequestDto>(
         R"(["n","1",null,"day","block",[256],[],null,null,null,null,null,null])"),
     kInvalidJson},
    {"BudgetAmountNumber",
     reads<CreateBudgetRequestDto>(
         R"(["n",1,null,"day","block",[50],[],null,null,null,null,null,null])"),
     kInvalidJson},
    {"BudgetUpdateAllNull",
     reads<UpdateBudgetRequestDto>(R"([null,null,null,null,null,null,null])",
                                   [](const UpdateBudgetRequestDto& b) {
                                     // Seven nulls, one per update member, leave every member
                                     // unset.
                                     EXPECT_FALSE(b.name || b.usd_limit || b.period ||
                                                  b.enforcement || b.alert_thresholds ||
                                                  b.alert_channels || b.is_active);
                                   }),
     std::nullopt},
    {"PolicyModeNumber",
     reads<PutSecurityPolicyRequestDto>(R"([1,null,null,null,null,null])"), kInvalidJson},
    {"RuleNullsForTheOptionals",
     reads<CreateSecurityRuleRequestDto>(R"(["pii","n",null,null,"low",null])",
                                         [](const CreateSecurityRuleRequestDto& r) {
                                           // Null means not given for pattern, config and enabled,
                                           // while the fifth slot, severity, needs a value;
                                           // RuleNullSeverity refuses null there.
                                           EXPECT_FALSE(r.pattern || r.config || r.enabled);
                                         }),
     std::nullopt},
    {"RuleNullSeverity",
     reads<CreateSecurityRuleRequestDto>(R"(["pii","n",null,null,null,null])"), kInvalidJson},
    {"OnboardingStepNumber", reads<AdvanceOnboardingStepDto>("[1]"), kInvalidJson},
    {"SystemConfigNullEndpointClears",
     reads<UpdateSystemConfigRequestDto>(R"([null,null,null,null,null,null])",
                                         [](const UpdateSystemConfigRequestDto& s) {
                                           // otlp_endpoint is clearable, so null in its slot reads
                                           // as clear rather than unchanged, unlike the plain
                                           // optionals beside it, which read as unset.
                                           EXPECT_TRUE(s.otlp_endpoint.is_clear());
                                           EXPECT_FALSE(s.otlp_enabled || s.log_retention_days);
                                         }),
     std::nullopt},
    {"SystemConfigNegativeRetention",
     reads<UpdateSystemConfigRequestDto>(R"([null,null,-1,null,null,null])"), kInvalidJson},
    {"WebhookEventNumber", reads<CreateWebhookRequestDto>(R"(["https://h",[1]])"), kInvalidJson},
    {"WebhookUpdateAllNull",
     reads<UpdateWebhookRequestDto>(R"([null,null,null])",
                                    [](const UpdateWebhookRequestDto& w) {
                                      EXPECT_FALSE(w.url || w.events || w.status);
                                    }),
     std::nullopt},
    {"RetrievalQueryAlone",
     reads<RetrievalTestRequestDto>(R"(["q",null,null])",
                                    [](const RetrievalTestRequestDto& r) {
                                      // query is the one required slot; with it given and both
                                      // counts null, the record holds a query and nothing else.
                                      EXPECT_EQ(r.query, "q");
                                      EXPECT_FALSE(r.top_k || r.max_context_chars);
                                    }),
     std::nullopt},
    {"RetrievalTopKAsString", reads<RetrievalTestRequestDto>(R"(["q","5",null])"),
     kInvalidJson},
    // Bodies whose routes take no array form stay objects.
    {"AppendMessageArray", reads<AppendMessageRequestDto>(R"(["user","x"])"), kInvalidJson},
    {"LoginArray", reads<LoginRequestDto>(R"(["a@b.c","pw",null])"), kInvalidJson},
};
INSTANTIATE_TEST_SUITE_P(Elements, ArrayElements, testing::ValuesIn(kElementCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace array_bodies_test
}  // namespace kestro::api
