/*
 * Tests for chat cost arithmetic in micro-dollars. lookup_model_pricing pulls an input and an
 * output price per million tokens out of a model's metadata JSON. It reads them from a "pricing"
 * object or from the top level, under several key spellings. estimate_chat_cost_micros combines a
 * character count, the model's output token limit and an optional client ceiling into a pre-call
 * estimate. actual_chat_cost prices the tokens a provider reports, and ceiling_micros, price_key
 * and count_characters are the helpers these figures rest on.
 */
#include "application/usecases/chat/model_pricing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestro::app {
namespace model_pricing_test {
namespace {

struct PricingCase {
  std::string name;
  std::string metadata;
  std::optional<ModelPricing> expected;
};

// A "pricing" value that is not an object yields nullopt, even though valid top-level prices
// exist. A price given as a string is skipped and a later key spelling is read instead. Both
// prices are required, and negative prices come back unchanged.
TEST(ModelPricing, ReadsPricesFromMetadata) {
  const std::vector<PricingCase> cases = {
      {"NestedPricing",
       R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})",
       ModelPricing{3, 15}},
      {"TopLevelPrices",
       R"({"prompt_usd_per_million_tokens":0.5,"completion_usd_per_1m_tokens":2})",
       ModelPricing{0.5, 2}},
      {"PricingNotObjectHidesTopLevel",
       R"({"pricing":"cheap","input_usd_per_1m_tokens":1,"output_usd_per_1m_tokens":1})",
       std::nullopt},
      {"StringPriceSkippedForLaterNumber",
       R"({"input_usd_per_million_tokens":"3","input_usd_per_1m_tokens":4,"output_usd_per_1m_tokens":5})",
       ModelPricing{4, 5}},
      {"InputWithoutOutput", R"({"input_usd_per_1m_tokens":1})", std::nullopt},
      {"NotJson", "{pricing", std::nullopt},
      {"NegativeKeptForCallersToRefuse",
       R"({"input_usd_per_1m_tokens":-1,"output_usd_per_1m_tokens":1})", ModelPricing{-1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lookup_model_pricing(c.metadata), c.expected);
  }
}

// Builds a model carrying the given metadata and output token limit. Locality is cloud unless
// given, and the ids are fresh on each call.
domain::Model priced(std::string metadata, std::optional<std::uint32_t> max_output,
                     domain::ModelLocality locality = domain::ModelLocality::Cloud) {
  domain::Model m{.id = domain::ModelId::new_id(),
                  .organization_id = domain::OrgId::new_id(),
                  .provider_id = domain::ProviderId::new_id()};
  m.metadata_json = std::move(metadata);
  m.max_output_tokens = max_output;
  m.locality = locality;
  return m;
}

constexpr auto kPriced =
    R"({"pricing":{"input_usd_per_1m_tokens":3,"output_usd_per_million_tokens":15}})";

TEST(ModelPricing, EstimatesBeforeTheCall) {
  // 9 characters: 3 tokens at 3 plus 10 output tokens at 15.
  EXPECT_EQ(estimate_chat_cost_micros(9, priced(kPriced, 10), std::nullopt), 159u);
  // Without max_output_tokens only input counts: 8 characters give 2 tokens here, and 2 × 3 = 6.
  EXPECT_EQ(estimate_chat_cost_micros(8, priced(kPriced, std::nullopt), std::nullopt), 6u);
  // The client's ceiling limits the estimate; 0.000001 USD is one micro-dollar.
  EXPECT_EQ(estimate_chat_cost_micros(9, priced(kPriced, 10), 0.000001), 1u);
  // No pricing, or a negative price, gives an estimate of 0 whatever the ceiling.
  EXPECT_EQ(estimate_chat_cost_micros(9, priced("{}", 10), 5.0), 0u);
  EXPECT_EQ(estimate_chat_cost_micros(
                9, priced(R"({"input_usd_per_1m_tokens":-3,"output_usd_per_1m_tokens":1})", 10),
                std::nullopt),
            0u);
  // Input tokens stop at 2^32 - 1.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // At 1 USD per million tokens each token costs one micro-dollar, so the result equals the
  // clamped token count.
  EXPECT_EQ(estimate_chat_cost_micros(
                huge, priced(R"({"input_usd_per_1m_tokens":1,"output_usd_per_1m_tokens":0})", 0),
                std::nullopt),
            4'294'967'295u);
}

// 1000 input tokens at 3 plus 500 output tokens at 15 give 3000 + 7500 = 10,500 micro-dollars.
// Missing usage, or a missing output price, gives 0 with the second field true. A local model and
// zero prices both give 0 with it false.
TEST(ModelPricing, ChargesTheReportedTokens) {
  ProviderUsage usage{1000, 500, 1500, false};
  EXPECT_EQ(actual_chat_cost(usage, priced(kPriced, 10)), (ChatCost{10'500, false}));
  EXPECT_EQ(actual_chat_cost(std::nullopt, priced(kPriced, 10)), (ChatCost{0, true}));
  EXPECT_EQ(actual_chat_cost(usage, priced(R"({"input_usd_per_1m_tokens":3})", 10)),
            (ChatCost{0, true}));
  EXPECT_EQ(actual_chat_cost(usage, priced(kPriced, 10, domain::ModelLocality::Local)),
            (ChatCost{0, false}));
  const auto zero = priced(R"({"input_usd_per_1m_tokens":0,"output_usd_per_1m_tokens":0})", 1);
  EXPECT_EQ(actual_chat_cost(usage, zero), (ChatCost{0, false}));
  // Half a micro-dollar rounds up, 0.4 down.
  const auto tiny = priced(R"({"input_usd_per_1m_tokens":0.5,"output_usd_per_1m_tokens":0})", 1);
  EXPECT_EQ(actual_chat_cost(ProviderUsage{1, 0, 1, false}, tiny).micros, 1u);
  const auto tinier = priced(R"({"input_usd_per_1m_tokens":0.4,"output_usd_per_1m_tokens":0})", 1);
  EXPECT_EQ(actual_chat_cost(ProviderUsage{1, 0, 1, false}, tinier).micros, 0u);
}

TEST(ModelPricing, CeilingAndPriceKeyEdges) {
  // 0.001 USD is 1000 micro-dollars. Negative ceilings clamp to 0, and huge ones saturate at the
  // uint64 maximum.
  EXPECT_EQ(ceiling_micros(0.001), 1000u);
  EXPECT_EQ(ceiling_micros(-1), 0u);
  EXPECT_EQ(ceiling_micros(1e300), std::numeric_limits<std::uint64_t>::max());
  // price_key is the sum of both prices per million tokens in micro-dollars, (3 + 15) × 1,000,000.
  // A model with no pricing takes the largest key.
  EXPECT_EQ(price_key(std::nullopt), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(price_key(ModelPricing{3, 15}), 18'000'000u);
  // count_characters counts code points: four, although ñ takes two bytes and € three.
  EXPECT_EQ(count_characters("añb€"), 4u);
}

}  // namespace
}  // namespace model_pricing_test
}  // namespace kestro::app
