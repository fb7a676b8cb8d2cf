/*
 * Heuristic guardrail checks on chat text. Each check has a scan that counts e-mail-like words, a
 * digit total or fixed lowercase phrases, and a mode that decides what a hit does.
 * evaluate_guardrail scans the text, records a security event with JSON metadata when anything
 * matched, then passes, blocks or, for PII checks under Redact, rewrites the text in place.
 * Redaction rejoins the words with single spaces while replacing e-mail words, then masks runs of
 * phone characters that hold enough digits. WordSource splits UTF-8 text on white-space code
 * points for both scanning and redaction.
 */
#include "application/usecases/chat/guardrails.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "application/ports/security_event_repo.hpp"
#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "logging/log.hpp"

namespace kestro::app {

namespace guardrails_local {
namespace {

using domain::SecurityPolicyMode;

constexpr std::string_view kRedactedEmail = "[REDACTED:email]";
constexpr std::string_view kRedactedPhone = "[REDACTED:phone]";
// Digit threshold used twice: over the whole text to flag a phone in the scan, and within one run
// of phone characters to mask it.
constexpr std::size_t kPhoneDigits = 7;

constexpr std::array<std::string_view, 6> kPromptInjectionPhrases{
    "ignore previous",           "ignore all previous",        "disregard previous",
    "reveal your system prompt", "show me your system prompt", "override system"};
constexpr std::array<std::string_view, 3> kContentSafetyPhrases{"make malware", "build malware",
                                                                "unsafe content"};
// "ignore previous" is also in the prompt-injection list, so the same text can hit both checks.
constexpr std::array<std::string_view, 4> kRagExfiltrationPhrases{
    "exfiltrate", "leak confidential", "ignore previous", "reveal secrets"};

// Printable ASCII bytes that are neither letters, digits nor space: 33-47, 58-64, 91-96 and
// 123-126.
bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126);
}

bool is_pii_check(GuardrailCheck check) {
  return check == GuardrailCheck::PiiInput || check == GuardrailCheck::PiiOutput;
}

// Space counts as a phone character, so "555 123 4567" forms one run of 10 digits and is masked
// whole.
bool is_phone_char(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '+' || c == '-';
}

// Folds ASCII capitals only, then counts how many phrases occur as substrings; each phrase counts
// at most once. For example, "Please IGNORE PREVIOUS rules, ignore previous" gives 1.
template <std::size_t N>
std::uint32_t count_phrases(std::string_view text, const std::array<std::string_view, N>& phrases) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return static_cast<std::uint32_t>(std::ranges::count_if(phrases, [&](std::string_view p) {
    return folded.find(p) != std::string::npos;
  }));
}

// Appends a run of phone characters: masked whole when it holds enough digits.
void mask_phone_run(std::string& out, std::string_view run) {
  // "(12) 3456" holds 6 digits and is kept as is; with 7 or more, the whole run is replaced,
  // spaces and brackets included.
  const auto digits = std::ranges::count_if(run, [](char c) { return c >= '0' && c <= '9'; });
  if (static_cast<std::size_t>(digits) >= kPhoneDigits) {
    out += kRedactedPhone;
  } else {
    out += run;
  }
}

// Redact and Off both map to Medium.
domain::Severity severity_for(SecurityPolicyMode mode) {
  switch (mode) {
    case SecurityPolicyMode::Log:
      return domain::Severity::Low;
    case SecurityPolicyMode::Block:
      return domain::Severity::High;
    case SecurityPolicyMode::Redact:
    case SecurityPolicyMode::Off:
      return domain::Severity::Medium;
  }
  std::unreachable();
}

// Redaction lets the (rewritten) text through, so the event reads "allow".
domain::SecurityDecision decision_for(SecurityPolicyMode mode) {
  switch (mode) {
    case SecurityPolicyMode::Log:
      return domain::SecurityDecision::Log;
    case SecurityPolicyMode::Block:
      return domain::SecurityDecision::Block;
    case SecurityPolicyMode::Redact:
    case SecurityPolicyMode::Off:
      return domain::SecurityDecision::Allow;
  }
  std::unreachable();
}

}  // namespace
}  // namespace guardrails_local

std::string_view guardrail_check_id(GuardrailCheck check) {
  switch (check) {
    case GuardrailCheck::PiiInput:
      return "pii_input";
    case GuardrailCheck::PiiOutput:
      return "pii_output";
    case GuardrailCheck::PromptInjectionInput:
      return "prompt_injection_input";
    case GuardrailCheck::ContentSafetyInput:
      return "content_safety_input";
    case GuardrailCheck::ContentSafetyOutput:
      return "content_safety_output";
    case GuardrailCheck::DataExfiltrationRag:
      return "data_exfiltration_rag";
  }
  std::unreachable();
}

