/*
 * Tests the typed identifier layer: the order of checks in check_id_format, the base32 bodies from
 * encode_id_body, each kind's prefix and texts, equality, ordering and hashing by text, and the
 * UUIDv7 source behind new_id. Table-driven suites feed FormatCase and EncodeCase rows through
 * gtest value parameterisation. PrintTo and the name lambdas make each row readable in reports.
 * The final fixture gives the generator a clock and a random source owned by the test, so each
 * timestamp, counter and tail byte can be predicted. Its helpers read those fields back out of the
 * 16 bytes.
 */
#include "domain/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/uuid_v7.hpp"

namespace kestro::domain {
namespace ids_test {
namespace {

// Exactly 26 lowercase letters, the body length every id requires, all in the base32 alphabet.
// Appending it to a correct prefix and underscore gives a valid id. Taking a substr or adding a
// letter gives a length failure.
const std::string kBody = "abcdefghijklmnopqrstuvwxyz";  // 26 valid characters

// One row of the format table: the name gtest shows, the text checked, the prefix it must carry,
// and the error expected, or nullopt when the text must pass.
struct FormatCase {
  std::string name;
  std::string text;
  std::string prefix;
  std::optional<IdFormatError> expected;  // nullopt: valid
};

// Rows are grouped by the check that should fail first. ForeignPrefixAnyLength and
// TenUpperCaseLetters also carry faults of a later kind, so they pass only if the prefix is judged
// before the length and the length before the characters. Digits 0, 1, 8 and 9 fall outside the
// base32 alphabet, while 2 to 7 are in it. LastCharacterZIsAccepted shows the format check does
// not enforce the final-character rule that freshly encoded ids follow.
const std::vector<FormatCase> kFormatCases = {
    {"Valid", "org_" + kBody, "org", std::nullopt},
    {"ValidWithDigits", "org_234567abcdefghijklmnopqrst", "org", std::nullopt},
    {"LastCharacterZIsAccepted", "org_aaaaaaaaaaaaaaaaaaaaaaaaaz", "org", std::nullopt},
    {"TwoLetterPrefix", "ks_" + kBody, "ks", std::nullopt},
    {"Empty", "", "org", IdFormatError::WrongPrefix},
    {"ShorterThanPrefix", "or", "org", IdFormatError::WrongPrefix},
    {"PrefixAlone", "org", "org", IdFormatError::WrongPrefix},
    {"HyphenInsteadOfUnderscore", "org-" + kBody, "org", IdFormatError::WrongPrefix},
    {"UpperCasePrefix", "ORG_" + kBody, "org", IdFormatError::WrongPrefix},
    {"PrefixWithFurtherLetter", "orgx_" + kBody, "org", IdFormatError::WrongPrefix},
    {"ForeignPrefixAnyLength", "usr_abc", "org", IdFormatError::WrongPrefix},
    {"PrefixAndUnderscoreOnly", "org_", "org", IdFormatError::WrongLength},
    {"Body25", "org_" + kBody.substr(0, 25), "org", IdFormatError::WrongLength},
    {"Body27", "org_" + kBody + "a", "org", IdFormatError::WrongLength},
    {"TenUpperCaseLetters", "org_ABCDEFGHIJ", "org", IdFormatError::WrongLength},
    {"DigitOne", "org_1bcdefghijklmnopqrstuvwxyz", "org", IdFormatError::InvalidCharacter},
    {"DigitEight", "org_abcdefghijklmnopqrstuvwxy8", "org", IdFormatError::InvalidCharacter},
    {"DigitZero", "org_abcdefghijklm0opqrstuvwxyz", "org", IdFormatError::InvalidCharacter},
    {"DigitNine", "org_abcdefghijklm9opqrstuvwxyz", "org", IdFormatError::InvalidCharacter},
    {"UpperCaseLetter", "org_abcdefghijklmnopqrstuvwxyA", "org", IdFormatError::InvalidCharacter},
    {"Hyphen", "org_abcdefghijkl-nopqrstuvwxyz", "org", IdFormatError::InvalidCharacter},
    // "ñ" is two bytes, so the byte length is still prefix + 27.
    {"TwoByteUtf8Character", "org_abcdefghijkl\xc3\xb1opqrstuvwxyz", "org",
     IdFormatError::InvalidCharacter},
};

// gtest finds this overload by argument-dependent lookup and uses it to print a row in failure
// messages.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << '"'; }

class CheckIdFormat : public testing::TestWithParam<FormatCase> {};

// Valid rows only need success. For failing rows, ASSERT_FALSE stops before result.error() is
// read, so an unexpected success is reported rather than read as an error.
TEST_P(CheckIdFormat, ReportsTheFirstFailedCheck) {
  const FormatCase& c = GetParam();
  auto result = check_id_format(c.text, c.prefix);
  if (!c.expected) {
    EXPECT_TRUE(result.has_value());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.expected);
  }
}

// The lambda turns each row's name into the test's suffix, such as .../Body25. Names must stay
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, CheckIdFormat, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return info.param.name; });

