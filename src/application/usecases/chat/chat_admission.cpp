/*
 * Checks and normalises a chat request before anything is stored: it reads the two gateway
 * headers, writes the body as canonical JSON and hashes it with BLAKE3, then validates the routing
 * inputs. admit_chat_request calls the public checks in a fixed order, stops at the first refusal
 * and copies each accepted value into a ChatAdmission. The helpers in the local namespace are
 * shared by both header readers, so the two headers follow the same byte and length rules. The
 * only state is two function-local empty vectors, which stand in for a caller without a key.
 */
#include "application/usecases/chat/chat_admission.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/json_text.hpp"
#include "common/unicode.hpp"
#include "domain/blake3.hpp"
#include "domain/ids.hpp"

namespace kestro::app {

namespace chat_admission_local {
namespace {

// The limit applies to the trimmed value, so padding around a 128-byte key does not count.
constexpr std::size_t kMaxHeaderBytes = 128;

// Only TAB and visible ASCII with the space; anything else makes the header count as absent.
bool has_header_bytes_only(std::string_view value) {
  // all_of is true for an empty value, so an empty header passes here and is refused later as
  // blank by the trimmed length check.
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Only space and TAB are cut. For example, "  abc\t" gives first=2 and last=4, so substr(2, 3) is
// "abc". An all-blank value gives an empty view.
std::string_view trim_header(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

// An absent value writes the literal null, which the JSON string writer is never asked to produce.
void append_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    common::append_json_string(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace
}  // namespace chat_admission_local

std::expected<std::string, ChatError> idempotency_key_header(
    const std::optional<std::string>& raw) {
  // A header with bad bytes is treated like a missing one, so both give IdempotencyKeyMissing.
  // Blank or over-long values give IdempotencyKeyInvalid.
  if (!raw || !chat_admission_local::has_header_bytes_only(*raw)) {
    return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyKeyMissing));
  }
  const std::string_view trimmed = chat_admission_local::trim_header(*raw);
  if (trimmed.empty() || trimmed.size() > chat_admission_local::kMaxHeaderBytes) {
    return std::unexpected(ChatError::of(ChatError::Kind::IdempotencyKeyInvalid));
  }
  return std::string(trimmed);
}

std::expected<std::optional<std::string>, ChatError> end_user_id_header(
    const std::optional<std::string>& raw) {
  // Unlike the idempotency key, an absent or non-printable end-user header is simply no id and
  // never an error.
  if (!raw || !chat_admission_local::has_header_bytes_only(*raw)) return std::nullopt;
  const std::string_view trimmed = chat_admission_local::trim_header(*raw);
  // A present but blank value is refused. For example, "   " gives EndUserIdInvalid, while an
  // absent header passes.
  if (trimmed.empty() || trimmed.size() > chat_admission_local::kMaxHeaderBytes) {
    return std::unexpected(ChatError::of(ChatError::Kind::EndUserIdInvalid));
  }
  return std::string(trimmed);
}

std::string canonical_cost_text(double value) {
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero and magnitudes in [1e-5, 1e16) use fixed form, and everything else uses exponent form.
  // For example, 2.5e-6 comes back from to_chars as "2.5e-06": the mantissa is "2.5" and the
  // exponent "-06" keeps its '-' and loses the '0', giving "2.5e-6". Likewise "1e+16" becomes
  // "1e16".
  if (magnitude != 0.0 && (magnitude < 1e-5 || magnitude >= 1e16)) {
    // Shortest digits in exponent form, written "2.5e-6" and "1e16": no '+', no zero padding.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e = text.find('e');
    std::string out(text.substr(0, e));
    std::string_view exponent = text.substr(e + 1);
    out += 'e';
    if (exponent.front() == '-') {
      out += '-';
      exponent.remove_prefix(1);
    } else if (exponent.front() == '+') {
      exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out += exponent;
    return out;
  }
  // Fixed form with no precision gives the shortest round-trip digits. For example, 2.0 prints as
  // "2" and gains ".0", while 0.05 stays "0.05".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, static_cast<std::size_t>(res.ptr - buf));
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// Members are written in one fixed order whatever order they arrived in. Text content is escaped
// as a JSON string, while parts content and metadata are pasted in as their stored JSON text.
std::string canonical_request_text(const ChatRequestBody& body) {
  std::string out;
  out.reserve(256);
  out += "{\"model\":";
  chat_admission_local::append_optional_string(out, body.model);
  out += ",\"messages\":[";
  bool first = true;
  for (const ChatMessageInput& m : body.messages) {
    if (!first) out += ',';
    first = false;
    out += "{\"role\":";
    common::append_json_string(out, m.role.text());
    out += ",\"content\":";
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      common::append_json_string(out, *text);
    } else {
      out += std::get<ChatContentParts>(m.content).json;
    }
    out += '}';
  }
  out += "],\"stream\":";
  out += body.stream ? "true" : "false";
  out += ",\"mode\":";
  if (body.mode) {
    common::append_json_string(out, body.mode->text());
  } else {
    out += "null";
  }
  out += ",\"tier\":";
  chat_admission_local::append_optional_string(out, body.tier);
  out += ",\"max_cost_usd\":";
  // A non-finite ceiling writes null, the same as an absent one. validate_max_cost_usd refuses it
  // later in admission.
  if (body.max_cost_usd && std::isfinite(*body.max_cost_usd)) {
    out += canonical_cost_text(*body.max_cost_usd);
  } else {
    out += "null";
  }
  out += ",\"knowledge_space_id\":";
  chat_admission_local::append_optional_string(out, body.knowledge_space_id);
  out += ",\"include_sources\":";
  out += body.include_sources ? "true" : "false";
  out += ",\"conversation_id\":";
  chat_admission_local::append_optional_string(out, body.conversation_id);
  out += ",\"metadata\":";
  out += body.metadata ? *body.metadata : std::string("null");
  out += '}';
  return out;
}

// Two bodies with the same parsed fields hash the same, whatever their original member order or
// spacing.
std::string chat_request_hash(const ChatRequestBody& body) {
  return domain::blake3_hex(canonical_request_text(body));
}

AdmissionResult check_requested_mode(const std::vector<domain::RoutingMode>& allowed,
                                     domain::RoutingMode requested) {
  // An empty allowed list refuses every mode, the opposite of the knowledge-space rule.
  if (std::ranges::find(allowed, requested) == allowed.end()) {
    return std::unexpected(ChatError::of(ChatError::Kind::ModeUnavailable));
  }
  return {};
}

std::expected<std::optional<domain::ModelTier>, ChatError> parse_chat_tier(
    const std::optional<std::string>& tier) {
  // An absent or blank tier means no tier preference. Only a non-blank tier that fails to parse is
  // refused.
  if (!tier) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*tier);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = domain::ModelTier::parse(trimmed);
  if (!parsed) return std::unexpected(ChatError::of(ChatError::Kind::TierInvalid));
  return parsed;
}

std::optional<std::string> requested_model_name(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*model);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

AdmissionResult validate_max_cost_usd(std::optional<double> value) {
  if (!value) return {};
  // Negative zero passes: it compares equal to zero.
  if (!std::isfinite(*value) || *value < 0.0) {
    return std::unexpected(ChatError::of(ChatError::Kind::MaxCostInvalid));
  }
  return {};
}

std::expected<std::optional<std::string>, ChatError> parse_knowledge_space_id(
    const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  const std::string_view trimmed = common::trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed id must pass the domain id format check for the "ks" kind. The trimmed form is
  // what later gets matched against the allowed list.
  if (!domain::check_id_format(trimmed, "ks")) {
    return std::unexpected(ChatError::of(ChatError::Kind::KnowledgeSpaceMalformed));
  }
  return std::string(trimmed);
}

AdmissionResult check_knowledge_space_allowed(const std::vector<std::string>& allowed,
                                              const std::optional<std::string>& id) {
  // No id, or a key with an empty list, passes.
  if (!id || allowed.empty()) return {};
  if (std::ranges::find(allowed, *id) == allowed.end()) {
    return std::unexpected(ChatError::of(ChatError::Kind::KnowledgeSpaceNotAllowed));
  }
  return {};
}

// The order of the checks decides which error a request with several faults gets. Header errors
// come first, then mode, tier, cost ceiling and knowledge space. The hash is computed before any
// routing check.
std::expected<ChatAdmission, ChatError> admit_chat_request(const ChatRequestContext& ctx) {
  ChatAdmission a;
  auto key = idempotency_key_header(ctx.idempotency_key_header);
  if (!key) return std::unexpected(key.error());
  a.idempotency_key = std::move(*key);
  auto end_user = end_user_id_header(ctx.end_user_id_header);
  if (!end_user) return std::unexpected(end_user.error());
  a.end_user_id = std::move(*end_user);
  a.request_hash = chat_request_hash(ctx.body);

  // An absent mode becomes Auto, which must still be in the key's allowed list.
  a.requested_mode = ctx.body.mode.value_or(domain::RoutingMode::Auto);
  // Without a key, the empty lists refuse every mode but would allow any knowledge space.
  static const std::vector<domain::RoutingMode> kNoModes;
  const auto& allowed_modes = ctx.caller.key ? ctx.caller.key->allowed_modes : kNoModes;
  if (auto ok = check_requested_mode(allowed_modes, a.requested_mode); !ok) {
    return std::unexpected(ok.error());
  }
  auto tier = parse_chat_tier(ctx.body.tier);
  if (!tier) return std::unexpected(tier.error());
  a.requested_tier = *tier;
  // The model name never fails. A blank name is just no request.
  a.requested_model = requested_model_name(ctx.body.model);
  if (auto ok = validate_max_cost_usd(ctx.body.max_cost_usd); !ok) {
    return std::unexpected(ok.error());
  }
  // The value is stored as received once it passes, negative zero included.
  a.max_cost_usd = ctx.body.max_cost_usd;
  auto ks = parse_knowledge_space_id(ctx.body.knowledge_space_id);
  if (!ks) return std::unexpected(ks.error());
  static const std::vector<std::string> kNoSpaces;
  const auto& allowed_ks = ctx.caller.key ? ctx.caller.key->allowed_ks : kNoSpaces;
  if (auto ok = check_knowledge_space_allowed(allowed_ks, *ks); !ok) {
    return std::unexpected(ok.error());
  }
  a.knowledge_space_id = std::move(*ks);
  a.stream = ctx.body.stream;
  a.include_sources = ctx.body.include_sources;
  return a;
}

}  // namespace kestro::app
