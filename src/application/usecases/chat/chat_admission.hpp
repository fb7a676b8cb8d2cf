#pragma once

// The request checks that run before anything is stored: the two gateway headers, the canonical
// text of the body and its hash, and the routing inputs (mode, tier, model, cost ceiling,
// knowledge space). Pure functions; the use case runs them in order, first failure answers.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/usecases/chat/chat_completions_error.hpp"
#include "application/usecases/chat/chat_request_context.hpp"
#include "domain/enums.hpp"

namespace kestro::app {

using AdmissionResult = std::expected<void, ChatError>;

// The trimmed Idempotency-Key: a value with a byte outside TAB and ' '..'~' counts as absent.
[[nodiscard]] std::expected<std::string, ChatError> idempotency_key_header(
    const std::optional<std::string>& raw);
// The trimmed X-End-User-Id, nullopt when absent (or made of bytes outside TAB and ' '..'~').
[[nodiscard]] std::expected<std::optional<std::string>, ChatError> end_user_id_header(
    const std::optional<std::string>& raw);

// The compact canonical JSON of the body: ten members in a fixed order, values as received, the
// cost ceiling in shortest round-trip form. Its hash fingerprints the request.
std::string canonical_request_text(const ChatRequestBody& body);
// Lower-case hex BLAKE3 of the canonical text (64 characters).
std::string chat_request_hash(const ChatRequestBody& body);
// The cost ceiling as the canonical text writes it: "2.0", "0.05", "1e-7", "1e16".
std::string canonical_cost_text(double value);

[[nodiscard]] AdmissionResult check_requested_mode(const std::vector<domain::RoutingMode>& allowed,
                                                   domain::RoutingMode requested);
[[nodiscard]] std::expected<std::optional<domain::ModelTier>, ChatError> parse_chat_tier(
    const std::optional<std::string>& tier);
// The trimmed model name; nullopt when absent or blank.
std::optional<std::string> requested_model_name(const std::optional<std::string>& model);
[[nodiscard]] AdmissionResult validate_max_cost_usd(std::optional<double> value);
[[nodiscard]] std::expected<std::optional<std::string>, ChatError> parse_knowledge_space_id(
    const std::optional<std::string>& id);
// An empty allowed list allows every space.
[[nodiscard]] AdmissionResult check_knowledge_space_allowed(
    const std::vector<std::string>& allowed, const std::optional<std::string>& id);

// Headers, hash and routing inputs in order, after the scope check: the admission or the first
// refusal.
[[nodiscard]] std::expected<ChatAdmission, ChatError> admit_chat_request(
    const ChatRequestContext& ctx);

}  // namespace kestro::app
