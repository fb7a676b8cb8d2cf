// The rekey mode's variables and keys, run as the real executable: each missing or malformed one
// ends the run with its own message and context, before any connection is opened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_process.hpp"

namespace kestro::server {
namespace rekey_cli_test {
namespace {

// 32 bytes of 0x01 and of 0x02, standard base64.
constexpr const char* kKeyOne = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// Both keys decode to 32 bytes, so a case fails on a key only where it is meant to.
constexpr const char* kKeyTwo = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// name becomes the test's name suffix, env is the child's entire environment, and err is the exact
// standard error expected.
struct Case {
  std::string name;
  std::vector<std::string> env;
  std::string err;
};

// This is the header for failures while reading variables. Causes follow it, numbered only when
// there are two or more.
const std::string kVariables = "Error: variables de entorno para modo rekey\n\nCaused by:\n";

// A value of only whitespace counts as missing. Versions are trimmed and parsed as u32: "
// +4294967295 " passes and lets the run reach the previous-key check, while 4294967296, one past
// the u32 maximum, is too large, and a lone sign or a minus is an invalid digit. An unset
// KESTRO_KEY_VERSION is not an error, since PreviousVersionMissing omits it and fails only on the
// previous version.
const std::vector<Case> kCases = {
    {"NoDatabaseUrl", {}, kVariables + "    KESTRO_DATABASE_URL requerida para modo rekey\n"},
    {"BlankDatabaseUrl",
     {"KESTRO_DATABASE_URL=  ", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo)},
     kVariables + "    KESTRO_DATABASE_URL requerida para modo rekey\n"},
    {"ActiveVersionNotANumber",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_KEY_VERSION=dos"},
     kVariables + "    0: KESTRO_KEY_VERSION debe ser un entero u32; recibí: \"dos\"\n"
                  "    1: dígito inválido\n"},
    {"ActiveVersionEmpty",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_KEY_VERSION="},
     kVariables + "    0: KESTRO_KEY_VERSION debe ser un entero u32; recibí: \"\"\n"
                  "    1: valor vacío\n"},
    {"ActiveKeyMissing",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_KEY_VERSION=2"},
     kVariables + "    KESTRO_MASTER_KEY_FILE o KESTRO_MASTER_KEY requerida para modo rekey\n"},
    {"ActiveKeyPairBlank",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY_FILE= ", "KESTRO_MASTER_KEY=\t"},
     kVariables + "    KESTRO_MASTER_KEY_FILE o KESTRO_MASTER_KEY requerida para modo rekey\n"},
    {"PreviousVersionMissing",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo)},
     kVariables + "    KESTRO_PREVIOUS_KEY_VERSION requerida para modo rekey\n"},
    {"PreviousVersionDigitThenLetter",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=1a"},
     kVariables + "    0: KESTRO_PREVIOUS_KEY_VERSION debe ser un entero u32; "
                  "recibí: \"1a\"\n"
                  "    1: dígito inválido\n"},
    {"PreviousVersionNegative",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=-1"},
     kVariables + "    0: KESTRO_PREVIOUS_KEY_VERSION debe ser un entero u32; "
                  "recibí: \"-1\"\n"
                  "    1: dígito inválido\n"},
    {"PreviousVersionLoneSign",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=+"},
     kVariables + "    0: KESTRO_PREVIOUS_KEY_VERSION debe ser un entero u32; "
                  "recibí: \"+\"\n"
                  "    1: dígito inválido\n"},
    {"PreviousVersionTooLarge",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=4294967296"},
     kVariables + "    0: KESTRO_PREVIOUS_KEY_VERSION debe ser un entero u32; "
                  "recibí: \"4294967296\"\n"
                  "    1: número demasiado grande para u32\n"},
    {"PreviousKeyMissing",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION= +4294967295 "},
     kVariables + "    KESTRO_PREVIOUS_MASTER_KEY_FILE o "
                  "KESTRO_PREVIOUS_MASTER_KEY requerida para modo "
                  "rekey\n"},
    // Variables are read in order: the first failure is the one reported.
    {"DatabaseUrlBeforeVersions",
     {"KESTRO_KEY_VERSION=x", "KESTRO_PREVIOUS_KEY_VERSION=y"},
     kVariables + "    KESTRO_DATABASE_URL requerida para modo rekey\n"},
    {"ActiveKeyBeforePreviousVersion",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_PREVIOUS_KEY_VERSION=y",
      "KESTRO_PREVIOUS_MASTER_KEY=" + std::string(kKeyOne)},
     kVariables + "    KESTRO_MASTER_KEY_FILE o KESTRO_MASTER_KEY requerida para modo rekey\n"},
    // Keys load after every variable is read: the previous one first.
    {"PreviousKeyNotBase64",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=!!!",
      "KESTRO_PREVIOUS_KEY_VERSION=1", "KESTRO_PREVIOUS_MASTER_KEY=!!!"},
     "Error: construir RekeyCipher\n\nCaused by:\n"
     "    0: cargar KEK previa\n"
     "    1: KEK no es base64 válido (esperado base64 estándar o URL-safe)\n"
     "    2: base64 inválido: invalid symbol '!' at offset 0\n"},
    {"ActiveKeyOfSixteenBytes",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=AAAAAAAAAAAAAAAAAAAAAA==",
      "KESTRO_PREVIOUS_KEY_VERSION=1", "KESTRO_PREVIOUS_MASTER_KEY=" + std::string(kKeyOne)},
     "Error: construir RekeyCipher\n\nCaused by:\n"
     "    0: cargar KEK activa\n"
     "    1: KEK debe tener 32 bytes después de decodificar base64; recibí 16 "
     "bytes\n"},
    // The file wins over the inline text of its pair, even when the file cannot
    // be read.
    {"PreviousKeyFileMissing",
     {"KESTRO_DATABASE_URL=postgres://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=1", "KESTRO_PREVIOUS_MASTER_KEY_FILE= /nonexistent/kek ",
      "KESTRO_PREVIOUS_MASTER_KEY=" + std::string(kKeyOne)},
     "Error: construir RekeyCipher\n\nCaused by:\n"
     "    0: cargar KEK previa\n"
     "    1: KESTRO_MASTER_KEY_FILE inaccesible: No such file or directory\n"},
    {"MalformedDatabaseUrl",
     {"KESTRO_DATABASE_URL=mysql://h/db", "KESTRO_MASTER_KEY=" + std::string(kKeyTwo),
      "KESTRO_PREVIOUS_KEY_VERSION=1", "KESTRO_PREVIOUS_MASTER_KEY=" + std::string(kKeyOne)},
     "Error: conectar a Postgres para rekey\n\nCaused by:\n"
     "    0: KESTRO_DATABASE_URL inválida (revisar formato postgres://...)\n"
     "    1: the URL does not start with postgres:// or postgresql://\n"},
};

// Each Case runs as its own test through this parameterized fixture.
class RekeySetup : public testing::TestWithParam<Case> {};

TEST_P(RekeySetup, StopsWithTheStepsMessage) {
  const Case& c = GetParam();
  // Keys are checked before the database URL is parsed, so MalformedDatabaseUrl carries valid keys
  // to reach its connect step. Every case fails before a host such as h is contacted.
  const auto r = testing_support::run_process(KESTRO_SERVER_BIN, {"rekey"}, c.env);
  EXPECT_EQ(r.status, 1);
  // The expected text is compared whole, so the wording, the order of causes and the trailing
  // newline are all pinned.
  EXPECT_EQ(r.err, c.err);
  // Standard output stays empty because no log line is written before the failure.
  EXPECT_EQ(r.out, "");
}

// The lambda names each instantiation after Case::name, so names must be unique and made only of
// the letters, digits and underscores gtest accepts.
INSTANTIATE_TEST_SUITE_P(All, RekeySetup, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rekey_cli_test
}  // namespace kestro::server