// Pins the integer value of each enumerator, so reordering the enum or inserting into it fails
// here.
TEST(IdFormatError, CodesAreStable) {
  EXPECT_EQ(static_cast<int>(IdFormatError::WrongPrefix), 0);
  EXPECT_EQ(static_cast<int>(IdFormatError::WrongLength), 1);
  EXPECT_EQ(static_cast<int>(IdFormatError::InvalidCharacter), 2);
}

// Each row pairs 16 bytes with the 26-character body. 128 bits fill 25 five-bit characters plus 3
// bits, so the last character holds 3 data bits followed by two zero bits. All-ones therefore
// gives 25 sevens and then 11100 = 28 = '4', and a lone low bit gives 00100 = 4 = 'e'. HighBitOnly
// starts 10000 = 16 = 'q'. In StraddlingBits, character 12 covers the low nibble of byte 7 (1111)
// and the top bit of byte 8 (1), so it reads 11111 = '7'.
struct EncodeCase {
  std::string name;
  std::array<std::uint8_t, 16> bytes;
  std::string expected;
};

// Expected bodies are the RFC 4648 base32 of the bytes, lower-cased, padding removed.
const std::vector<EncodeCase> kEncodeCases = {
    {"AllZero", {}, "aaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"AllOnes",
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff},
     "77777777777777777777777774"},
    {"Counting",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
      0x0f},
     "aaaqeayeaudaocajbifqydiob4"},
    {"HighBitOnly", {0x80}, "qaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"LowBitOnly", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, "aaaaaaaaaaaaaaaaaaaaaaaaae"},
    // Bit 60..64 straddles the 8-byte halves.
    {"StraddlingBits", {0, 0, 0, 0, 0, 0, 0, 0x0f, 0x80}, "aaaaaaaaaaaa7aaaaaaaaaaaaa"},
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeIdBody : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeIdBody, IsLowerCaseUnpaddedBase32) {
  EXPECT_EQ(encode_id_body(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, EncodeIdBody, testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return info.param.name; });

// Every kind: its prefix, fresh length and rejection text.
template <typename Id>
struct KindRow {
  // Checks one kind's static data and a freshly made id against the expected row. The length is
  // the prefix plus one underscore plus 26 body characters, so "prov" gives 4 + 1 + 26 = 31 and
  // "ks" gives 29. SCOPED_TRACE adds the kind's type name to every failure inside.
  static void check(std::string_view prefix, std::size_t length,
                    std::optional<std::string_view> rejection) {
    SCOPED_TRACE(std::string(Id::kTypeName));
    EXPECT_EQ(Id::kPrefix, prefix);
    EXPECT_EQ(Id::rejection_text(), rejection);
    const Id id = Id::new_id();
    EXPECT_EQ(id.str().size(), length);
    EXPECT_TRUE(id.str().starts_with(std::string(prefix) + "_"));
    // A fresh body encodes 128 bits, so its last character keeps two zero bits and its value must
    // be a multiple of four. The values 0, 4, ... 28 are spelled a, e, i, m, q, u, y and 4 in the
    // base32 alphabet.
    EXPECT_NE(std::string_view("aeimquy4").find(id.str().back()), std::string_view::npos)
        << id.str();
    // A generated id must also pass the standalone format check and come back unchanged from a
    // parse.
    EXPECT_TRUE(check_id_format(id.str(), prefix).has_value()) << id.str();
    auto reparsed = Id::parse(id.str());
    // On failure, ASSERT returns from check, so the dereference below is skipped.
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(*reparsed, id);
  }
};

// Rejection texts are compared exactly, accents included. Four kinds have none, and for them
// rejection_text returns nullopt.
TEST(TypedId, EveryKindHasItsPrefixLengthAndRejectionText) {
  KindRow<OrgId>::check("org", 30, "OrgId con formato inválido");
  KindRow<UserId>::check("usr", 30, "UserId con formato inválido");
  KindRow<ApiKeyId>::check("key", 30, "ApiKeyId con formato inválido");
  KindRow<SessionId>::check("ses", 30, "SessionId con formato inválido");
  KindRow<AuditLogId>::check("aud", 30, "AuditLogId con formato inválido");
  KindRow<SecurityEventId>::check("sec", 30, "SecurityEventId con formato inválido");
  KindRow<MfaId>::check("mfa", 30, "MfaId con formato inválido");
  KindRow<CapabilityOverrideId>::check("cap", 30, "CapabilityOverrideId con formato inválido");
  KindRow<ProviderId>::check("prov", 31, "ProviderId con formato inválido");
  KindRow<ModelId>::check("mdl", 30, "ModelId con formato inválido");
  KindRow<CredentialId>::check("cred", 31, "CredentialId con formato inválido");
  KindRow<RequestLogId>::check("req", 30, "RequestLogId con formato inválido");
  KindRow<FeedbackId>::check("fbk", 30, std::nullopt);
  KindRow<UsageRecordId>::check("usg", 30, "UsageRecordId con formato inválido");
  KindRow<FinancialCapId>::check("fcp", 30, "FinancialCapId con formato inválido");
  KindRow<BudgetId>::check("bgt", 30, "BudgetId con formato inválido");
  KindRow<KnowledgeSpaceId>::check("ks", 29, "KnowledgeSpaceId con formato inválido");
  KindRow<ConversationId>::check("conv", 31, "ConversationId con formato inválido");
  KindRow<ConversationMessageId>::check("msg", 30, "ConversationMessageId con formato inválido");
  KindRow<DocumentId>::check("doc", 30, "DocumentId con formato inválido");
  KindRow<DocumentChunkId>::check("chk", 30, "DocumentChunkId con formato inválido");
  KindRow<EmbeddingJobId>::check("job", 30, "EmbeddingJobId con formato inválido");
  KindRow<SecurityRuleId>::check("srl", 30, "SecurityRuleId con formato inválido");
  KindRow<WebhookId>::check("whk", 30, "WebhookId con formato inválido");
  KindRow<WebhookDeliveryId>::check("wdv", 30, "WebhookDeliveryId con formato inválido");
  KindRow<OracleEventId>::check("orc", 30, std::nullopt);
  KindRow<CatalogProposalId>::check("prp", 30, std::nullopt);
  KindRow<CatalogSnapshotId>::check("snp", 30, std::nullopt);
}

// Every check here is a static_assert, so a violation stops compilation instead of failing at run
// time. Ids of different kinds never mix, a bare string cannot become an id, and an id cannot
// exist without a value.
TEST(TypedId, KindsAreDistinctTypes) {
  static_assert(!std::is_same_v<OrgId, UserId>);
  static_assert(!std::is_convertible_v<OrgId, UserId>);
  static_assert(!std::is_constructible_v<UserId, OrgId>);
  static_assert(!std::is_constructible_v<OrgId, std::string>);
  static_assert(!std::is_default_constructible_v<OrgId>);
}

// The prefix is checked first, so a well-formed OrgId text read as a UserId yields WrongPrefix.
TEST(TypedId, ParseRefusesAnotherKindsText) {
  const OrgId org = OrgId::new_id();
  auto as_user = UserId::parse(org.str());
  ASSERT_FALSE(as_user.has_value());
  EXPECT_EQ(as_user.error(), IdFormatError::WrongPrefix);
}

// Each bad text is otherwise valid: a blank at either end, or an upper-cased body. Each must be
// refused, not repaired, while the good text must come back byte for byte.
TEST(TypedId, ParseNeitherTrimsNorFoldsCase) {
  const std::string good = "org_" + kBody;
  for (const std::string& text :
       std::vector<std::string>{" " + good, good + " ", "org_ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(OrgId::parse(text).has_value());
  }
  auto ok = OrgId::parse(good);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->str(), good);
}

// kBody.substr(1) leaves a 25-character body, so the refusal is WrongLength.
TEST(TypedId, FromStringTakesTheTextOverOrReportsTheError) {
  auto ok = ModelId::from_string("mdl_" + kBody);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->view(), "mdl_" + kBody);
  auto bad = ModelId::from_string("mdl_" + kBody.substr(1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), IdFormatError::WrongLength);
}