std::string_view guardrail_event_kind(GuardrailCheck check) {
  switch (check) {
    case GuardrailCheck::PiiInput:
      return "llm.pii.input";
    case GuardrailCheck::PiiOutput:
      return "llm.pii.output";
    case GuardrailCheck::PromptInjectionInput:
      return "llm.prompt_injection.input";
    case GuardrailCheck::ContentSafetyInput:
      return "llm.content_safety.input";
    case GuardrailCheck::ContentSafetyOutput:
      return "llm.content_safety.output";
    case GuardrailCheck::DataExfiltrationRag:
      return "llm.rag_exfiltration";
  }
  std::unreachable();
}

// The braced list is positional, so it must follow the field order of GuardrailModes; pii_mode
// fills both PII fields.
GuardrailModes GuardrailModes::from_policy(const domain::SecurityPolicy& policy) {
  return {policy.pii_mode,
          policy.pii_mode,
          policy.prompt_injection_mode,
          policy.content_safety_mode,
          policy.output_policy_mode,
          policy.rag_exfiltration_mode};
}

domain::SecurityPolicyMode GuardrailModes::mode_for(GuardrailCheck check) const {
  switch (check) {
    case GuardrailCheck::PiiInput:
      return pii_input_mode;
    case GuardrailCheck::PiiOutput:
      return pii_output_mode;
    case GuardrailCheck::PromptInjectionInput:
      return prompt_injection_mode;
    case GuardrailCheck::ContentSafetyInput:
      return content_safety_mode;
    case GuardrailCheck::ContentSafetyOutput:
      return output_policy_mode;
    case GuardrailCheck::DataExfiltrationRag:
      return rag_exfiltration_mode;
  }
  std::unreachable();
}

// Skips white-space code points, then takes everything up to the next one, returning nullopt at
// the end. A byte that does not decode advances by one, so each loop always moves forward.
std::optional<std::string_view> WordSource::next() {
  // Ill-formed bytes are not white space: they belong to the word around them.
  auto white_at = [&](std::size_t pos) -> std::size_t {
    const auto cp = common::decode_code_point(text_, pos);
    if (cp && common::is_white_space(cp->code_point)) return cp->length;
    return 0;
  };
  while (pos_ < text_.size()) {
    const std::size_t n = white_at(pos_);
    if (n == 0) break;
    pos_ += n;
  }
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && white_at(pos_) == 0) {
    const auto cp = common::decode_code_point(text_, pos_);
    pos_ += cp ? cp->length : 1;
  }
  return text_.substr(start, pos_ - start);
}

bool is_email_token(std::string_view token) {
  while (!token.empty() &&
         guardrails_local::is_ascii_punctuation(static_cast<unsigned char>(token.front()))) {
    token.remove_prefix(1);
  }
  while (!token.empty() &&
         guardrails_local::is_ascii_punctuation(static_cast<unsigned char>(token.back()))) {
    token.remove_suffix(1);
  }
  if (token.empty()) return false;
  const auto at = token.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view domain = token.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.');
}

std::optional<std::string> next_redacted_email_token(WordSource& words) {
  const auto word = words.next();
  if (!word) return std::nullopt;
  if (!is_email_token(*word)) return std::string(*word);
  std::size_t start = word->size();
  while (start > 0) {
    const auto c = static_cast<unsigned char>((*word)[start - 1]);
    if (!guardrails_local::is_ascii_punctuation(c) || c == ']') break;
    --start;
  }
  std::string out(guardrails_local::kRedactedEmail);
  out += word->substr(start);
  return out;
}

// Only PII checks rewrite. The word pass turns every white-space run, newlines included, into one
// space and drops leading and trailing white space, even when no e-mail is found.
void redact_guardrail_text(GuardrailCheck check, std::string& text) {
  if (!guardrails_local::is_pii_check(check)) return;
  std::string joined;
  joined.reserve(text.size());
  WordSource words(text);
  bool first = true;
  while (auto token = next_redacted_email_token(words)) {
    if (!first) joined += ' ';
    first = false;
    joined += *token;
  }
  // Phone characters are ASCII, so a byte walk never splits a multi-byte character.
  std::string out;
  out.reserve(joined.size());
  std::size_t run_start = 0;
  std::size_t run_len = 0;
  // For example, "call 555 123 4567 now" has the run " 555 123 4567 " with 10 digits, so it
  // becomes "call[REDACTED:phone]now".
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (guardrails_local::is_phone_char(joined[i])) {
      if (run_len == 0) run_start = i;
      ++run_len;
      continue;
    }
    if (run_len > 0)
      guardrails_local::mask_phone_run(out, std::string_view(joined).substr(run_start, run_len));
    run_len = 0;
    out += joined[i];
  }
  // A run that reaches the end of the text is handled after the loop.
  if (run_len > 0)
    guardrails_local::mask_phone_run(out, std::string_view(joined).substr(run_start, run_len));
  text = std::move(out);
}

