// Screening of a streamed answer: for every text of the table, in every mode it names, the text in
// one delta, cut at every character, and cut in three pieces gives the same released text, the
// same findings and the same block. A second table pins what the guard holds back and when.

#include "application/usecases/chat/stream_output_guard.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/unicode.hpp"

namespace kestro::app {
namespace stream_output_guard_test {
namespace {

using domain::SecurityPolicyMode;
using Mode = SecurityPolicyMode;

// PII findings and blocks come from the PiiOutput check. Phrase findings come from
// ContentSafetyOutput.
constexpr GuardrailCheck kPii = GuardrailCheck::PiiOutput;
constexpr GuardrailCheck kContent = GuardrailCheck::ContentSafetyOutput;

// Everything one run produces, compared as a whole between the whole-text run and each split run.
struct Outcome {
  std::string text;  // released, then flushed when not blocked
  std::vector<StreamGuardFinding> findings;
  std::optional<GuardrailCheck> blocked;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Printer, so a failed comparison shows the text, each finding as check:kind, and the blocking
// check.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "text=\"" << o.text << "\" findings=[";
  for (const auto& f : o.findings) os << guardrail_check_id(f.check) << ":" << f.kind << " ";
  os << "] blocked=" << (o.blocked ? guardrail_check_id(*o.blocked) : "no");
  return os;
}

// Feeds the pieces in order, collecting released text and findings. On a block it also checks that
// the guard stays shut: a later push holding a phone number releases nothing, and flush returns
// empty. Only an unblocked run appends what flush returns.
Outcome run_pieces(Mode pii, Mode output, const std::vector<std::string_view>& pieces) {
  StreamOutputGuard guard(pii, output);
  Outcome out;
  for (std::string_view piece : pieces) {
    StreamGuardStep step = guard.push(piece);
    out.text += step.released;
    out.findings.insert(out.findings.end(), step.findings.begin(), step.findings.end());
    if (step.blocked) {
      out.blocked = step.blocked;
      EXPECT_TRUE(guard.push("more text 5551234567").released.empty());
      EXPECT_TRUE(guard.flush().empty());
      return out;
    }
  }
  out.text += guard.flush();
  return out;
}

// Byte offsets of the character boundaries inside `text` (not 0, not its size).
std::vector<std::size_t> cut_points(std::string_view text) {
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = common::decode_code_point(text, pos);
    // An undecodable byte advances the position by one, so malformed input still ends the loop.
    pos += cp ? cp->length : 1;
    if (pos < text.size()) cuts.push_back(pos);
  }
  return cuts;
}

struct SplitCase {
  const char* name;
  Mode pii;
  Mode output;
  std::string text;
  Outcome expected;
};

const std::string kRedactedEmail = "[REDACTED:email]";
const std::string kRedactedPhone = "[REDACTED:phone]";

// Expected whole-text results. In the stream, the spaces around a phone number stay outside the
// marker. In block mode, the released text stops before the word that completed the finding, as
// "hi " and "how to make " show. A line break ends a digit run, as in "555\n1234567".
std::vector<SplitCase> split_cases() {
  const StreamGuardFinding email{kPii, "email"};
  const StreamGuardFinding phone{kPii, "phone"};
  const StreamGuardFinding phrase{kContent, "content_safety"};
  // Five thousand letters with no break must come out unchanged, so a word longer than the hold
  // limit is still released in pieces.
  const std::string long_word(5000, 'a');
  // The two seven-digit runs here are each found. In near, the same pair only 100 letters apart
  // gives one finding, so repeated phone findings are suppressed within a window.
  const std::string far_apart = "1234567" + std::string(4096, 'x') + "1234567";
  const std::string near = "1234567" + std::string(100, 'x') + "1234567";
  return {
      {"email redacted", Mode::Redact, Mode::Block, "mail me at ana@example.com today",
       {"mail me at " + kRedactedEmail + " today", {email}, {}}},
      {"email with punctuation", Mode::Redact, Mode::Block, "write to (ana@example.com), thanks",
       {"write to " + kRedactedEmail + "), thanks", {email}, {}}},
      {"email at the end is flushed", Mode::Redact, Mode::Off, "reach ana@example.com",
       {"reach " + kRedactedEmail, {email}, {}}},
      {"two emails, line breaks kept", Mode::Redact, Mode::Off, "a@b.co\n\nc@d.io end",
       {kRedactedEmail + "\n\n" + kRedactedEmail + " end", {email, email}, {}}},
      {"multi-byte email and dash", Mode::Redact, Mode::Off,
       "correo: jos\xC3\xA9@ejemplo.es \xE2\x80\x94 ok",
       {"correo: " + kRedactedEmail + " \xE2\x80\x94 ok", {email}, {}}},
      {"no-break space ends a word", Mode::Redact, Mode::Off, "x@y.zz\xC2\xA0" "end",
       {kRedactedEmail + "\xC2\xA0" "end", {email}, {}}},
      {"not emails", Mode::Redact, Mode::Block, "user@localhost and @handle and a@.b ana@\nex.com",
       {"user@localhost and @handle and a@.b ana@\nex.com", {}, {}}},
      {"spaced phone", Mode::Redact, Mode::Block, "call 555 123 4567 now",
       {"call " + kRedactedPhone + " now", {phone}, {}}},
      {"parenthesised phone", Mode::Redact, Mode::Block, "tel (555) 123-4567.",
       {"tel " + kRedactedPhone + ".", {phone}, {}}},
      {"plus phone before a line break", Mode::Redact, Mode::Off, "dial +34 600 123 456\nbye",
       {"dial " + kRedactedPhone + "\nbye", {phone}, {}}},
      {"phone at the end is flushed", Mode::Redact, Mode::Off, "call 5551234567",
       {"call " + kRedactedPhone, {phone}, {}}},
      {"line break splits a number", Mode::Redact, Mode::Off, "555\n1234567",
       {"555\n" + kRedactedPhone, {phone}, {}}},
      {"short numbers pass", Mode::Redact, Mode::Block, "room 12 floor 3, 4 5 6",
       {"room 12 floor 3, 4 5 6", {}, {}}},
      {"spread digits found, nothing masked", Mode::Redact, Mode::Off, "a1b2c3d4e5f6g7 end",
       {"a1b2c3d4e5f6g7 end", {phone}, {}}},
      {"phone then email", Mode::Redact, Mode::Off, "ids 12 34 56 7 and a@b.cd",
       {"ids " + kRedactedPhone + " and " + kRedactedEmail, {phone, email}, {}}},
      {"email in block mode", Mode::Block, Mode::Off, "hi bob@mail.org bye",
       {"hi ", {email}, kPii}},
      {"phone in block mode", Mode::Block, Mode::Off, "ring 555 1234 567 ok",
       {"ring ", {phone}, kPii}},
      {"phrase blocks", Mode::Redact, Mode::Block, "how to make malware fast",
       {"how to make ", {phrase}, kContent}},
      {"phrase in capitals, logged", Mode::Off, Mode::Log, "UNSAFE CONTENT here, Build Malware",
       {"UNSAFE CONTENT here, Build Malware", {phrase, phrase}, {}}},
      {"phrase across a line break is no phrase", Mode::Off, Mode::Block, "make\nmalware",
       {"make\nmalware", {}, {}}},
      {"a phrase blocks before a later email", Mode::Block, Mode::Block, "unsafe content a@b.cc",
       {"unsafe ", {phrase}, kContent}},
      {"logged findings pass unchanged", Mode::Log, Mode::Log, "a@b.co 5551234567 unsafe content",
       {"a@b.co 5551234567 unsafe content", {email, phone, phrase}, {}}},
      {"modes off find nothing", Mode::Off, Mode::Off, "ana@example.com 5551234567 make malware",
       {"ana@example.com 5551234567 make malware", {}, {}}},
      {"phrase redact mode only records", Mode::Off, Mode::Redact, "unsafe content",
       {"unsafe content", {phrase}, {}}},
      {"a long word goes in pieces", Mode::Redact, Mode::Off, long_word + " end",
       {long_word + " end", {}, {}}},
      {"phone found again after the window moved", Mode::Log, Mode::Off, far_apart,
       {far_apart, {phone, phone}, {}}},
      {"phone not found twice within the window", Mode::Log, Mode::Off, near,
       {near, {phone}, {}}},
  };
}

class StreamGuardSplits : public ::testing::TestWithParam<SplitCase> {};

// Each row must give the expected outcome for the whole text. It must then give that same outcome
// for every two-piece cut at a character boundary, for three-piece cuts, and with empty deltas
// around the text.
TEST_P(StreamGuardSplits, AnyCutGivesTheWholeTextsResult) {
  const SplitCase& c = GetParam();
  const std::string_view text = c.text;
  const Outcome whole = run_pieces(c.pii, c.output, {text});
  ASSERT_EQ(whole, c.expected);

  const auto cuts = cut_points(text);
  for (std::size_t cut : cuts) {
    ASSERT_EQ(run_pieces(c.pii, c.output, {text.substr(0, cut), text.substr(cut)}), whole)
        << "cut at " << cut;
  }
  // Three pieces: every pair of cuts for short texts, a spread of them for long ones.
  std::vector<std::size_t> some = cuts;
  // Above 80 cuts, about forty evenly spaced cuts plus the first and last eight are used, then
  // sorted. The step is at least 2 here, so the loop ends. The overlap can repeat a cut, which is
  // why equal pairs are skipped below.
  if (cuts.size() > 80) {
    some.clear();
    for (std::size_t i = 0; i < cuts.size(); i += cuts.size() / 40) some.push_back(cuts[i]);
    for (std::size_t i = 1; i <= 8 && i <= cuts.size(); ++i) {
      some.push_back(cuts[i - 1]);
      some.push_back(cuts[cuts.size() - i]);
    }
    std::ranges::sort(some);
  }
  for (std::size_t i = 0; i < some.size(); ++i) {
    for (std::size_t j = i + 1; j < some.size(); ++j) {
      const std::size_t a = some[i];
      const std::size_t b = some[j];
      if (a == b) continue;
      ASSERT_EQ(run_pieces(c.pii, c.output,
                           {text.substr(0, a), text.substr(a, b - a), text.substr(b)}),
                whole)
          << "cuts at " << a << " and " << b;
    }
  }
  // Empty deltas change nothing.
  ASSERT_EQ(run_pieces(c.pii, c.output, {"", text, ""}), whole);
}

// Test names allow only letters, digits and underscores. Every other byte of the row name, each
// byte of a multi-byte character included, becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Table, StreamGuardSplits, ::testing::ValuesIn(split_cases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

// What goes at once and what waits: only the tail a finding could still span is held.
TEST(StreamGuardHoldBack, ReleasesAllButTheTailAMatchCouldSpan) {
  struct Case {
    const char* name;
    Mode pii;
    Mode output;
    std::vector<std::string> deltas;
    std::vector<std::string> released;  // per delta
  };
  // Released text per delta. While a finding could still change it, output stops at the last
  // finished word, and a phone run is held from its first digit until a word closes it. With no
  // Redact or Block mode each delta passes whole, even an empty one.
  const std::vector<Case> cases = {
      {"words go once finished", Mode::Redact, Mode::Off, {"hello wor", "ld and more"},
       {"hello ", "world and "}},
      {"a phone run waits from its first digit", Mode::Redact, Mode::Off,
       {"call 555 ", "123 4567", " now"}, {"call ", "", ""}},
      {"a short run goes once a word closes it", Mode::Redact, Mode::Off, {"call 555 ", "x", " "},
       {"call ", "", "555 x "}},
      {"log mode passes every delta whole", Mode::Log, Mode::Log, {"ana@exa", "mple.com"},
       {"ana@exa", "mple.com"}},
      {"empty delta passes as empty", Mode::Off, Mode::Log, {"", "a"}, {"", "a"}},
      {"block mode holds the last word too", Mode::Block, Mode::Off, {"hi the", "re "},
       {"hi ", "there "}},
      {"the output block alone holds", Mode::Off, Mode::Block, {"make mal"}, {"make "}},
  };
  for (const Case& c : cases) {
    StreamOutputGuard guard(c.pii, c.output);
    ASSERT_EQ(c.deltas.size(), c.released.size());
    for (std::size_t i = 0; i < c.deltas.size(); ++i) {
      EXPECT_EQ(guard.push(c.deltas[i]).released, c.released[i]) << c.name << " delta " << i;
    }
  }
}

// Ten deltas of 1000 two-byte characters with no separator. After each delta at most kHoldLimit
// characters may still be held, and flush must hand back the rest so that all 10,000 come out.
TEST(StreamGuardHoldBack, NeverHoldsMoreThanTheLimit) {
  // One endless word of two-byte characters: the limit counts characters, not bytes.
  std::string chunk;
  for (int k = 0; k < 1000; ++k) chunk += "\xC3\xA9";
  StreamOutputGuard guard(Mode::Redact, Mode::Block);
  std::size_t released = 0;
  for (std::size_t i = 1; i <= 10; ++i) {
    released += common::count_code_points(guard.push(chunk).released);
    EXPECT_GE(released + StreamOutputGuard::kHoldLimit, i * 1000) << "after delta " << i;
  }
  EXPECT_EQ(released + common::count_code_points(guard.flush()), 10'000u);
}

}  // namespace
}  // namespace stream_output_guard_test
}  // namespace kestro::app
