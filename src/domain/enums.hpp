#pragma once

// The closed word sets of the data model. Each word is what the database's CHECK constraint
// admits and what the API reads and writes; the declaration order is the order of the codes.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "domain/word_enum.hpp"

namespace kestro::domain {

// Users' status.
class UserStatus : public WordEnum<UserStatus> {
 public:
  enum Value : std::uint8_t { Active, Invited, Disabled };
  static constexpr std::array<std::string_view, 3> kWords{"active", "invited", "disabled"};
  constexpr UserStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// A model's tier; also a budget's scope, a chat request's tier, an API key's maximum tier and the
// default tier of the model preferences. Codes order the tiers from smallest to largest, so
// `a <= b` reads "a is at most b".
class ModelTier : public WordEnum<ModelTier> {
 public:
  enum Value : std::uint8_t { Basic, Fast, Balanced, Deep };
  static constexpr std::array<std::string_view, 4> kWords{"basic", "fast", "balanced", "deep"};
  constexpr ModelTier(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Models' locality.
class ModelLocality : public WordEnum<ModelLocality> {
 public:
  enum Value : std::uint8_t { Local, Cloud };
  static constexpr std::array<std::string_view, 2> kWords{"local", "cloud"};
  constexpr ModelLocality(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Models' status.
class ModelStatus : public WordEnum<ModelStatus> {
 public:
  enum Value : std::uint8_t { Active, Inactive, Deprecated };
  static constexpr std::array<std::string_view, 3> kWords{"active", "inactive", "deprecated"};
  constexpr ModelStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Conversation messages' role.
class MessageRole : public WordEnum<MessageRole> {
 public:
  enum Value : std::uint8_t { System, User, Assistant, Tool };
  static constexpr std::array<std::string_view, 4> kWords{"system", "user", "assistant", "tool"};
  constexpr MessageRole(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Severity of security events, security rules and catalog oracle events.
class Severity : public WordEnum<Severity> {
 public:
  enum Value : std::uint8_t { Info, Low, Medium, High, Critical };
  static constexpr std::array<std::string_view, 5> kWords{"info", "low", "medium", "high",
                                                          "critical"};
  constexpr Severity(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Catalog change proposals' status.
class ProposalStatus : public WordEnum<ProposalStatus> {
 public:
  enum Value : std::uint8_t { Pending, Approved, Rejected, Applied, Expired };
  static constexpr std::array<std::string_view, 5> kWords{"pending", "approved", "rejected",
                                                          "applied", "expired"};
  constexpr ProposalStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Knowledge spaces' status.
class KnowledgeSpaceStatus : public WordEnum<KnowledgeSpaceStatus> {
 public:
  enum Value : std::uint8_t { Active, Disabled };
  static constexpr std::array<std::string_view, 2> kWords{"active", "disabled"};
  constexpr KnowledgeSpaceStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Providers' status.
class ProviderStatus : public WordEnum<ProviderStatus> {
 public:
  enum Value : std::uint8_t { Active, Disabled };
  static constexpr std::array<std::string_view, 2> kWords{"active", "disabled"};
  constexpr ProviderStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Provider credentials' status.
class CredentialStatus : public WordEnum<CredentialStatus> {
 public:
  enum Value : std::uint8_t { Active, Invalid, Disabled, Expired };
  static constexpr std::array<std::string_view, 4> kWords{"active", "invalid", "disabled",
                                                          "expired"};
  constexpr CredentialStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Knowledge documents' status.
class DocumentStatus : public WordEnum<DocumentStatus> {
 public:
  enum Value : std::uint8_t {
    Uploaded,
    Extracting,
    Chunking,
    Embedding,
    Indexing,
    Ready,
    Error,
    Quarantined,
    Deleted
  };
  static constexpr std::array<std::string_view, 9> kWords{"uploaded",  "extracting",  "chunking",
                                                          "embedding", "indexing",    "ready",
                                                          "error",     "quarantined", "deleted"};
  constexpr DocumentStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Embedding jobs' status.
class EmbeddingJobStatus : public WordEnum<EmbeddingJobStatus> {
 public:
  enum Value : std::uint8_t { Pending, Running, Succeeded, Failed, Cancelled };
  static constexpr std::array<std::string_view, 5> kWords{"pending", "running", "succeeded",
                                                          "failed", "cancelled"};
  constexpr EmbeddingJobStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// An onboarding step that does not exist, with the text given, so the caller can name it.
struct UnknownOnboardingStep {
  std::string text;
  friend bool operator==(const UnknownOnboardingStep&, const UnknownOnboardingStep&) = default;
};

// The entries of the onboarding state's completed_steps and the step of an onboarding update.
class OnboardingStep : public WordEnum<OnboardingStep> {
 public:
  enum Value : std::uint8_t {
    BootstrapOwner,
    MfaEnrollment,
    FirstProvider,
    FirstCredential,
    FirstModel,
    LocaleTimezone,
    SmokeCall
  };
  static constexpr std::array<std::string_view, 7> kWords{
      "bootstrap_owner", "mfa_enrollment",  "first_provider", "first_credential",
      "first_model",     "locale_timezone", "smoke_call"};
  constexpr OnboardingStep(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }

  // Unlike the other sets, an unknown word is an error carrying a copy of the text.
  static std::expected<OnboardingStep, UnknownOnboardingStep> parse(std::string_view text);
};

// Security rules' family; each family also names a mode column of the security policy (the word
// followed by "_mode").
class SecurityRuleFamily : public WordEnum<SecurityRuleFamily> {
 public:
  enum Value : std::uint8_t { Pii, PromptInjection, ContentSafety, RagExfiltration, OutputPolicy };
  static constexpr std::array<std::string_view, 5> kWords{
      "pii", "prompt_injection", "content_safety", "rag_exfiltration", "output_policy"};
  constexpr SecurityRuleFamily(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// The mode of each guardrail family in a security policy.
class SecurityPolicyMode : public WordEnum<SecurityPolicyMode> {
 public:
  enum Value : std::uint8_t { Off, Log, Block, Redact };
  static constexpr std::array<std::string_view, 4> kWords{"off", "log", "block", "redact"};
  constexpr SecurityPolicyMode(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Webhooks' status.
class WebhookStatus : public WordEnum<WebhookStatus> {
 public:
  enum Value : std::uint8_t { Active, Paused, Disabled };
  static constexpr std::array<std::string_view, 3> kWords{"active", "paused", "disabled"};
  constexpr WebhookStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Webhook deliveries' status.
class WebhookDeliveryStatus : public WordEnum<WebhookDeliveryStatus> {
 public:
  enum Value : std::uint8_t { Pending, Succeeded, Failed, Retrying, Dead };
  static constexpr std::array<std::string_view, 5> kWords{"pending", "succeeded", "failed",
                                                          "retrying", "dead"};
  constexpr WebhookDeliveryStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// API keys' status.
class ApiKeyStatus : public WordEnum<ApiKeyStatus> {
 public:
  enum Value : std::uint8_t { Active, Disabled, Revoked, Expired };
  static constexpr std::array<std::string_view, 4> kWords{"active", "disabled", "revoked",
                                                          "expired"};
  constexpr ApiKeyStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Audit entries' actor_type.
class AuditActorType : public WordEnum<AuditActorType> {
 public:
  enum Value : std::uint8_t { User, ApiKey, System };
  static constexpr std::array<std::string_view, 3> kWords{"user", "api_key", "system"};
  constexpr AuditActorType(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Security events' decision.
class SecurityDecision : public WordEnum<SecurityDecision> {
 public:
  enum Value : std::uint8_t { Allow, Log, Redact, Block };
  static constexpr std::array<std::string_view, 4> kWords{"allow", "log", "redact", "block"};
  constexpr SecurityDecision(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Request logs' status.
class RequestLogStatus : public WordEnum<RequestLogStatus> {
 public:
  enum Value : std::uint8_t { Success, Error, Rejected, Cancelled };
  static constexpr std::array<std::string_view, 4> kWords{"success", "error", "rejected",
                                                          "cancelled"};
  constexpr RequestLogStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// An API key's allowed modes, a request log's requested_mode, the model preferences' default_mode.
class RoutingMode : public WordEnum<RoutingMode> {
 public:
  enum Value : std::uint8_t { Local, Cloud, Auto };
  static constexpr std::array<std::string_view, 3> kWords{"local", "cloud", "auto"};
  constexpr RoutingMode(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Conversations' status.
class ConversationStatus : public WordEnum<ConversationStatus> {
 public:
  enum Value : std::uint8_t { Active, Archived, Deleted };
  static constexpr std::array<std::string_view, 3> kWords{"active", "archived", "deleted"};
  constexpr ConversationStatus(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Capability overrides' effect.
class CapabilityEffect : public WordEnum<CapabilityEffect> {
 public:
  enum Value : std::uint8_t { Grant, Deny };
  static constexpr std::array<std::string_view, 2> kWords{"grant", "deny"};
  constexpr CapabilityEffect(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// MFA enrolments' method.
class MfaMethod : public WordEnum<MfaMethod> {
 public:
  enum Value : std::uint8_t { Totp };
  static constexpr std::array<std::string_view, 1> kWords{"totp"};
  constexpr MfaMethod(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// Providers' kind.
class ProviderKind : public WordEnum<ProviderKind> {
 public:
  enum Value : std::uint8_t { OpenaiCompatible };
  static constexpr std::array<std::string_view, 1> kWords{"openai_compatible"};
  constexpr ProviderKind(Value v) : WordEnum(v) {}
  constexpr operator Value() const { return Value(code()); }
};

// True when one entry of a model's capability list is exactly "embeddings".
bool supports_embeddings(std::span<const std::string> capabilities);

}  // namespace kestro::domain
