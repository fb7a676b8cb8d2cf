#pragma once

// Money of one chat request in micro-dollars: a model's prices read from its metadata, the cost
// estimate checked before the provider call, the actual cost charged after it, and the ordering
// key routing compares prices by. Prices are US dollars per million tokens, so price x tokens is
// already micro-dollars. Every rounding is half away from zero and saturates at 2^64 - 1.

#include <cstdint>
#include <optional>
#include <string_view>

#include "application/ports/chat_completion_provider.hpp"
#include "domain/enums.hpp"
#include "domain/model.hpp"

namespace kestro::app {

struct ModelPricing {
  double input_usd_per_million = 0;
  double output_usd_per_million = 0;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

// Both prices from the metadata's "pricing" member (whatever its type) or, without one, from the
// document itself; nullopt unless both are found as JSON numbers.
std::optional<ModelPricing> lookup_model_pricing(std::string_view metadata_json);

// Input price finite and not negative, output price zero or positive and finite.
bool is_usable_pricing(const ModelPricing& pricing);

// A positive finite value rounded to whole micro-dollars; 0 for anything else.
std::uint64_t round_micros(double value);

// A client's ceiling in micro-dollars: negative and NaN give 0, beyond the range the maximum.
std::uint64_t ceiling_micros(double max_cost_usd);

// What routing orders candidates by: round(input x 10^6) + round(output x 10^6); the maximum for
// a model without pricing.
std::uint64_t price_key(const std::optional<ModelPricing>& pricing);

// Unicode scalar values of a text (ill-formed bytes count one each).
std::uint64_t count_characters(std::string_view text);

// The estimate before the call: ceil(characters / 4) input tokens (at most 2^32 - 1) at the input
// price plus the model's max_output_tokens at the output price; 0 without usable pricing. With a
// client ceiling, the smaller of the two.
std::uint64_t estimate_chat_cost_micros(std::uint64_t characters, const domain::Model& model,
                                        std::optional<double> max_cost_usd);

struct ChatCost {
  std::uint64_t micros = 0;
  bool estimated = true;

  friend bool operator==(const ChatCost&, const ChatCost&) = default;
};

// The cost charged after the call, from the reported tokens. A local model costs nothing and its
// flag follows the usage; without usable pricing the cost is 0 and estimated; without usage the
// flag is true.
ChatCost actual_chat_cost(const std::optional<ProviderUsage>& usage, const domain::Model& model);

}  // namespace kestro::app
