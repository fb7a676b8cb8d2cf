#pragma once

// The curated catalog built into the program. At start-up the document is signed with a seed
// that is built in as well; every fetch then verifies that signature over the document before
// parsing it. The signature detects corruption of the program's own copy; it says nothing about
// where a catalog came from (whoever holds the program holds the seed). A catalog fetched from
// elsewhere must be checked against a pinned public key instead.

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "application/ports/curated_catalog_source.hpp"
#include "infra/catalog_sync/ed25519.hpp"

namespace kestro::infra {

inline constexpr std::string_view kOfflineCatalogSourceUrl = "offline://fixture";

// The built-in catalog document, compact JSON: version "2026.05.1", two providers, four models.
std::string_view builtin_catalog_document();

class OfflineCatalogSource final : public app::CuratedCatalogSource {
 public:
  // Serves `document` under `signature` (the signature text as kept: unpadded base64url),
  // checked with `public_key` on every fetch.
  OfflineCatalogSource(std::string document, std::string signature, Ed25519PublicKey public_key);

  // app::CuratedCatalogSource
  app::Awaitable<FetchResult> fetch() override;

  // What fetch() returns, synchronously.
  FetchResult fetch_now() const;

  const std::string& document() const { return document_; }
  const std::string& signature() const { return signature_; }
  const Ed25519PublicKey& public_key() const { return public_key_; }

 private:
  std::string document_;
  std::string signature_;
  Ed25519PublicKey public_key_;
};

// The start-up construction: signs the built-in document with the built-in seed. The seed copy
// and the private key are wiped once the signature exists. Fails only when OpenSSL does, with
// "signature operation failed".
std::expected<std::shared_ptr<OfflineCatalogSource>, std::string> sign_offline_catalog();

// The same over any document and seed (tests sign their own documents with their own seeds).
std::expected<std::shared_ptr<OfflineCatalogSource>, std::string> sign_catalog_document(
    std::string document, std::span<const std::uint8_t, 32> seed);

// Whether `signature_text` (white space around it trimmed, then strict unpadded base64url of 64
// bytes) signs `document` under `public_key`. An empty document is an error
// ("payload canónico vacío"), as is an OpenSSL failure.
std::expected<bool, std::string> verify_catalog_signature(const Ed25519PublicKey& public_key,
                                                          std::string_view document,
                                                          std::string_view signature_text);

}  // namespace kestro::infra
