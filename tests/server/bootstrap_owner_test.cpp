// The owner e-mail and organization slug rules of the first-owner bootstrap, and where the
// generated password is written.

#include "server/bootstrap_owner.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::server {
namespace bootstrap_owner_test {
namespace {

// One table row: the input, and the exact message expected or nullopt when the input is accepted.
struct Case {
  std::string name;
  std::string input;
  std::optional<std::string> error;
};

TEST(OwnerEmailError, ChecksInOrderAndStopsAtTheFirstFault) {
  // The trailing-dot rows show that a final dot is refused only when it is the domain's only dot.
  // An empty e-mail gets its own message before the '@' check.
  const std::vector<Case> cases = {
      {"plain", "owner@example.com", std::nullopt},
      {"second at sign in the domain passes", "a@b@c.d", std::nullopt},
      {"later dot at the end passes", "a@b.c.", std::nullopt},
      {"empty", "", "KESTRO_OWNER_EMAIL vacío"},
      {"no at sign", "owner.example.com", "KESTRO_OWNER_EMAIL inválido: falta '@'"},
      {"starts with the at sign", "@example.com", "KESTRO_OWNER_EMAIL inválido: parte local vacía"},
      {"domain without a dot", "owner@localhost", "KESTRO_OWNER_EMAIL inválido: dominio sin punto"},
      {"domain starts with a dot", "owner@.example.com",
       "KESTRO_OWNER_EMAIL inválido: dominio malformado"},
      {"only dot ends the domain", "owner@example.",
       "KESTRO_OWNER_EMAIL inválido: dominio malformado"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the case name, since all rows share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_email_error(c.input), c.error);
  }
}

TEST(OrgSlugError, AcceptsWhatTheTableCheckAccepts) {
  const std::string length = "KESTRO_ORG_SLUG debe tener entre 2 y 64 caracteres";
  const std::string bad_char =
      "KESTRO_ORG_SLUG solo admite letras minúsculas, dígitos y guiones; caracter inválido: ";
  const std::vector<Case> cases = {
      {"default", "kestro", std::nullopt},
      {"digits and hyphens", "0-a-9", std::nullopt},
      {"two characters", "ab", std::nullopt},
      {"sixty-four characters", std::string(64, 'a'), std::nullopt},
      {"one character", "a", length},
      {"sixty-five characters", std::string(65, 'a'), length},
      {"accented letter", "kestró", "KESTRO_ORG_SLUG solo admite caracteres ASCII"},
      {"starts with a hyphen", "-kestro",
       "KESTRO_ORG_SLUG debe empezar con letra minúscula o dígito"},
      {"starts upper case", "Kestro", "KESTRO_ORG_SLUG debe empezar con letra minúscula o dígito"},
      {"ends with a hyphen", "kestro-",
       "KESTRO_ORG_SLUG debe terminar con letra minúscula o dígito"},
      {"underscore inside", "kes_tro", bad_char + "'_'"},
      {"upper case inside", "kesTro", bad_char + "'T'"},
      {"quote inside", "kes'tro", bad_char + "'\\''"},
      {"tab inside", "kes\ttro", bad_char + "'\\t'"},
      {"escape inside", "kes\x1btro", bad_char + "'\\u{1b}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(org_slug_error(c.input), c.error);
  }
}

TEST(OwnerPasswordFile, TrimmedVariableOrTheDefault) {
  // Builds a lookup that answers only KESTRO_OWNER_PASSWORD_FILE, so no real environment is read.
  auto env_with = [](std::optional<std::string> value) -> EnvLookup {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "KESTRO_OWNER_PASSWORD_FILE") return value;
      return std::nullopt;
    };
  };
  EXPECT_EQ(owner_password_file(env_with(std::nullopt)), "kestro-owner-password");
  // A value that is blank after trimming falls back to the default, and a trailing newline is
  // trimmed along with the spaces.
  EXPECT_EQ(owner_password_file(env_with("  ")), "kestro-owner-password");
  EXPECT_EQ(owner_password_file(env_with(" /run/secrets/owner \n")), "/run/secrets/owner");
}

}  // namespace
}  // namespace bootstrap_owner_test
}  // namespace kestro::server
