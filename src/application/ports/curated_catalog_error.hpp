#pragma once

// The failure of the source of the signed curated model catalog.

#include <string>
#include <utility>

namespace kestro::app {

struct CuratedCatalogError {
  enum class Kind { Unavailable, InvalidSignature, InvalidPayload };

  Kind kind = Kind::Unavailable;
  std::string detail;  // InvalidPayload: what is wrong with it

  static CuratedCatalogError unavailable() { return {Kind::Unavailable, {}}; }
  static CuratedCatalogError invalid_signature() { return {Kind::InvalidSignature, {}}; }
  static CuratedCatalogError invalid_payload(std::string text) {
    return {Kind::InvalidPayload, std::move(text)};
  }

  std::string display() const;

  friend bool operator==(const CuratedCatalogError&, const CuratedCatalogError&) = default;
};

}  // namespace kestro::app
