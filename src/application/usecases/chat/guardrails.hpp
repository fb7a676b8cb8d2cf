#pragma once

// Heuristic screening of chat texts under the organization's security policy: fixed phrase lists
// and simple e-mail and phone patterns, no model call. A check that finds anything records one
// security event and then, by its mode, lets the text pass, blocks it or redacts it in place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/async.hpp"
#include "domain/enums.hpp"
#include "domain/ids.hpp"
#include "domain/security_policy.hpp"

namespace kestro::app {

class SecurityEventRepo;

enum class GuardrailCheck : std::uint8_t {
  PiiInput,
  PiiOutput,
  PromptInjectionInput,
  ContentSafetyInput,
  ContentSafetyOutput,
  DataExfiltrationRag,
};

// "pii_input", ...: written into every security event of the check.
std::string_view guardrail_check_id(GuardrailCheck check);
// "llm.pii.input", ...
std::string_view guardrail_event_kind(GuardrailCheck check);

// The modes in force for one request.
struct GuardrailModes {
  domain::SecurityPolicyMode pii_input_mode = domain::SecurityPolicyMode::Redact;
  domain::SecurityPolicyMode pii_output_mode = domain::SecurityPolicyMode::Redact;
  domain::SecurityPolicyMode prompt_injection_mode = domain::SecurityPolicyMode::Block;
  domain::SecurityPolicyMode content_safety_mode = domain::SecurityPolicyMode::Log;
  domain::SecurityPolicyMode output_policy_mode = domain::SecurityPolicyMode::Block;
  domain::SecurityPolicyMode rag_exfiltration_mode = domain::SecurityPolicyMode::Block;

  // The built-in policy used when the organization's cannot be loaded. Its output mode is block,
  // unlike a stored policy's default (log).
  static GuardrailModes default_v1() { return {}; }
  static GuardrailModes from_policy(const domain::SecurityPolicy& policy);

  domain::SecurityPolicyMode mode_for(GuardrailCheck check) const;

  friend bool operator==(const GuardrailModes&, const GuardrailModes&) = default;
};

// One finding of a scan: "email", "phone", "prompt_injection", "content_safety" or
// "rag_exfiltration", and how many.
struct GuardrailMatch {
  std::string_view kind;  // a literal
  std::uint32_t count = 0;

  friend bool operator==(const GuardrailMatch&, const GuardrailMatch&) = default;
};

// What the check finds in `text`, in scan order; empty when nothing. No side effect.
std::vector<GuardrailMatch> heuristic_guardrail_scan(GuardrailCheck check, std::string_view text);

// Whether one whitespace-free token is an e-mail address: with ASCII punctuation trimmed from
// both ends, an at sign after the first character whose domain holds a full stop and does not
// begin with one.
bool is_email_token(std::string_view token);

// The words of a UTF-8 text, split at Unicode White_Space; empty words never come out.
class WordSource {
 public:
  explicit WordSource(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The next word of `words`, or nullopt when none is left: an e-mail word becomes
// "[REDACTED:email]" followed by its closing run of ASCII punctuation (']' ends the run), any
// other word comes back as it is.
std::optional<std::string> next_redacted_email_token(WordSource& words);

// Rewrites `text` for the two PII checks (the others leave it alone): e-mail words are masked and
// the words joined by single spaces, then runs of phone characters holding 7 or more digits
// become "[REDACTED:phone]".
void redact_guardrail_text(GuardrailCheck check, std::string& text);

// The security event's metadata object text for one finding.
std::string guardrail_event_metadata(GuardrailCheck check, domain::SecurityPolicyMode mode,
                                     const std::vector<GuardrailMatch>& matches);

// Who the request is, for the security events of its checks.
struct GuardrailSubject {
  domain::OrgId organization_id;
  std::string request_id;
  domain::ApiKeyId api_key_id;
  domain::UserId user_id;
};

enum class GuardrailVerdict : std::uint8_t { Pass, Block };

// Records the security event of `matches` found by `check` in `mode`; a recording failure is
// logged (ERROR "chat.security_llm") and changes nothing.
Awaitable<void> record_guardrail_event(SecurityEventRepo& events, const GuardrailSubject& subject,
                                       GuardrailCheck check, domain::SecurityPolicyMode mode,
                                       const std::vector<GuardrailMatch>& matches);

// Runs one check on `text` (redact mode rewrites it in place). Anything found records one
// security event, awaited; a recording failure is logged and changes nothing. Block when the mode
// is block and something was found. `events`, `subject` and `text` are borrowed: await it.
Awaitable<GuardrailVerdict> evaluate_guardrail(SecurityEventRepo& events,
                                               const GuardrailSubject& subject,
                                               GuardrailCheck check,
                                               domain::SecurityPolicyMode mode, std::string& text);

}  // namespace kestro::app
