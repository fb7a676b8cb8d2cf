#pragma once

// The error of the security policy and rule use cases, and the two checks they share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

// One rule name per family and organization, compared without letter case.
inline constexpr std::string_view kSecurityRuleNameIndex = "security_rules_org_family_name_uidx";

struct SecurityPolicyError {
  enum class Kind {
    NotFound,
    EmptyPatch,
    PatternTooLong,
    NameOutOfRange,
    DuplicateRule,
    InvalidSettings,
    Backend,
  };

  Kind kind = Kind::Backend;
  std::string detail;  // Backend: what failed

  static SecurityPolicyError not_found() { return {Kind::NotFound, {}}; }
  static SecurityPolicyError empty_patch() { return {Kind::EmptyPatch, {}}; }
  static SecurityPolicyError pattern_too_long() { return {Kind::PatternTooLong, {}}; }
  static SecurityPolicyError name_out_of_range() { return {Kind::NameOutOfRange, {}}; }
  static SecurityPolicyError duplicate_rule() { return {Kind::DuplicateRule, {}}; }
  static SecurityPolicyError invalid_settings() { return {Kind::InvalidSettings, {}}; }
  static SecurityPolicyError backend(std::string text) { return {Kind::Backend, std::move(text)}; }

  std::string display() const;

  friend bool operator==(const SecurityPolicyError&, const SecurityPolicyError&) = default;
};

// NotFound stays NotFound; a unique violation on the rule-name index is DuplicateRule;
// everything else is Backend with the repository error's display text.
SecurityPolicyError security_rule_error_from_repository(const RepositoryError& error);

// 1 to 200 characters, counted as code points; the name is not trimmed.
[[nodiscard]] std::expected<void, SecurityPolicyError> validate_rule_name(std::string_view name);

// Absent passes; present, it must be JSON text of an object.
[[nodiscard]] std::expected<void, SecurityPolicyError> validate_settings_object(
    std::optional<std::string_view> settings);

}  // namespace kestro::app
