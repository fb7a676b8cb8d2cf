/*
 * Serves a catalog document held in memory as a verified, parsed snapshot. The construction
 * helpers sign a document with a 32-byte seed and encode the signature as unpadded base64url. They
 * then hand the document, the signature text and the derived public key to OfflineCatalogSource.
 * Each fetch checks the signature over the stored document, hashes it, then parses it and reads
 * the version, providers and models in that order. The first bad piece ends the fetch with an
 * app::CuratedCatalogError. Signing and verification use the same base64 variant, so a signature
 * made here decodes in the later check.
 */
#include "infra/catalog_sync/offline_catalog_source.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "application/ports/secret_bytes.hpp"
#include "common/base64.hpp"
#include "infra/catalog_sync/catalog_entries.hpp"

namespace kestro::infra {
namespace offline_catalog_source_local {
namespace {

// Members in document order; base URLs and home pages are the providers' public endpoints.
constexpr std::string_view kBuiltinDocument =
    R"({"version":"2026.05.1","providers":[)"
    R"({"external_id":"openai","display_name":"OpenAI","auth_type":"api_key",)"
    R"("base_url_default":"https://api.openai.com/v1","homepage_url":"https://openai.com",)"
    R"("privacy_notes":null},)"
    R"({"external_id":"anthropic","display_name":"Anthropic","auth_type":"api_key",)"
    R"("base_url_default":"https://api.anthropic.com/v1",)"
    R"("homepage_url":"https://www.anthropic.com","privacy_notes":null}],"models":[)"
    R"({"provider_external_id":"openai","external_name":"gpt-4o","display_name":"GPT-4o",)"
    R"("capabilities":["text","vision","tools"],"context_window":128000,)"
    R"("max_output_tokens":4096,"pricing_input":0.005,"pricing_output":0.015,)"
    R"("pricing_input_cached":null,"tokenizer":"cl100k_base","default_tier":"balanced",)"
    R"("status":"active","deprecation_date":null,"retirement_date":null,"homepage_url":null,)"
    R"("docs_url":null},)"
    R"({"provider_external_id":"openai","external_name":"gpt-4o-mini",)"
    R"("display_name":"GPT-4o Mini","capabilities":["text","tools"],"context_window":128000,)"
    R"("max_output_tokens":16384,"pricing_input":0.00015,"pricing_output":0.0006,)"
    R"("pricing_input_cached":null,"tokenizer":"cl100k_base","default_tier":"fast",)"
    R"("status":"active","deprecation_date":null,"retirement_date":null,"homepage_url":null,)"
    R"("docs_url":null},)"
    R"({"provider_external_id":"anthropic","external_name":"claude-sonnet-4-5",)"
    R"("display_name":"Claude Sonnet 4.5","capabilities":["text","vision","tools"],)"
    R"("context_window":200000,"max_output_tokens":8192,"pricing_input":0.003,)"
    R"("pricing_output":0.015,"pricing_input_cached":null,"tokenizer":"anthropic",)"
    R"("default_tier":"balanced","status":"active","deprecation_date":null,)"
    R"("retirement_date":null,"homepage_url":null,"docs_url":null},)"
    R"({"provider_external_id":"anthropic","external_name":"claude-haiku-3-5",)"
    R"("display_name":"Claude Haiku 3.5","capabilities":["text","tools"],)"
    R"("context_window":200000,"max_output_tokens":8192,"pricing_input":0.0008,)"
    R"("pricing_output":0.004,"pricing_input_cached":null,"tokenizer":"anthropic",)"
    R"("default_tier":"fast","status":"active","deprecation_date":null,)"
    R"("retirement_date":null,"homepage_url":null,"docs_url":null}]})";

// Signs only the built-in document, and nothing is verified with it but that signature.
constexpr std::array<std::uint8_t, 32> kBuiltinSeed{
    0x6b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x2d, 0x63, 0x61, 0x74, 0x61, 0x6c, 0x6f, 0x67, 0x2d, 0x6f,
    0x66, 0x66, 0x6c, 0x69, 0x6e, 0x65, 0x2d, 0x73, 0x65, 0x65, 0x64, 0x2d, 0x76, 0x31, 0x2e, 0x30};

// The only error text the signing helpers return; the OpenSSL step named by ed25519_sign is
// dropped.
constexpr std::string_view kSignatureFailure = "signature operation failed";

// The six C white-space bytes; any other byte, non-ASCII ones included, stops the trimming.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimming both ends lets a signature text stored with a trailing newline still decode: "abc\n"
// becomes "abc".
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// "line L column C" of the byte at `offset` (both from 1).
std::string position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// write() reports an error when bytes remain after a complete value, and finish() rejects a
// document that ended early. The position given is how far write() got through the text.
std::expected<boost::json::value, std::string> parse_document(std::string_view text) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) return std::unexpected(ec.message() + " at " + position_of(text, used));
  return parser.release();
}

}  // namespace
}  // namespace offline_catalog_source_local

// A view of static storage, valid for the whole run of the program.
std::string_view builtin_catalog_document() {
  return offline_catalog_source_local::kBuiltinDocument;
}

