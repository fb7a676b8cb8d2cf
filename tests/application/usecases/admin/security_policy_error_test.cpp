/*
 * Checks SecurityPolicyError's display texts and two validators through tables, where every
 * failing row must produce one specific error variant. validate_rule_name limits a name by its
 * character count, not its byte count, and validate_settings_object accepts settings only when
 * they parse as a single JSON object or are absent.
 */
#include "application/usecases/admin/security_policy_error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestro::app {
namespace security_policy_error_test {
namespace {

using S = SecurityPolicyError;

// backend display prepends "fallo persistente: " to its message, so a mapped repository failure
// shows two prefixes in a row. None of the expected texts uses accented letters.
TEST(SecurityPolicyErrorDisplay, WritesTheTextsWithoutAccents) {
  struct Case {
    S error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {S::not_found(), "regla o politica de seguridad no encontrada"},
      {S::empty_patch(), "patch vacio"},
      {S::pattern_too_long(), "patron de regla excede el largo maximo"},
      {S::name_out_of_range(), "nombre de regla fuera de rango (1..=200)"},
      {S::duplicate_rule(), "ya existe una regla con esa (family, name)"},
      {S::invalid_settings(), "settings invalido: debe ser un objeto JSON"},
      {S::backend("fallo de persistencia: io error"),
       "fallo persistente: fallo de persistencia: io error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

// Concatenates unit n times. A zero or negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ValidateRuleName, CountsCharactersNotBytes) {
  struct Case {
    std::string name;
    std::string rule_name;
    bool ok;
  };
  // The two-byte row is 400 bytes long yet passes, so the limit counts characters. 200 is
  // inclusive and 201 fails. The empty name fails, while a single space passes because nothing is
  // trimmed.
  const std::vector<Case> cases = {
      {"TwoHundredTwoByteLetters", repeat("\xc3\xb1", 200), true},
      {"TwoHundredAscii", repeat("a", 200), true},
      {"TwoHundredOneAscii", repeat("a", 201), false},
      {"Empty", "", false},
      {"OneBlankIsNotTrimmed", " ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_rule_name(c.rule_name);
    EXPECT_EQ(result.has_value(), c.ok);
    // error() is read only when the result holds no value.
    if (!c.ok) {
      EXPECT_EQ(result.error(), S::name_out_of_range());
    }
  }
}

TEST(ValidateSettingsObject, AcceptsOnlyAJsonObject) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;
    bool ok;
  };
  // Absent settings pass. Only a top-level object passes otherwise: arrays, scalars, null,
  // truncated JSON, a second value after the object, and the empty string all fail.
  const std::vector<Case> cases = {
      {"Absent", std::nullopt, true},
      {"EmptyObject", "{}", true},
      {"NestedObject", R"({"a":[1]})", true},
      {"Array", "[]", false},
      {"String", R"("x")", false},
      {"Number", "3", false},
      {"Null", "null", false},
      {"Unparsable", R"({"a":)", false},
      {"TrailingText", "{} {}", false},
      {"Empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turns the owned optional string into the optional view the validator takes. The view points
    // into c.settings, which lives for the whole iteration.
    std::optional<std::string_view> view;
    if (c.settings) view = *c.settings;
    auto result = validate_settings_object(view);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), S::invalid_settings());
    }
  }
}

}  // namespace
}  // namespace security_policy_error_test
}  // namespace kestro::app
