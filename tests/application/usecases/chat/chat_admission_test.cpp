// The request checks before anything is stored: header byte rules and lengths, and the body's
// tier, model, cost ceiling and knowledge space.

#include "application/usecases/chat/chat_admission.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestro::app {
namespace chat_admission_test {
namespace {

using Kind = ChatError::Kind;
using Text = std::optional<std::string>;

// Ends are trimmed of spaces and tabs, and the trimmed key must be 1 to 128 bytes. A header
// containing any byte outside visible ASCII is treated as if it were not sent.
TEST(ChatAdmissionHeaders, IdempotencyKeyBytesTrimAndLength) {
  struct Case {
    const char* name;
    Text raw;
    std::optional<std::string> key;  // nullopt: refused with `kind`
    // Default for the accepted cases, where kind is never checked.
    Kind kind = Kind::IdempotencyKeyMissing;
  };
  // Length is counted after trimming: 129 raw bytes fail, while 131 bytes that trim to 128 pass.
  // Invisible bytes give Missing rather than Invalid, so such a header is handled like no header
  // at all.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, Kind::IdempotencyKeyMissing},
      {"plain", "abc-123", "abc-123"},
      {"trimmed, tab inside kept", " \tab\tc ", "ab\tc"},
      {"128 bytes", std::string(128, 'k'), std::string(128, 'k')},
      {"128 bytes once trimmed", "  " + std::string(128, 'k') + " ", std::string(128, 'k')},
      {"129 bytes", std::string(129, 'k'), std::nullopt, Kind::IdempotencyKeyInvalid},
      {"three spaces", "   ", std::nullopt, Kind::IdempotencyKeyInvalid},
      {"empty", "", std::nullopt, Kind::IdempotencyKeyInvalid},
      {"byte above 127 counts as absent", "cl\xC3\xA1ve", std::nullopt,
       Kind::IdempotencyKeyMissing},
      {"control byte counts as absent", "a\x01z", std::nullopt, Kind::IdempotencyKeyMissing},
      {"DEL counts as absent", "a\x7fz", std::nullopt, Kind::IdempotencyKeyMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = idempotency_key_header(c.raw);
    // A case with an expected key must be accepted with exactly that text; any other case must be
    // refused with its kind.
    if (c.key) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
}

// An end user id with invisible bytes is dropped as a success with no value, unlike the
// idempotency key. A value that is blank, or over 128 bytes after trimming, is an error.
TEST(ChatAdmissionHeaders, EndUserIdIsIgnoredWhenNotVisibleAndRefusedWhenBlank) {
  EXPECT_EQ(end_user_id_header(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(end_user_id_header("user\x01").value(), std::nullopt);
  EXPECT_EQ(end_user_id_header("us\xC3\xA9r").value(), std::nullopt);
  EXPECT_EQ(end_user_id_header("  user-7 ").value(), "user-7");
  EXPECT_EQ(end_user_id_header(std::string(128, 'u')).value(), std::string(128, 'u'));
  // Blank and whitespace-only values are refused here, not treated as absent.
  for (const Text& bad : {Text(""), Text(" \t "), Text(std::string(129, 'u'))}) {
    const auto got = end_user_id_header(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::EndUserIdInvalid);
  }
}

TEST(ChatAdmissionBody, TierModelCostAndKnowledgeSpace) {
  // Tier names are trimmed but matched case-sensitively. Blank or absent means no tier was
  // requested.
  EXPECT_EQ(parse_chat_tier(" deep ").value(), domain::ModelTier::Deep);
  EXPECT_EQ(parse_chat_tier("basic").value(), domain::ModelTier::Basic);
  EXPECT_EQ(parse_chat_tier("").value(), std::nullopt);
  EXPECT_EQ(parse_chat_tier("  ").value(), std::nullopt);
  EXPECT_EQ(parse_chat_tier(std::nullopt).value(), std::nullopt);
  for (const char* bad : {"Deep", "medium", "deep!"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_chat_tier(bad).error().kind, Kind::TierInvalid);
  }

  // Model names are trimmed of spaces and tabs, and a blank name counts as none.
  EXPECT_EQ(requested_model_name(" gpt-x\t"), "gpt-x");
  EXPECT_EQ(requested_model_name("   "), std::nullopt);
  EXPECT_EQ(requested_model_name(std::nullopt), std::nullopt);

  // Any finite value of zero or more passes, including negative zero. Every negative value, NaN
  // and either infinity is refused.
  for (double ok : {0.0, -0.0, 0.01, 1e300}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(validate_max_cost_usd(ok).has_value());
  }
  EXPECT_TRUE(validate_max_cost_usd(std::nullopt).has_value());
  for (double bad : {-0.01, -1e-300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(validate_max_cost_usd(bad).error().kind, Kind::MaxCostInvalid);
  }

  // A valid id is ks_ followed by 26 lowercase letters. It is trimmed, and blank means none.
  const std::string space = "ks_" + std::string(26, 'a');
  EXPECT_EQ(parse_knowledge_space_id(" " + space + " ").value(), space);
  EXPECT_EQ(parse_knowledge_space_id("  ").value(), std::nullopt);
  // Refused: an uppercase prefix, uppercase letters, 25 characters, a run of the digit 1, and a
  // different prefix.
  for (const std::string& bad : {"KS_" + std::string(26, 'A'), "ks_" + std::string(26, 'A'),
                                 "ks_" + std::string(25, 'a'), "ks_" + std::string(26, '1'),
                                 "doc_" + std::string(26, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_knowledge_space_id(bad).error().kind, Kind::KnowledgeSpaceMalformed);
  }
  // An empty allow list admits any space, and a request without a space passes whatever the list
  // holds. Otherwise the space must be listed.
  EXPECT_TRUE(check_knowledge_space_allowed({}, space).has_value());
  EXPECT_TRUE(check_knowledge_space_allowed({"ks_x", space}, space).has_value());
  EXPECT_TRUE(check_knowledge_space_allowed({"ks_x"}, std::nullopt).has_value());
  EXPECT_EQ(check_knowledge_space_allowed({"ks_x"}, space).error().kind,
            Kind::KnowledgeSpaceNotAllowed);
}

}  // namespace
}  // namespace chat_admission_test
}  // namespace kestro::app