// Comparison follows the characters of the text, not base32 values. '2' is 0x32 and 'a' is 0x61,
// so the "2aaa..." id sorts first even though '2' encodes 26 and 'a' encodes 0. The set built from
// a, b, a keeps two members, and the hash equals that of the string_view.
TEST(TypedId, EqualityOrderingAndHashingAreThoseOfTheText) {
  const auto a = OrgId::parse("org_aaaaaaaaaaaaaaaaaaaaaaaaaa").value();
  const auto b = OrgId::parse("org_baaaaaaaaaaaaaaaaaaaaaaaaa").value();
  const auto two = OrgId::parse("org_2aaaaaaaaaaaaaaaaaaaaaaaaa").value();
  EXPECT_EQ(a, OrgId::parse(a.str()).value());
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  EXPECT_LT(two, a);  // digits sort before letters in the text
  std::unordered_set<OrgId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<OrgId>{}(a), std::hash<std::string_view>{}(a.view()));
}

TEST(TypedId, FreshIdsAreDistinctAndTheirUuidsAscend) {
  std::set<std::string> seen;
  // std::array compares lexicographically, so ASSERT_LT requires each UUID to be strictly greater
  // byte by byte than the one before, 10,000 times in a row.
  std::array<std::uint8_t, 16> previous = next_uuid_v7();
  for (int i = 0; i < 10000; ++i) {
    const auto uuid = next_uuid_v7();
    ASSERT_LT(previous, uuid) << "at " << i;
    // The high nibble of byte 6 is the version, 7, and the top two bits of byte 8 are the variant,
    // binary 10.
    EXPECT_EQ(uuid[6] >> 4, 7);        // version
    EXPECT_EQ(uuid[8] >> 6, 0b10);     // variant
    previous = uuid;
    // set::insert reports a repeat with false in .second, so any duplicate UserId text stops the
    // loop.
    ASSERT_TRUE(seen.insert(UserId::new_id().str()).second);
  }
}

