/*
 * Implements the display text of SecurityPolicyError, the mapping from repository errors, and the
 * two validators that the policy and rule use cases share.
 */
#include "application/usecases/admin/security_policy_error.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/unicode.hpp"

namespace kestro::app {

namespace security_policy_error_local {
namespace {
// Counted in code points, not bytes, by validate_rule_name.
constexpr std::size_t kMaxRuleNameChars = 200;
}  // namespace
}  // namespace security_policy_error_local

// Only Backend adds its detail to the text.
std::string SecurityPolicyError::display() const {
  switch (kind) {
    case Kind::NotFound: return "regla o politica de seguridad no encontrada";
    case Kind::EmptyPatch: return "patch vacio";
    case Kind::PatternTooLong: return "patron de regla excede el largo maximo";
    case Kind::NameOutOfRange: return "nombre de regla fuera de rango (1..=200)";
    case Kind::DuplicateRule: return "ya existe una regla con esa (family, name)";
    case Kind::InvalidSettings: return "settings invalido: debe ser un objeto JSON";
    case Kind::Backend: return "fallo persistente: " + detail;
  }
  std::unreachable();
}

SecurityPolicyError security_rule_error_from_repository(const RepositoryError& error) {
  using Kind = RepositoryError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return SecurityPolicyError::not_found();
    // A unique violation on any other index becomes Backend, not DuplicateRule.
    case Kind::UniqueViolation:
      if (error.is_unique_violation(kSecurityRuleNameIndex)) {
        return SecurityPolicyError::duplicate_rule();
      }
      return SecurityPolicyError::backend(error.display());
    // PreconditionFailed has no kind of its own here and is reported as Backend.
    case Kind::PreconditionFailed:
    case Kind::Backend: return SecurityPolicyError::backend(error.display());
  }
  std::unreachable();
}

std::expected<void, SecurityPolicyError> validate_rule_name(std::string_view name) {
  // Because this counts code points, a 200-character name of multibyte letters passes even though
  // it is longer than 200 bytes. An empty name counts 0 and is out of range.
  const std::size_t chars = common::count_code_points(name);
  if (chars < 1 || chars > security_policy_error_local::kMaxRuleNameChars) {
    return std::unexpected(SecurityPolicyError::name_out_of_range());
  }
  return {};
}

std::expected<void, SecurityPolicyError> validate_settings_object(
    std::optional<std::string_view> settings) {
  // An absent value passes, but a present empty string fails to parse and is rejected.
  if (!settings) return {};
  boost::system::error_code ec;
  boost::json::parse_options options;
  // Nesting deeper than 128 levels is a parse error and so becomes InvalidSettings. Parsing
  // through ec reports errors without throwing.
  options.max_depth = 128;
  const boost::json::value value = boost::json::parse(*settings, ec, {}, options);
  // Valid JSON that is not an object, such as an array, a number or null, is rejected too.
  if (ec || !value.is_object()) return std::unexpected(SecurityPolicyError::invalid_settings());
  return {};
}

}  // namespace kestro::app
