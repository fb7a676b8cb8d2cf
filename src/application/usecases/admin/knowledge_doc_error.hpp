#pragma once

// The error of the knowledge-document use cases (upload, list, read, delete, reindex and the
// ingestion they run).

#include <cstdint>
#include <string>
#include <utility>

#include "application/ports/repository_error.hpp"

namespace kestro::app {

struct KnowledgeDocError {
  enum class Kind {
    NotFound,
    UnsupportedMimeType,
    TooLarge,
    NotReindexable,
    DuplicateContent,
    Storage,
    Backend,
  };

  Kind kind = Kind::Backend;
  // UnsupportedMimeType: the MIME type; Storage: the storage error's text; Backend: what failed,
  // possibly holding a pipeline code ("EMBEDDING_FAILED") that the routes look for.
  std::string detail;
  std::uint64_t size_bytes = 0;  // TooLarge

  static KnowledgeDocError not_found() { return {Kind::NotFound, {}, 0}; }
  static KnowledgeDocError unsupported_mime_type(std::string mime_type) {
    return {Kind::UnsupportedMimeType, std::move(mime_type), 0};
  }
  static KnowledgeDocError too_large(std::uint64_t size) { return {Kind::TooLarge, {}, size}; }
  static KnowledgeDocError not_reindexable() { return {Kind::NotReindexable, {}, 0}; }
  static KnowledgeDocError duplicate_content() { return {Kind::DuplicateContent, {}, 0}; }
  static KnowledgeDocError storage(std::string text) { return {Kind::Storage, std::move(text), 0}; }
  static KnowledgeDocError backend(std::string text) { return {Kind::Backend, std::move(text), 0}; }

  friend bool operator==(const KnowledgeDocError&, const KnowledgeDocError&) = default;
};

// NotFound stays NotFound; every other case becomes Backend with the display text.
KnowledgeDocError document_error_from_repository(const RepositoryError& error);

}  // namespace kestro::app