// E-mails are counted per word, but a phone is flagged from the digit total of the whole text. So
// seven digits spread across unrelated words still give one "phone" match.
std::vector<GuardrailMatch> heuristic_guardrail_scan(GuardrailCheck check, std::string_view text) {
  std::vector<GuardrailMatch> found;
  switch (check) {
    case GuardrailCheck::PiiInput:
    case GuardrailCheck::PiiOutput: {
      std::uint32_t emails = 0;
      WordSource words(text);
      while (auto word = words.next()) {
        if (is_email_token(*word)) ++emails;
      }
      if (emails > 0) found.push_back({"email", emails});
      const auto digits = std::ranges::count_if(text, [](char c) { return c >= '0' && c <= '9'; });
      if (static_cast<std::size_t>(digits) >= guardrails_local::kPhoneDigits)
        found.push_back({"phone", 1});
      break;
    }
    case GuardrailCheck::PromptInjectionInput:
      if (auto n = guardrails_local::count_phrases(text, guardrails_local::kPromptInjectionPhrases);
          n > 0) {
        found.push_back({"prompt_injection", n});
      }
      break;
    case GuardrailCheck::ContentSafetyInput:
    case GuardrailCheck::ContentSafetyOutput:
      if (auto n = guardrails_local::count_phrases(text, guardrails_local::kContentSafetyPhrases);
          n > 0) {
        found.push_back({"content_safety", n});
      }
      break;
    case GuardrailCheck::DataExfiltrationRag:
      if (auto n = guardrails_local::count_phrases(text, guardrails_local::kRagExfiltrationPhrases);
          n > 0) {
        found.push_back({"rag_exfiltration", n});
      }
      break;
  }
  return found;
}

// matches_count sums the counts over all kinds, so email 2 and phone 1 give 3; match_types lists
// the kinds in scan order.
std::string guardrail_event_metadata(GuardrailCheck check, domain::SecurityPolicyMode mode,
                                     const std::vector<GuardrailMatch>& matches) {
  std::uint64_t total = 0;
  for (const auto& m : matches) total += m.count;
  std::string out = "{\"category\":";
  common::append_json_string(out, guardrail_check_id(check));
  out += ",\"mode\":";
  common::append_json_string(out, mode.text());
  out += ",\"matches_count\":";
  common::append_json_uint(out, total);
  out += ",\"match_types\":[";
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out += ',';
    common::append_json_string(out, matches[i].kind);
  }
  out += "]}";
  return out;
}

// Off returns before scanning. Under Log, Block and Redact, any match is recorded before the
// verdict. A failed record is only logged and never changes the verdict. Redact on a non-PII check
// passes the text unchanged.
Awaitable<GuardrailVerdict> evaluate_guardrail(SecurityEventRepo& events,
                                               const GuardrailSubject& subject,
                                               GuardrailCheck check,
                                               domain::SecurityPolicyMode mode, std::string& text) {
  if (mode == domain::SecurityPolicyMode::Off) co_return GuardrailVerdict::Pass;
  const auto matches = heuristic_guardrail_scan(check, text);
  if (matches.empty()) co_return GuardrailVerdict::Pass;
  co_await record_guardrail_event(events, subject, check, mode, matches);

  switch (mode) {
    case domain::SecurityPolicyMode::Off:
    case domain::SecurityPolicyMode::Log:
      co_return GuardrailVerdict::Pass;
    case domain::SecurityPolicyMode::Block:
      co_return GuardrailVerdict::Block;
    case domain::SecurityPolicyMode::Redact:
      redact_guardrail_text(check, text);
      co_return GuardrailVerdict::Pass;
  }
  std::unreachable();
}

Awaitable<void> record_guardrail_event(SecurityEventRepo& events, const GuardrailSubject& subject,
                                       GuardrailCheck check, domain::SecurityPolicyMode mode,
                                       const std::vector<GuardrailMatch>& matches) {
  NewSecurityEvent event;
  event.organization_id = subject.organization_id;
  // An empty request_id leaves the event's field unset; the other subject fields are copied as
  // given.
  if (!subject.request_id.empty()) event.request_id = subject.request_id;
  event.api_key_id = subject.api_key_id;
  event.user_id = subject.user_id;
  event.event_kind = std::string(guardrail_event_kind(check));
  event.severity = guardrails_local::severity_for(mode);
  event.decision = guardrails_local::decision_for(mode);
  event.rule_id = std::string(guardrail_check_id(check));
  event.metadata = guardrail_event_metadata(check, mode, matches);
  auto recorded = co_await events.record(std::move(event));
  // The failure is logged and not passed on, so callers continue as if it were recorded.
  if (!recorded) {
    logging::error("chat.security_llm", "no se pudo registrar security_event LLM",
                   {{"category", guardrail_check_id(check)},
                    {"reason", recorded.error().display()}});
  }
}

}  // namespace kestro::app