TEST(TypedId, IdsFromManyThreadsAreDistinctAndAscendPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::array<std::uint8_t, 16>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector in made, which is sized before any thread starts
    // and never resized, so no locking is needed.
    threads.emplace_back([&made, t] {
      made[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(next_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::array<std::uint8_t, 16>> all;
  for (const auto& list : made) {
    // adjacent_find with greater_equal finds the first neighbouring pair that is not strictly
    // ascending, so end() means this thread's list strictly ascends.
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()), list.end());
    all.insert(list.begin(), list.end());
  }
  // All 20,000 UUIDs go into one set, so any duplicate across threads would leave it smaller.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kPerThread});
}

// A generator with a hand-driven clock and random source.
class UuidV7GeneratorTest : public testing::Test {
 protected:
  // Rebuilds the 48-bit millisecond timestamp from bytes 0 to 5, most significant first.
  static std::uint64_t millis_of(const std::array<std::uint8_t, 16>& b) {
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = (ms << 8) | b[i];
    return ms;
  }
  // Rebuilds the 42-bit counter spread across the UUID. It takes the low 4 bits of byte 6 (after
  // the version nibble), all of byte 7, the low 6 bits of byte 8 (after the variant bits), and
  // bytes 9 to 11. That gives 4 + 8 + 6 + 24 = 42 bits.
  static std::uint64_t counter_of(const std::array<std::uint8_t, 16>& b) {
    return (std::uint64_t{b[6] & 0x0Fu} << 38) | (std::uint64_t{b[7]} << 30) |
           (std::uint64_t{b[8] & 0x3Fu} << 24) | (std::uint64_t{b[9]} << 16) |
           (std::uint64_t{b[10]} << 8) | b[11];
  }

  // The clock the generator reads; tests move it forward or back by hand.
  std::uint64_t now_ms_ = 1'700'000'000'000;
  // Values the random source hands out in order. Once it is empty, the source returns a fixed
  // fallback.
  std::deque<std::uint64_t> randoms_;
  // Declared after now_ms_ and randoms_, so both are initialised before the generator whose
  // lambdas read them through this.
  UuidV7Generator gen_{[this] { return now_ms_; },
                       [this] {
                         if (randoms_.empty()) return std::uint64_t{0xDEADBEEFCAFEF00D};
                         auto r = randoms_.front();
                         randoms_.pop_front();
                         return r;
                       }};
};

TEST_F(UuidV7GeneratorTest, NewMillisecondSeedsA41BitCounter) {
  // On a new millisecond, two randoms are drawn: the first seeds the counter and the second fills
  // the tail. An all-ones seed comes out as 2^41 - 1 with the top counter bit cleared. The low 32
  // bits of 0x11223344 appear big-endian in bytes 12 to 15.
  randoms_ = {~std::uint64_t{0}, 0x11223344};
  const auto u = gen_.next();
  EXPECT_EQ(millis_of(u), now_ms_);
  EXPECT_EQ(counter_of(u), (std::uint64_t{1} << 41) - 1);  // top counter bit kept clear
  EXPECT_EQ(u[6] >> 4, 7);
  EXPECT_EQ(u[8] >> 6, 0b10);
  EXPECT_EQ((std::array<std::uint8_t, 4>{u[12], u[13], u[14], u[15]}),
            (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}));
}

TEST_F(UuidV7GeneratorTest, SameMillisecondIncrementsTheCounter) {
  // a draws 5 for its counter, plus a tail. b falls in the same millisecond, so it gets 5 + 1
  // instead of a fresh seed.
  randoms_ = {5, 0, 0, 0};
  const auto a = gen_.next();
  const auto b = gen_.next();
  EXPECT_EQ(millis_of(b), millis_of(a));
  EXPECT_EQ(counter_of(a), 5u);
  EXPECT_EQ(counter_of(b), 6u);
  EXPECT_LT(a, b);
}

TEST_F(UuidV7GeneratorTest, ClockGoingBackKeepsTheLastTimestamp) {
  randoms_ = {100, 0};
  const auto a = gen_.next();
  // Moving the clock 5,000 ms back must not move the timestamp back. b keeps a's millisecond and
  // takes counter 100 + 1, so order holds.
  now_ms_ -= 5000;
  const auto b = gen_.next();
  EXPECT_EQ(millis_of(b), millis_of(a));
  EXPECT_EQ(counter_of(b), 101u);
  EXPECT_LT(a, b);
}

// b lands one millisecond later and is reseeded to 3, below a's 1000. Still a < b, because the
// timestamp bytes come first in the comparison.
TEST_F(UuidV7GeneratorTest, LaterMillisecondReseedsEvenWithALowerCounter) {
  randoms_ = {1000, 0, 3, 0};
  const auto a = gen_.next();
  ++now_ms_;
  const auto b = gen_.next();
  EXPECT_EQ(millis_of(b), millis_of(a) + 1);
  EXPECT_EQ(counter_of(b), 3u);
  EXPECT_LT(a, b);
}

TEST_F(UuidV7GeneratorTest, CounterOverflowAdvancesTheTimestamp) {
  const std::uint64_t last = now_ms_;
  // The extra constructor arguments start the generator at a given last timestamp and a counter
  // one below kCounterMax. Every random equals 9.
  UuidV7Generator gen([this] { return now_ms_; }, [] { return std::uint64_t{9}; }, last,
                      UuidV7Generator::kCounterMax - 1);
  const auto top = gen.next();
  EXPECT_EQ(millis_of(top), last);
  EXPECT_EQ(counter_of(top), UuidV7Generator::kCounterMax);
  // One more step would pass kCounterMax. So the timestamp moves to last + 1 and the counter is
  // reseeded to 9, even though the clock still reads last.
  const auto over = gen.next();
  EXPECT_EQ(millis_of(over), last + 1);
  EXPECT_EQ(counter_of(over), 9u);
  EXPECT_LT(top, over);
  // The clock now trails the advanced timestamp; order still holds.
  const auto after = gen.next();
  EXPECT_EQ(millis_of(after), last + 1);
  EXPECT_EQ(counter_of(after), 10u);
}

}  // namespace
}  // namespace ids_test
}  // namespace kestro::domain
