#pragma once

// Typed identifiers: "<prefix>_<26-character base32 body>", one C++ type per entity kind, so an
// organization id can never be passed where a user id is expected. The body is the lower-case,
// unpadded base32 form of a fresh version-7 UUID. UUID bytes follow creation order within the
// process; the text does not (the digits 2..7 stand for the highest values yet sort first).

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::domain {

// Why a text was refused as an identifier. The codes are part of the contract.
enum class IdFormatError : std::uint8_t { WrongPrefix = 0, WrongLength = 1, InvalidCharacter = 2 };

inline constexpr std::size_t kIdBodyLength = 26;

// 16 bytes as 26 characters of "abcdefghijklmnopqrstuvwxyz234567", most significant bit first,
// no padding; the last character carries the last 3 bits and two zero bits.
std::string encode_id_body(const std::array<std::uint8_t, 16>& bytes);

// Checks, in this order: prefix and "_", total length (prefix + 27), then each body character.
// `prefix` is given without the underscore. Nothing is trimmed or case-folded.
[[nodiscard]] std::expected<void, IdFormatError> check_id_format(std::string_view text,
                                                                 std::string_view prefix);

// A fresh version-7 UUID from the process-wide generator. Any thread.
std::array<std::uint8_t, 16> next_uuid_v7();

namespace detail {
std::ostream& write_id(std::ostream& out, std::string_view text);
}  // namespace detail

// One identifier kind, chosen by `Tag` (prefix, type name, rejection text). The value always
// holds a well-formed text: it is made only by new_id(), parse() or from_string().
template <typename Tag>
class TypedId {
 public:
  static constexpr std::string_view kPrefix = Tag::kPrefix;
  static constexpr std::string_view kTypeName = Tag::kTypeName;
  // Total length in bytes: prefix, "_" and the body.
  static constexpr std::size_t kLength = Tag::kPrefix.size() + 1 + kIdBodyLength;

  // A fresh identifier (`new` is a keyword here). Never fails; any thread.
  static TypedId new_id() {
    std::string text;
    text.reserve(kLength);
    text.append(kPrefix).push_back('_');
    text.append(encode_id_body(next_uuid_v7()));
    return TypedId(std::move(text));
  }

  // Copies `text` when it is a well-formed identifier of this kind.
  [[nodiscard]] static std::expected<TypedId, IdFormatError> parse(std::string_view text) {
    if (auto ok = check_id_format(text, kPrefix); !ok) return std::unexpected(ok.error());
    return TypedId(std::string(text));
  }

  // Takes `text` over without copying when it is a well-formed identifier of this kind.
  [[nodiscard]] static std::expected<TypedId, IdFormatError> from_string(std::string text) {
    if (auto ok = check_id_format(text, kPrefix); !ok) return std::unexpected(ok.error());
    return TypedId(std::move(text));
  }

  // The sentence that names a failed check of this kind, for row decoders; none for the kinds
  // whose callers name the failing column instead.
  static std::optional<std::string_view> rejection_text() {
    if (Tag::kRejectionText.empty()) return std::nullopt;
    return Tag::kRejectionText;
  }

  // The whole identifier, prefix included: what SQL, JSON and logs carry.
  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }
  std::string_view view() const { return text_; }

  friend bool operator==(const TypedId&, const TypedId&) = default;
  friend std::strong_ordering operator<=>(const TypedId& a, const TypedId& b) {
    return a.text_.compare(b.text_) <=> 0;
  }
  friend std::ostream& operator<<(std::ostream& out, const TypedId& id) {
    return detail::write_id(out, id.text_);
  }

 private:
  explicit TypedId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

namespace id_tags {
#define KESTRO_ID_TAG(Type, prefix, rejection)                      \
  struct Type {                                                     \
    static constexpr std::string_view kPrefix = prefix;             \
    static constexpr std::string_view kTypeName = #Type;            \
    static constexpr std::string_view kRejectionText = rejection;   \
  };

KESTRO_ID_TAG(OrgId, "org", "OrgId con formato inválido")
KESTRO_ID_TAG(UserId, "usr", "UserId con formato inválido")
KESTRO_ID_TAG(ApiKeyId, "key", "ApiKeyId con formato inválido")
KESTRO_ID_TAG(SessionId, "ses", "SessionId con formato inválido")
KESTRO_ID_TAG(AuditLogId, "aud", "AuditLogId con formato inválido")
KESTRO_ID_TAG(SecurityEventId, "sec", "SecurityEventId con formato inválido")
KESTRO_ID_TAG(MfaId, "mfa", "MfaId con formato inválido")
KESTRO_ID_TAG(CapabilityOverrideId, "cap", "CapabilityOverrideId con formato inválido")
KESTRO_ID_TAG(ProviderId, "prov", "ProviderId con formato inválido")
KESTRO_ID_TAG(ModelId, "mdl", "ModelId con formato inválido")
KESTRO_ID_TAG(CredentialId, "cred", "CredentialId con formato inválido")
KESTRO_ID_TAG(RequestLogId, "req", "RequestLogId con formato inválido")
KESTRO_ID_TAG(FeedbackId, "fbk", "")
KESTRO_ID_TAG(UsageRecordId, "usg", "UsageRecordId con formato inválido")
KESTRO_ID_TAG(FinancialCapId, "fcp", "FinancialCapId con formato inválido")
KESTRO_ID_TAG(BudgetId, "bgt", "BudgetId con formato inválido")
KESTRO_ID_TAG(KnowledgeSpaceId, "ks", "KnowledgeSpaceId con formato inválido")
KESTRO_ID_TAG(ConversationId, "conv", "ConversationId con formato inválido")
KESTRO_ID_TAG(ConversationMessageId, "msg", "ConversationMessageId con formato inválido")
KESTRO_ID_TAG(DocumentId, "doc", "DocumentId con formato inválido")
KESTRO_ID_TAG(DocumentChunkId, "chk", "DocumentChunkId con formato inválido")
KESTRO_ID_TAG(EmbeddingJobId, "job", "EmbeddingJobId con formato inválido")
KESTRO_ID_TAG(SecurityRuleId, "srl", "SecurityRuleId con formato inválido")
KESTRO_ID_TAG(WebhookId, "whk", "WebhookId con formato inválido")
KESTRO_ID_TAG(WebhookDeliveryId, "wdv", "WebhookDeliveryId con formato inválido")
KESTRO_ID_TAG(OracleEventId, "orc", "")
KESTRO_ID_TAG(CatalogProposalId, "prp", "")
KESTRO_ID_TAG(CatalogSnapshotId, "snp", "")

#undef KESTRO_ID_TAG
}  // namespace id_tags

using OrgId = TypedId<id_tags::OrgId>;
using UserId = TypedId<id_tags::UserId>;
using ApiKeyId = TypedId<id_tags::ApiKeyId>;
using SessionId = TypedId<id_tags::SessionId>;
using AuditLogId = TypedId<id_tags::AuditLogId>;
using SecurityEventId = TypedId<id_tags::SecurityEventId>;
using MfaId = TypedId<id_tags::MfaId>;
using CapabilityOverrideId = TypedId<id_tags::CapabilityOverrideId>;
using ProviderId = TypedId<id_tags::ProviderId>;
using ModelId = TypedId<id_tags::ModelId>;
using CredentialId = TypedId<id_tags::CredentialId>;
using RequestLogId = TypedId<id_tags::RequestLogId>;
using FeedbackId = TypedId<id_tags::FeedbackId>;
using UsageRecordId = TypedId<id_tags::UsageRecordId>;
using FinancialCapId = TypedId<id_tags::FinancialCapId>;
using BudgetId = TypedId<id_tags::BudgetId>;
using KnowledgeSpaceId = TypedId<id_tags::KnowledgeSpaceId>;
using ConversationId = TypedId<id_tags::ConversationId>;
using ConversationMessageId = TypedId<id_tags::ConversationMessageId>;
using DocumentId = TypedId<id_tags::DocumentId>;
using DocumentChunkId = TypedId<id_tags::DocumentChunkId>;
using EmbeddingJobId = TypedId<id_tags::EmbeddingJobId>;
using SecurityRuleId = TypedId<id_tags::SecurityRuleId>;
using WebhookId = TypedId<id_tags::WebhookId>;
using WebhookDeliveryId = TypedId<id_tags::WebhookDeliveryId>;
using OracleEventId = TypedId<id_tags::OracleEventId>;
using CatalogProposalId = TypedId<id_tags::CatalogProposalId>;
using CatalogSnapshotId = TypedId<id_tags::CatalogSnapshotId>;

}  // namespace kestro::domain

template <typename Tag>
struct std::hash<kestro::domain::TypedId<Tag>> {
  std::size_t operator()(const kestro::domain::TypedId<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};
