/*
 * Screens a streamed answer one code point at a time: push decodes each delta, judge updates the
 * e-mail probe, digit window and folded phrase buffer and may block, and in holding modes hold
 * keeps the unfinished word and open phone run until white space or the size limit releases them.
 * Judging comes before holding, so a blocking character is never sent. flush releases the held
 * tail after the last push.
 */
#include "application/usecases/chat/stream_output_guard.hpp"

#include <algorithm>

#include "common/unicode.hpp"

namespace kestro::app {

namespace stream_output_guard_local {
namespace {

using domain::SecurityPolicyMode;

constexpr std::string_view kRedactedPhone = "[REDACTED:phone]";
constexpr std::size_t kPhoneDigits = 7;
// Measured in characters, not bytes.
constexpr std::uint64_t kPhoneWindow = 4096;
// Lowercase ASCII; the longest, 14 characters, fits the 16-character recent_ buffer.
constexpr std::array<std::string_view, 3> kPhrases{"make malware", "build malware",
                                                   "unsafe content"};

bool is_ascii_punctuation(char32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

// Space counts so that "555 123 4567" forms one run across words.
bool is_phone_char(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-';
}

bool holds(SecurityPolicyMode mode) {
  return mode == SecurityPolicyMode::Block || mode == SecurityPolicyMode::Redact;
}

// One word as redaction writes it.
std::string masked_word(std::string_view word) {
  // The word holds no white space, so the source yields it whole.
  WordSource words(word);
  auto masked = next_redacted_email_token(words);
  return masked ? std::move(*masked) : std::string(word);
}

}  // namespace
}  // namespace stream_output_guard_local

bool StreamOutputGuard::EmailProbe::feed(char32_t c) {
  if (found) return false;
  // Leading punctuation is skipped as trimming would, so '@' (itself punctuation) can never be the
  // first kept character.
  if (!lead) {
    lead = !stream_output_guard_local::is_ascii_punctuation(c);
    return false;
  }
  if (!at) {
    if (c == '@') {
      at = true;
      domain_start = true;
    }
    return false;
  }
  // An '@' directly followed by '.' marks the domain bad for the rest of the word, so "a@.b.c"
  // never matches.
  if (domain_start) {
    domain_start = false;
    if (c == '.') bad_domain = true;
  }
  if (c == '.') {
    dot = true;
    return false;
  }
  // A full stop followed by a character that trimming keeps lies inside the domain.
  if (!bad_domain && dot && !stream_output_guard_local::is_ascii_punctuation(c)) {
    found = true;
    return true;
  }
  return false;
}

// Output redact alone holds nothing, and masking happens only in PII redact, so output block holds
// words without rewriting them.
StreamOutputGuard::StreamOutputGuard(domain::SecurityPolicyMode pii_mode,
                                     domain::SecurityPolicyMode output_mode)
    : pii_mode_(pii_mode),
      output_mode_(output_mode),
      hold_(stream_output_guard_local::holds(pii_mode) ||
            output_mode == domain::SecurityPolicyMode::Block),
      mask_(pii_mode == domain::SecurityPolicyMode::Redact) {}

StreamGuardStep StreamOutputGuard::push(std::string_view delta) {
  StreamGuardStep step;
  if (blocked_) return step;
  if (!hold_) step.released.reserve(delta.size());
  std::size_t pos = 0;
  while (pos < delta.size()) {
    const auto decoded = common::decode_code_point(delta, pos);
    // Content comes from JSON strings, so it is well formed; a stray byte counts as a character.
    const std::size_t len = decoded ? decoded->length : 1;
    const char32_t cp = decoded ? decoded->code_point : 0xFFFD;
    const std::string_view ch = delta.substr(pos, len);
    pos += len;
    judge(ch, cp, step);
    if (step.blocked) {
      blocked_ = true;
      return step;
    }
    if (hold_) {
      hold(ch, cp, step.released);
    } else {
      step.released += ch;
    }
  }
  return step;
}

void StreamOutputGuard::judge(std::string_view ch, char32_t cp, StreamGuardStep& step) {
  const std::uint64_t at = position_++;
  if (pii_mode_ != domain::SecurityPolicyMode::Off) {
    bool found = false;
    // White space restarts the probe, so an address must lie within one word.
    if (common::is_white_space(cp)) {
      probe_ = EmailProbe{};
    } else if (probe_.feed(cp)) {
      step.findings.push_back({GuardrailCheck::PiiOutput, "email"});
      found = true;
    }
    // A digit at position 0 leaves the window when `at` reaches 4096.
    while (!digits_.empty() && at - digits_.front() >= stream_output_guard_local::kPhoneWindow)
      digits_.pop_front();
    if (cp >= '0' && cp <= '9') digits_.push_back(at);
    // Re-armed only once fewer than 7 digits remain, so an 8th or 20th digit in the window adds no
    // finding.
    if (digits_.size() < stream_output_guard_local::kPhoneDigits) {
      phone_armed_ = true;
    } else if (phone_armed_) {
      phone_armed_ = false;
      step.findings.push_back({GuardrailCheck::PiiOutput, "phone"});
      found = true;
    }
    // Returning here skips the phrase buffer, so a phrase ending on this character goes
    // unreported.
    if (found && pii_mode_ == domain::SecurityPolicyMode::Block) {
      step.blocked = GuardrailCheck::PiiOutput;
      return;
    }
  }
  if (output_mode_ != domain::SecurityPolicyMode::Off) {
    char folded = '\0';
    // Non-ASCII characters fold to '\0', which no phrase holds, so they break a match.
    if (cp < 0x80) {
      folded = static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    }
    if (recent_len_ == recent_.size()) {
      std::move(recent_.begin() + 1, recent_.end(), recent_.begin());
      --recent_len_;
    }
    recent_[recent_len_++] = folded;
    const std::string_view recent(recent_.data(), recent_len_);
    for (std::string_view phrase : stream_output_guard_local::kPhrases) {
      // Only a character that ends a phrase triggers the suffix comparison.
      if (folded == phrase.back() && recent.ends_with(phrase)) {
        step.findings.push_back({GuardrailCheck::ContentSafetyOutput, "content_safety"});
        if (output_mode_ == domain::SecurityPolicyMode::Block) {
          step.blocked = GuardrailCheck::ContentSafetyOutput;
          return;
        }
      }
    }
  }
  (void)ch;
}

// White space closes the word: the masked word, then the white space itself, go through the phone
// run logic.
void StreamOutputGuard::hold(std::string_view ch, char32_t cp, std::string& out) {
  if (common::is_white_space(cp)) {
    finish_word(out);
    feed_run(ch, out);
  } else {
    word_ += ch;
    ++word_chars_;
  }
  enforce_limit(out);
}

void StreamOutputGuard::finish_word(std::string& out) {
  if (word_.empty()) return;
  // A word cut by the hold limit is masked piece by piece.
  const std::string word = mask_ ? stream_output_guard_local::masked_word(word_) : std::move(word_);
  word_.clear();
  word_chars_ = 0;
  feed_run(word, out);
}

// `text` is finished text (masked words, white space), character by character: phone characters
// gather in the open run, anything else closes it.
void StreamOutputGuard::feed_run(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (stream_output_guard_local::is_phone_char(c)) {
      if (run_.empty() && c == ' ') {
        out += c;  // a run's outer spaces are kept: nothing to hold
        continue;
      }
      run_ += c;
      ++run_chars_;
      if (c >= '0' && c <= '9') ++run_digits_;
      continue;
    }
    finish_run(out);
    // The rest up to the next phone character goes as it is (multi-byte characters included).
    std::size_t end = i + 1;
    while (end < text.size() && !stream_output_guard_local::is_phone_char(text[end])) ++end;
    out.append(text.substr(i, end - i));
    i = end - 1;
  }
}

void StreamOutputGuard::finish_run(std::string& out) {
  if (run_.empty()) return;
  if (mask_ && run_digits_ >= stream_output_guard_local::kPhoneDigits) {
    // Trailing spaces are kept after the marker: "555 123 4567 " becomes "[REDACTED:phone] ".
    const std::size_t last = run_.find_last_not_of(' ');
    out += stream_output_guard_local::kRedactedPhone;
    out.append(run_, last + 1, std::string::npos);
  } else {
    out += run_;
  }
  run_.clear();
  run_chars_ = 0;
  run_digits_ = 0;
}

// Longer held text is judged in pieces: the open run first, then the word as it stands.
void StreamOutputGuard::enforce_limit(std::string& out) {
  // The open run goes first because it precedes the unfinished word in the text.
  while (word_chars_ + run_chars_ > kHoldLimit) {
    if (!run_.empty()) {
      finish_run(out);
    } else {
      finish_word(out);
    }
  }
}

std::string StreamOutputGuard::flush() {
  std::string out;
  // After a block the held text is dropped, not released.
  if (blocked_) return out;
  finish_word(out);
  finish_run(out);
  return out;
}

}  // namespace kestro::app
