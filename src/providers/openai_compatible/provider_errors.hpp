/*
 * Declares the fixed texts and the constructors that attach them to errors, so every message a
 * caller sees comes from this list and not from a provider's body. The chat texts feed
 * ProviderError through provider_error and its shorthands. The embedding texts feed EmbeddingError
 * through embedding_error, with the kind and retry flag chosen at each call site.
 */
#pragma once

// Every ProviderError and EmbeddingError this client builds, each text written once. The
// provider's own words never enter them.

#include <cstdint>
#include <string_view>

#include "application/ports/embedding_provider.hpp"
#include "application/ports/provider_error.hpp"

namespace kestro::providers::openai {

namespace texts {
// Texts for ProviderError; the first three back cancelled_error, timeout_error and
// unavailable_error.
inline constexpr std::string_view kCancelled = "solicitud al proveedor cancelada";
inline constexpr std::string_view kTimeout = "timeout del proveedor";
inline constexpr std::string_view kUnavailable = "proveedor no disponible";
inline constexpr std::string_view kInvalidRequest = "request invalido";
inline constexpr std::string_view kInvalidChatResponse = "respuesta chat completion invalida";
inline constexpr std::string_view kNoModel = "respuesta sin modelo";
inline constexpr std::string_view kChoiceWithoutMessage = "choice sin message";
inline constexpr std::string_view kUnknownRole = "role de proveedor desconocido";
inline constexpr std::string_view kRejected = "el proveedor rechazo el payload";
inline constexpr std::string_view kAuthFailed = "credencial del proveedor invalida";
inline constexpr std::string_view kModelUnavailable = "modelo no disponible en el proveedor";
inline constexpr std::string_view kRateLimited = "proveedor limito la solicitud";
inline constexpr std::string_view kUnrecognisedError =
    "respuesta de error no reconocida del proveedor";
// Used when a chat answer exceeds the client's response cap.
inline constexpr std::string_view kResponseTooLarge = "respuesta del proveedor demasiado grande";
inline constexpr std::string_view kInvalidChunk = "chunk SSE invalido";
inline constexpr std::string_view kChunkWithoutChoices = "chunk SSE sin choices";
inline constexpr std::string_view kEventWithoutData = "chunk SSE sin data";
inline constexpr std::string_view kEventTooLarge = "evento SSE demasiado grande";

// Texts for EmbeddingError; the client pairs each one with its own kind and retry flag, for
// example the timeout text with Timeout and retryable.
inline constexpr std::string_view kEmbeddingInvalidRequest = "invalid embedding request";
inline constexpr std::string_view kEmbeddingInvalidBody = "invalid embedding body";
inline constexpr std::string_view kEmbeddingTimeout = "embedding provider timeout";
inline constexpr std::string_view kEmbeddingUnavailable = "embedding provider unavailable";
inline constexpr std::string_view kEmbeddingRejected = "embedding provider rejected request";
inline constexpr std::string_view kEmbeddingFailed = "embedding provider failed";
inline constexpr std::string_view kEmbeddingInvalidResponse = "invalid embedding response";
inline constexpr std::string_view kEmbeddingSizeMismatch = "embedding response size mismatch";
inline constexpr std::string_view kEmbeddingTooLarge = "embedding response too large";
}  // namespace texts

// The message is copied into the error, so a view over a temporary string may be passed.
app::ProviderError provider_error(std::string_view message, app::ProviderErrorKind kind,
                                  bool retryable);
// These carry fixed kinds: Cancelled is final, while Timeout and Unavailable are retryable.
app::ProviderError cancelled_error();
app::ProviderError timeout_error();
app::ProviderError unavailable_error();
// Our answer is unreadable (or our request unencodable): never retried.
app::ProviderError malformed_error(std::string_view message);

// Unlike the chat shorthands, every embedding error takes its kind and retry flag from the caller.
app::EmbeddingError embedding_error(std::string_view message, app::EmbeddingErrorKind kind,
                                    bool retryable);

}  // namespace kestro::providers::openai
