/*
 * Holds the out-of-line parts of the word enums: the onboarding step parser and the embeddings
 * capability check.
 */
#include "domain/enums.hpp"

namespace kestro::domain {

std::expected<OnboardingStep, UnknownOnboardingStep> OnboardingStep::parse(std::string_view text) {
  if (auto step = WordEnum::parse(text)) return *step;
  return std::unexpected(UnknownOnboardingStep{std::string(text)});
}

bool supports_embeddings(std::span<const std::string> capabilities) {
  for (const auto& c : capabilities) {
    // The comparison is exact and case-sensitive.
    if (c == "embeddings") return true;
  }
  return false;
}

}  // namespace kestro::domain
