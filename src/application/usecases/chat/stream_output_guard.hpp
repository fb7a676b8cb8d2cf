#pragma once

// Output screening of a streamed answer (choice 0), judged character by character as the text
// arrives, so that any cut of the text into deltas gives the same released text, the same
// findings and the same block as the text in one piece.
//
// A finding is one e-mail token (found at the first character that makes the token an address),
// one phrase occurrence (at its last character), or the phone finding (the last 4096 characters
// reach 7 ASCII digits; found again only after they fell below 7). In block or redact mode only the
// tail a finding could still span is held back: the unfinished last word and the trailing run of
// phone characters from its first non-space character, at most 4096 characters. Redaction rewrites
// an e-mail word as the input screening does and the non-space part of a phone run holding 7 or
// more digits as "[REDACTED:phone]"; everything else passes as it came, line breaks included.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/usecases/chat/guardrails.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

struct StreamGuardFinding {
  GuardrailCheck check = GuardrailCheck::PiiOutput;
  std::string_view kind;  // "email", "phone" or "content_safety"

  friend bool operator==(const StreamGuardFinding&, const StreamGuardFinding&) = default;
};

// What one delta gives: the text that may be sent now, the findings in the order they were made,
// and the check that blocked, if one did (text after the blocking character is never released).
struct StreamGuardStep {
  std::string released;
  std::vector<StreamGuardFinding> findings;
  std::optional<GuardrailCheck> blocked;
};

class StreamOutputGuard {
 public:
  static constexpr std::size_t kHoldLimit = 4096;

  StreamOutputGuard(domain::SecurityPolicyMode pii_mode, domain::SecurityPolicyMode output_mode);

  // Whether text may be held back at all (block or redact); otherwise every delta passes whole.
  bool holds_back() const { return hold_; }
  bool blocked() const { return blocked_; }

  // Judges `delta` (UTF-8). After a block nothing more is judged or released.
  StreamGuardStep push(std::string_view delta);
  // Everything still held, redacted as finished text; empty when nothing is held.
  std::string flush();

 private:
  struct EmailProbe {
    bool lead = false;
    bool at = false;
    bool domain_start = false;
    bool bad_domain = false;
    bool dot = false;
    bool found = false;
    // True when this character first makes the word an address.
    bool feed(char32_t c);
  };

  void judge(std::string_view ch, char32_t cp, StreamGuardStep& step);
  void hold(std::string_view ch, char32_t cp, std::string& out);
  void finish_word(std::string& out);
  void feed_run(std::string_view masked, std::string& out);
  void finish_run(std::string& out);
  void enforce_limit(std::string& out);

  domain::SecurityPolicyMode pii_mode_;
  domain::SecurityPolicyMode output_mode_;
  bool hold_ = false;
  bool mask_ = false;
  bool blocked_ = false;

  // Judging.
  std::uint64_t position_ = 0;          // characters judged so far
  std::deque<std::uint64_t> digits_{};  // positions of the digits among the last 4096 characters
  bool phone_armed_ = true;
  EmailProbe probe_{};
  std::array<char, 16> recent_{};  // the last characters, ASCII folded ('\0' for others)
  std::size_t recent_len_ = 0;

  // Holding back: the unfinished word (raw), then the open phone run (as it will be sent).
  std::string word_;
  std::size_t word_chars_ = 0;
  std::string run_;
  std::size_t run_chars_ = 0;
  std::size_t run_digits_ = 0;
};

}  // namespace kestro::app