OfflineCatalogSource::OfflineCatalogSource(std::string document, std::string signature,
                                           Ed25519PublicKey public_key)
    : document_(std::move(document)),
      signature_(std::move(signature)),
      public_key_(public_key) {}

// No suspension point: the whole fetch runs synchronously inside the coroutine.
auto OfflineCatalogSource::fetch() -> app::Awaitable<FetchResult> { co_return fetch_now(); }

auto OfflineCatalogSource::fetch_now() const -> FetchResult {
  using Error = app::CuratedCatalogError;
  // Nothing is parsed before the signature holds: a corrupted copy never reaches the parser.
  auto valid = verify_catalog_signature(public_key_, document_, signature_);
  // A signature that fails to decode arrives as false, while an empty document or an OpenSSL
  // failure arrives as an error. All of them become invalid_signature, so an empty document
  // reports a signature problem rather than a payload one.
  if (!valid || !*valid) return std::unexpected(Error::invalid_signature());
  // The hash covers exactly the bytes just verified; its only failure is OpenSSL's, reported as
  // unavailable.
  auto hash = sha256_hex(document_);
  if (!hash) return std::unexpected(Error::unavailable());

  auto root = offline_catalog_source_local::parse_document(document_);
  if (!root) return std::unexpected(Error::invalid_payload(std::move(root.error())));
  // A root that is not an object leaves object null; the version check below then rejects it
  // before object is used again.
  const auto* object = root->if_object();
  const boost::json::value* version = object ? object->if_contains("version") : nullptr;
  if (!version || !version->is_string()) {
    return std::unexpected(Error::invalid_payload("campo 'version' ausente"));
  }
  domain::CuratedCatalog catalog{.version = std::string(version->get_string())};

  const boost::json::value* providers = object->if_contains("providers");
  if (!providers || !providers->is_array()) {
    return std::unexpected(Error::invalid_payload("campo 'providers' ausente o no es array"));
  }
  // Entries keep their document order. One bad entry fails the whole fetch with that entry's
  // message, which does not say which index failed.
  for (const auto& element : providers->get_array()) {
    auto entry = parse_catalog_provider(element);
    if (!entry) return std::unexpected(Error::invalid_payload(std::move(entry.error())));
    catalog.providers.push_back(std::move(*entry));
  }
  const boost::json::value* models = object->if_contains("models");
  if (!models || !models->is_array()) {
    return std::unexpected(Error::invalid_payload("campo 'models' ausente o no es array"));
  }
  for (const auto& element : models->get_array()) {
    auto entry = parse_catalog_model(element);
    if (!entry) return std::unexpected(Error::invalid_payload(std::move(entry.error())));
    catalog.models.push_back(std::move(*entry));
  }

  // Designated initializers run in order, so version is copied from catalog before catalog is
  // moved. The signature text is returned as stored, untrimmed.
  return app::CuratedSnapshot{.version = catalog.version,
                              .source_url = std::string(kOfflineCatalogSourceUrl),
                              .signature = signature_,
                              .payload_hash = std::move(*hash),
                              .catalog = std::move(catalog)};
}

std::expected<std::shared_ptr<OfflineCatalogSource>, std::string> sign_catalog_document(
    std::string document, std::span<const std::uint8_t, 32> seed) {
  // The seed is used only inside this call and is not kept in the returned source.
  auto signed_document = ed25519_sign(seed, document);
  if (!signed_document)
    return std::unexpected(std::string(offline_catalog_source_local::kSignatureFailure));
  // Unpadded base64url of 64 bytes is 86 characters, the exact form verify_catalog_signature
  // decodes.
  std::string signature =
      common::base64_encode(signed_document->signature, common::Base64Variant::UrlSafeUnpadded);
  return std::make_shared<OfflineCatalogSource>(std::move(document), std::move(signature),
                                                signed_document->public_key);
}

std::expected<std::shared_ptr<OfflineCatalogSource>, std::string> sign_offline_catalog() {
  // A copy that is wiped when it goes out of scope; OpenSSL cleanses its own key on free.
  const app::SecretBytes seed =
      app::SecretBytes::copy_of(offline_catalog_source_local::kBuiltinSeed);
  // The span views the wiped copy, not the constant, and the copy lives until signing has
  // returned.
  return sign_catalog_document(std::string(offline_catalog_source_local::kBuiltinDocument),
                               std::span<const std::uint8_t, 32>(seed.bytes().data(), 32));
}

std::expected<bool, std::string> verify_catalog_signature(const Ed25519PublicKey& public_key,
                                                          std::string_view document,
                                                          std::string_view signature_text) {
  // Checked before decoding, so an empty document is an error even when the signature text is well
  // formed.
  if (document.empty()) return std::unexpected(std::string("payload canónico vacío"));
  auto decoded = common::base64_decode(offline_catalog_source_local::trim(signature_text),
                                       common::Base64Variant::UrlSafeUnpadded);
  // Bad base64 or a decoded length other than 64 gives false rather than an error, so a malformed
  // signature reads the same as a wrong one.
  if (!decoded || decoded->size() != 64) return false;
  return ed25519_verify(public_key, document,
                        std::span<const std::uint8_t, 64>(decoded->data(), 64));
}

}  // namespace kestro::infra
