// Loading the key-encryption key: the three base64 forms, white space, lengths, files, and the
// provider each source gives.

#include "infra/secrets/key_source.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"

namespace kestro::infra {
namespace key_source_test {
namespace {

using common::Base64Variant;

// 32 bytes whose standard form has both '+' and '/' (and so differs from the URL-safe one).
std::vector<std::uint8_t> key_bytes() {
  // Starting at 0xfb and stepping by 7 wraps through the byte range; the first assertion of the
  // next test checks that the standard encoding really holds '+' and '/' rather than trusting it.
  std::vector<std::uint8_t> k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xfb + 7 * i);
  return k;
}

std::string encoded(const std::vector<std::uint8_t>& bytes, Base64Variant v) {
  return common::base64_encode(bytes, v);
}

std::vector<std::uint8_t> bytes_of(std::size_t n) { return std::vector<std::uint8_t>(n, 0x41); }

const std::string kStandard = encoded(key_bytes(), Base64Variant::StandardPadded);

TEST(DecodeKek, TheThreeFormsOfOneKeyGiveTheSameBytes) {
  // Without '+' or '/', the standard and URL-safe forms would be identical, and the rows below
  // could not tell the two alphabets apart.
  ASSERT_NE(kStandard.find_first_of("+/"), std::string::npos) << kStandard;
  struct Row {
    std::string name;
    std::string text;
  };
  // Every accepted spelling must give the same 32 bytes; surrounding white space, including
  // non-ASCII blanks such as U+00A0, U+3000 and U+2028, is stripped before decoding.
  const std::vector<Row> rows = {
      {"standard, 44 characters", kStandard},
      {"URL-safe padded, 44 characters", encoded(key_bytes(), Base64Variant::UrlSafePadded)},
      {"URL-safe unpadded, 43 characters", encoded(key_bytes(), Base64Variant::UrlSafeUnpadded)},
      {"trailing newline", kStandard + "\n"},
      {"blanks around, Unicode ones too", " \t\u00a0\u3000" + kStandard + "\r\n\u2028"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto kek = decode_kek(r.text);
    ASSERT_TRUE(kek) << kek.error().message;
    EXPECT_TRUE(std::ranges::equal(kek->bytes(), key_bytes()));
  }
}

TEST(DecodeKek, RefusesWithTheTextOfEachFault) {
  std::string unpadded_standard = kStandard;
  // Dropping the '=' leaves standard-alphabet text with no padding, which no accepted form
  // matches: the standard form needs its padding and the unpadded form is URL-safe only.
  unpadded_standard.pop_back();  // 43 characters, still with '+' and '/'
  std::string dirty_bits = encoded(key_bytes(), Base64Variant::UrlSafeUnpadded);
  // The last character carries two unused bits, which must be zero: set the lowest one.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Looking the character up in the URL-safe alphabet and OR-ing its index with 1 sets the lowest
  // of its six bits; 43 characters carry 258 bits for a 256-bit key, so that bit is unused.
  dirty_bits.back() = alphabet[alphabet.find(dirty_bits.back()) | 1];
  struct Row {
    std::string name;
    std::string text;
    KekLoadError expected;
  };
  // Text that decodes, but to the wrong size, fails the length check with no cause; the message
  // carries the decoded byte count, which is 0 for empty or blank-only input.
  const auto wrong_length = [](int n) {
    return KekLoadError{"KEK debe tener 32 bytes después de decodificar base64; recibí " +
                            std::to_string(n) + " bytes",
                        std::nullopt};
  };
  const std::vector<Row> rows = {
      {"empty", "", wrong_length(0)},
      {"only blanks", " \n", wrong_length(0)},
      {"16 bytes", encoded(bytes_of(16), Base64Variant::StandardPadded), wrong_length(16)},
      {"48 bytes", encoded(bytes_of(48), Base64Variant::UrlSafeUnpadded), wrong_length(48)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto kek = decode_kek(r.text);
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error(), r.expected);
  }
  // The cause is the complaint of the last form tried (URL-safe unpadded).
  for (const std::string& text :
       {unpadded_standard, std::string("not base64 at all"), dirty_bits, kStandard + "="}) {
    SCOPED_TRACE(text);
    auto kek = decode_kek(text);
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error().message, "KEK no es base64 válido (esperado base64 estándar o URL-safe)");
    ASSERT_TRUE(kek.error().cause);
    EXPECT_TRUE(kek.error().cause->starts_with("base64 inválido: ")) << *kek.error().cause;
  }
}

class KeyFiles : public testing::Test {
 protected:
  KeyFiles() {
    char tmpl[] = "/tmp/kestro-kek.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl and returns tmpl itself, so dir_ has to copy the unique
    // name before the array goes out of scope.
    dir_ = ::mkdtemp(tmpl);
  }
  ~KeyFiles() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary ofstream flushes and closes at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(KeyFiles, LoadsTheKeyFromAFileAndReportsAFileItCannotRead) {
  auto loaded = load_kek(KeySource::file(write("kek", kStandard + "\n")));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_TRUE(std::ranges::equal(loaded->bytes(), key_bytes()));

  // An empty file reads as empty text and fails the same length check as inline empty text, not a
  // file error.
  auto empty = load_kek(KeySource::file(write("empty", "")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message,
            "KEK debe tener 32 bytes después de decodificar base64; recibí 0 bytes");

  struct Row {
    std::string name;
    std::string path;
    std::string expected;
  };
  // File errors carry the variable name and the system's reason, with no cause; content that is
  // not UTF-8 is refused before any base64 decoding.
  const std::vector<Row> rows = {
      {"missing", dir_ + "/absent",
       "KESTRO_MASTER_KEY_FILE inaccesible: No such file or directory"},
      {"a directory", dir_, "KESTRO_MASTER_KEY_FILE inaccesible: Is a directory"},
      {"not UTF-8", write("latin1", "\xe9t\xe9"),
       "KESTRO_MASTER_KEY_FILE inaccesible: el contenido no es texto UTF-8 válido"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto kek = load_kek(KeySource::file(r.path));
    ASSERT_FALSE(kek);
    EXPECT_EQ(kek.error(), (KekLoadError{r.expected, std::nullopt}));
  }
}

TEST_F(KeyFiles, EachSourceGivesItsProvider) {
  // With no key configured, loading still succeeds: the provider keeps the requested key version
  // but reports degraded health.
  auto absent = load_secret_provider(KeySource::absent(), 7);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->key_version(), 7u);
  EXPECT_EQ(absent->health(),
            app::SecretProviderHealth::degraded(
                "KEK ausente: configurar KESTRO_MASTER_KEY o KESTRO_MASTER_KEY_FILE"));

  auto from_file = load_secret_provider(KeySource::file(write("kek", kStandard)), 3);
  auto from_text = load_secret_provider(
      KeySource::inline_text(encoded(key_bytes(), Base64Variant::UrlSafeUnpadded)), 3);
  ASSERT_TRUE(from_file && from_text);
  EXPECT_EQ(from_file->health(), app::SecretProviderHealth::ready());
  EXPECT_EQ(from_file->key_version(), 3u);
  // The same key however it was written: one opens what the other sealed.
  auto sealed = from_file->seal(app::SecretPurpose::WebhookSecrets,
                                app::SecretBytes::copy_of(std::string_view("whsec")));
  ASSERT_TRUE(sealed);
  // from_file decoded the standard form and from_text the URL-safe unpadded form, so a successful
  // open shows that both hold the same key bytes.
  auto opened = from_text->open(app::SecretPurpose::WebhookSecrets, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), "whsec");

  // Unlike an absent source, a key that does not decode makes load_secret_provider itself fail.
  auto bad = load_secret_provider(KeySource::inline_text("short"), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "KEK no es base64 válido (esperado base64 estándar o URL-safe)");
}

}  // namespace
}  // namespace key_source_test
}  // namespace kestro::infra
