// Argon2id password hashing: both configurations, PHC strings of other variants and versions,
// and every way a stored string can be unreadable.

#include "infra/password/argon2_password_hasher.hpp"

#include <argon2.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::infra {
namespace argon2_password_hasher_test {
namespace {

using Error = app::PasswordHasherError;

// Each configuration pairs a parameter set with the exact PHC prefix its hashes must start with,
// and its name becomes the suffix of the generated test names.
struct Config {
  std::string name;
  Argon2Params params;
  std::string prefix;
};

// The prefixes spell out the Argon2id variant, version 19, and then memory in KiB (m), iterations
// (t) and parallelism (p), so a hasher that ignored its parameters would fail the prefix check.
const std::vector<Config> kConfigs = {
    {"Password", kPasswordArgon2Params, "$argon2id$v=19$m=65536,t=3,p=4$"},
    {"BackupCode", kBackupCodeArgon2Params, "$argon2id$v=19$m=19456,t=2,p=1$"},
};

class Argon2Config : public testing::TestWithParam<Config> {};

TEST_P(Argon2Config, HashesToAPhcStringThatVerifiesOnlyTheSamePassword) {
  const Config& c = GetParam();
  const Argon2PasswordHasher hasher(c.params);
  // The passwords cover ordinary text, the empty string and non-ASCII UTF-8, so bytes must pass
  // through unchanged. The loop variable is a std::string built from each literal, which makes
  // password + "x" below valid.
  for (const std::string password : {"correct horse battery staple", "", "contraseña ñandú"}) {
    SCOPED_TRACE(password);
    auto first = hasher.hash(password);
    ASSERT_TRUE(first) << first.error().display();
    // The expected size is the prefix length plus 66. For the password configuration that is 31 +
    // 66 = 97. Unpadded B64 needs 22 characters for 16 bytes and 43 for 32.
    EXPECT_TRUE(first->starts_with(c.prefix)) << *first;
    // 22 characters of salt, "$", 43 of hash.
    EXPECT_EQ(first->size(), c.prefix.size() + 22 + 1 + 43) << *first;

    auto second = hasher.hash(password);
    ASSERT_TRUE(second);
    // Two hashes of the same password can only verify if verify takes the salt from the stored
    // string rather than generating a new one.
    EXPECT_NE(*first, *second);  // fresh salt each time

    // verify returns an expected of bool, so comparing with true passes only when it succeeds and
    // reports a match. An error never equals true or false.
    EXPECT_EQ(hasher.verify(password, *first), true);
    EXPECT_EQ(hasher.verify(password, *second), true);
    // A changed password must come back as a plain mismatch (false), not as an error.
    EXPECT_EQ(hasher.verify(password + "x", *first), false);
    EXPECT_EQ(hasher.verify("Correct horse battery staple", *first), false);
  }
}

INSTANTIATE_TEST_SUITE_P(Both, Argon2Config, testing::ValuesIn(kConfigs),
                         [](const auto& info) { return info.param.name; });

// verify reads m, t and p from the stored string rather than from the hasher's own parameters, so
// either hasher accepts the other's hashes.
TEST(Argon2PasswordHasher, EachConfigurationVerifiesTheOthersHashes) {
  const Argon2PasswordHasher passwords(kPasswordArgon2Params);
  const Argon2PasswordHasher codes(kBackupCodeArgon2Params);
  auto code_hash = codes.hash("ABCD-EFGH");
  auto password_hash = passwords.hash("s3cret");
  ASSERT_TRUE(code_hash && password_hash);
  EXPECT_EQ(passwords.verify("ABCD-EFGH", *code_hash), true);
  EXPECT_EQ(codes.verify("s3cret", *password_hash), true);
}

// A PHC string made by the reference library itself, for variants and versions we never write.
std::string reference_phc(argon2_type type, std::uint32_t version, const std::string& password) {
  // Fixed inputs: a 16-byte salt, t=2, m=256 KiB, p=1 and a 32-byte raw hash. The same numbers go
  // to both argon2_encodedlen and argon2_hash.
  const std::string salt = "saltsaltsaltsalt";
  std::string encoded(argon2_encodedlen(2, 256, 1, salt.size(), 32, type), '\0');
  std::vector<unsigned char> raw(32);
  EXPECT_EQ(argon2_hash(2, 256, 1, password.data(), password.size(), salt.data(), salt.size(),
                        raw.data(), raw.size(), encoded.data(), encoded.size(), type, version),
            ARGON2_OK);
  // argon2_encodedlen sizes the buffer with room for the terminating NUL and may allow more than
  // is written, so the string is cut at the first NUL.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

TEST(Argon2PasswordHasher, VerifiesOtherVariantsAndVersionsWithTheirOwnParameters) {
  const Argon2PasswordHasher hasher(kPasswordArgon2Params);
  struct Row {
    std::string name;
    std::string stored;
  };
  std::string no_version = reference_phc(Argon2_id, ARGON2_VERSION_13, "pw");
  // Erasing the 5 characters "$v=19" leaves "$argon2id$m=256,t=2,p=1$…", a string with no version
  // section.
  no_version.erase(no_version.find("$v=19"), 5);  // an absent version means 19
  const std::vector<Row> rows = {
      {"argon2i", reference_phc(Argon2_i, ARGON2_VERSION_13, "pw")},
      {"argon2d", reference_phc(Argon2_d, ARGON2_VERSION_13, "pw")},
      {"version16", reference_phc(Argon2_id, ARGON2_VERSION_10, "pw")},
      {"noVersion", no_version},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name + " " + r.stored);
    EXPECT_EQ(hasher.verify("pw", r.stored), true);
    // Rejecting a one-letter change shows each string really is verified, not just accepted
    // because it parses.
    EXPECT_EQ(hasher.verify("pW", r.stored), false);
  }
}

// Each row gives a stored string and the exact error verify must return for it, message text
// included.
struct BadStored {
  std::string name;
  std::string stored;
  Error expected;
};

// kSalt and kHash have the 22 and 43 characters of real salt and hash sections, so each row below
// is wrong only in the part it names.
const std::string kSalt = "c2FsdHNhbHRzYWx0c2FsdA";
const std::string kHash = "5VtR8OBkH/5wSL0DTCe+Wj+N0cBG8zb3HuUtsqZS1bw";

// Strings not shaped like an Argon2 PHC string give malformed_hash. Well-shaped strings with an
// unsupported or invalid part give internal with a message. "Memory cost is too small" is the
// reference library's own message text. "abcde" has 5 characters, and 5 mod 4 = 1 is a length no
// unpadded B64 text can have.
const std::vector<BadStored> kBadStored = {
    {"Empty", "", Error::malformed_hash()},
    {"HexDigest", "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
     Error::malformed_hash()},
    {"WithoutHashSection", "$argon2id$v=19$m=65536,t=3,p=4$" + kSalt, Error::malformed_hash()},
    {"EmptyHashSection", "$argon2id$v=19$m=65536,t=3,p=4$" + kSalt + "$",
     Error::malformed_hash()},
    {"UpperCaseId", "$Argon2id$v=19$m=65536,t=3,p=4$" + kSalt + "$" + kHash,
     Error::malformed_hash()},
    {"ParameterWithoutValue", "$argon2id$v=19$m,t=3,p=4$" + kSalt + "$" + kHash,
     Error::malformed_hash()},
    {"ExtraSection", "$argon2id$v=19$m=65536,t=3,p=4$" + kSalt + "$" + kHash + "$x",
     Error::malformed_hash()},
    {"OtherAlgorithm", "$scrypt$ln=15,r=8,p=1$" + kSalt + "$" + kHash,
     Error::internal("unsupported algorithm: scrypt")},
    {"UnknownVersion", "$argon2id$v=20$m=65536,t=3,p=4$" + kSalt + "$" + kHash,
     Error::internal("unsupported version: 20")},
    {"UnknownParameter", "$argon2id$v=19$m=65536,t=3,p=4,keyid=abc$" + kSalt + "$" + kHash,
     Error::internal("unsupported parameter: keyid")},
    {"MissingParameter", "$argon2id$v=19$m=65536,t=3$" + kSalt + "$" + kHash,
     Error::internal("missing parameter m, t or p")},
    {"ParameterNotANumber", "$argon2id$v=19$m=lots,t=3,p=4$" + kSalt + "$" + kHash,
     Error::internal("invalid value of parameter m")},
    {"MemoryBelowTheMinimum", "$argon2id$v=19$m=1,t=3,p=4$" + kSalt + "$" + kHash,
     Error::internal("Memory cost is too small")},
    {"SaltNotB64", "$argon2id$v=19$m=65536,t=3,p=4$c2Fsd.Nh$" + kHash,
     Error::internal("salt is not valid B64")},
    {"HashWithImpossibleLength", "$argon2id$v=19$m=65536,t=3,p=4$" + kSalt + "$abcde",
     Error::internal("hash is not valid B64")},
};

class Argon2BadStored : public testing::TestWithParam<BadStored> {};

TEST_P(Argon2BadStored, IsAnErrorNotAMismatch) {
  const BadStored& c = GetParam();
  const Argon2PasswordHasher hasher(kPasswordArgon2Params);
  auto result = hasher.verify("pw", c.stored);
  // The message that dereferences result is evaluated only when the assertion fails, and that
  // happens only when result holds a value.
  ASSERT_FALSE(result) << "verified as " << *result;
  // The comparison covers the whole error, so the internal message text must match word for word.
  EXPECT_EQ(result.error(), c.expected) << result.error().display();
}

INSTANTIATE_TEST_SUITE_P(All, Argon2BadStored, testing::ValuesIn(kBadStored),
                         [](const auto& info) { return info.param.name; });

TEST(PasswordHasherError, DisplaysItsTexts) {
  // internal puts its detail after a fixed prefix. malformed_hash has no detail.
  EXPECT_EQ(Error::malformed_hash().display(), "hash con formato inválido");
  EXPECT_EQ(Error::internal("Memory cost is too small").display(),
            "fallo interno del hasher: Memory cost is too small");
}

}  // namespace
}  // namespace argon2_password_hasher_test
}  // namespace kestro::infra
