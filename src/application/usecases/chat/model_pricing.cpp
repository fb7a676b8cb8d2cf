/*
 * Reads a model's per-million-token prices from its metadata JSON and turns prices and token
 * counts into whole micro-dollars for the pre-call estimate, the post-call charge and the routing
 * key. Both cost functions check is_usable_pricing before multiplying and pass every product
 * through round_micros, so NaN, infinities and negatives end as 0 or saturate before any integer
 * conversion.
 */
#include "application/usecases/chat/model_pricing.hpp"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <limits>
#include <string_view>

namespace kestro::app {
namespace model_pricing_local {
namespace {

// Each price tries these aliases in order and the first present as a number wins, so with both
// input_usd_per_million_tokens and prompt_usd_per_1m_tokens the former is used.
constexpr std::array<std::string_view, 4> kInputNames{
    "input_usd_per_million_tokens", "input_usd_per_1m_tokens", "prompt_usd_per_million_tokens",
    "prompt_usd_per_1m_tokens"};
constexpr std::array<std::string_view, 4> kOutputNames{
    "output_usd_per_million_tokens", "output_usd_per_1m_tokens",
    "completion_usd_per_million_tokens", "completion_usd_per_1m_tokens"};

// The first listed member holding a JSON number; members of another type are passed over.
std::optional<double> first_numeric_price(const boost::json::value& holder,
                                          const std::array<std::string_view, 4>& names) {
  // A holder that is not an object, such as a "pricing" member holding an array, gives no price
  // instead of falling back to the top level.
  const auto* object = holder.if_object();
  if (object == nullptr) return std::nullopt;
  for (std::string_view name : names) {
    const auto* v = object->if_contains(name);
    if (v == nullptr) continue;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  }
  return std::nullopt;
}

constexpr std::uint64_t kMaxMicros = std::numeric_limits<std::uint64_t>::max();

}  // namespace
}  // namespace model_pricing_local

std::optional<ModelPricing> lookup_model_pricing(std::string_view metadata_json) {
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(metadata_json, ec);
  // Malformed JSON reports through ec and yields nullopt.
  if (ec) return std::nullopt;
  const boost::json::value* holder = &doc;
  if (const auto* object = doc.if_object()) {
    if (const auto* pricing = object->if_contains("pricing")) holder = pricing;
  }
  const auto input =
      model_pricing_local::first_numeric_price(*holder, model_pricing_local::kInputNames);
  const auto output =
      model_pricing_local::first_numeric_price(*holder, model_pricing_local::kOutputNames);
  // Both prices are required; one alone gives nullopt, so the model counts as unpriced.
  if (!input || !output) return std::nullopt;
  return ModelPricing{*input, *output};
}

bool is_usable_pricing(const ModelPricing& pricing) {
  return std::isfinite(pricing.input_usd_per_million) && pricing.input_usd_per_million >= 0 &&
         std::isfinite(pricing.output_usd_per_million) && pricing.output_usd_per_million >= 0;
}

std::uint64_t round_micros(double value) {
  // Zero, negatives, NaN and infinities all give 0, so none of them reaches the cast below.
  if (!std::isfinite(value) || value <= 0) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // 2^64 is exactly representable; anything at or above it saturates.
  if (rounded >= 18446744073709551616.0) return model_pricing_local::kMaxMicros;
  return static_cast<std::uint64_t>(rounded);
}

// Example: 0.0000015 USD is 1.5 micros and rounds to 2; +infinity gives the maximum and -infinity
// 0.
std::uint64_t ceiling_micros(double max_cost_usd) {
  if (std::isnan(max_cost_usd)) return 0;
  if (std::isinf(max_cost_usd)) return max_cost_usd > 0 ? model_pricing_local::kMaxMicros : 0;
  return round_micros(max_cost_usd * 1'000'000.0);
}

std::uint64_t price_key(const std::optional<ModelPricing>& pricing) {
  if (!pricing) return model_pricing_local::kMaxMicros;
  // Each price is scaled and rounded on its own, so 2.5 and 10 per million give 2,500,000 +
  // 10,000,000 = 12,500,000; NaN ranks with unpriced models at the maximum.
  const auto one = [](double price) -> std::uint64_t {
    if (std::isnan(price)) return model_pricing_local::kMaxMicros;
    const double scaled = std::round(price * 1'000'000.0);
    if (scaled <= 0) return 0;
    return round_micros(scaled);
  };
  const std::uint64_t a = one(pricing->input_usd_per_million);
  const std::uint64_t b = one(pricing->output_usd_per_million);
  // Saturating add: when a + b would exceed 2^64 - 1 the key is the maximum rather than a wrapped,
  // cheap-looking value.
  return a > model_pricing_local::kMaxMicros - b ? model_pricing_local::kMaxMicros : a + b;
}

std::uint64_t count_characters(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    // The lead byte alone sets the step: bytes below 0xC0 count one each and a sequence cut short
    // at the end still counts one, so "é" (0xC3 0xA9) counts 1.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    i += len;
    ++n;
  }
  return n;
}

std::uint64_t estimate_chat_cost_micros(std::uint64_t characters, const domain::Model& model,
                                        std::optional<double> max_cost_usd) {
  // Four characters per token, rounded up: 10 characters give 3 tokens; with input 2.0, output 8.0
  // and max_output_tokens 100 the estimate is 3 x 2 + 100 x 8 = 806 micros.
  std::uint64_t tokens = characters / 4 + (characters % 4 != 0 ? 1 : 0);
  if (tokens > 4'294'967'295ull) tokens = 4'294'967'295ull;
  std::uint64_t estimate = 0;
  const auto pricing = lookup_model_pricing(model.metadata_json);
  if (pricing && is_usable_pricing(*pricing)) {
    // A model without max_output_tokens adds no output cost.
    const double output_tokens = static_cast<double>(model.max_output_tokens.value_or(0));
    estimate = round_micros(pricing->input_usd_per_million * static_cast<double>(tokens) +
                            pricing->output_usd_per_million * output_tokens);
  }
  // The ceiling only lowers the estimate: 0.0005 USD caps 806 micros at 500.
  if (max_cost_usd) {
    const std::uint64_t ceiling = ceiling_micros(*max_cost_usd);
    if (ceiling < estimate) estimate = ceiling;
  }
  return estimate;
}

ChatCost actual_chat_cost(const std::optional<ProviderUsage>& usage, const domain::Model& model) {
  // Absent usage counts as estimated, and then charges zero tokens even for a priced model.
  const bool usage_estimated = usage ? usage->estimated : true;
  if (model.locality == domain::ModelLocality::Local) return {0, usage_estimated};
  const auto pricing = lookup_model_pricing(model.metadata_json);
  if (!pricing || !is_usable_pricing(*pricing)) return {0, true};
  const double prompt = usage ? static_cast<double>(usage->prompt_tokens.value_or(0)) : 0.0;
  const double completion = usage ? static_cast<double>(usage->completion_tokens.value_or(0)) : 0.0;
  return {round_micros(pricing->input_usd_per_million * prompt +
                       pricing->output_usd_per_million * completion),
          usage_estimated};
}

}  // namespace kestro::app
