#pragma once

// The bytes of uploaded knowledge documents, one per (knowledge space id, document id).
// LocalFilesystemStorage in production; DisabledDocumentStorage when no path is configured.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "application/ports/async.hpp"
#include "application/ports/document_storage_error.hpp"

namespace kestro::app {

struct StoredDocument {
  std::string storage_uri;     // where the bytes live (a file path)
  std::string content_sha256;  // 64 lower-case hex digits
  std::uint64_t size_bytes = 0;

  friend bool operator==(const StoredDocument&, const StoredDocument&) = default;
};

// The bytes handed to put, owned in the form they arrived in: a raw request body moves in as
// its string, decoded bytes as their vector, so a document up to the upload limit is never
// copied on its way to the disk. Both conversions are implicit, so callers pass either as is.
class DocumentBytes {
 public:
  DocumentBytes() = default;
  DocumentBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  DocumentBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::span<const std::uint8_t> view() const {
    return std::visit(
        [](const auto& b) {
          return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()),
                                               b.size());
        },
        bytes_);
  }
  std::size_t size() const { return view().size(); }

 private:
  std::variant<std::vector<std::uint8_t>, std::string> bytes_;
};

class DocumentStorage {
 public:
  using PutResult = std::expected<StoredDocument, DocumentStorageError>;
  using GetResult = std::expected<std::vector<std::uint8_t>, DocumentStorageError>;
  using RemoveResult = std::expected<void, DocumentStorageError>;

  virtual ~DocumentStorage() = default;

  // Stores `bytes` under the pair, replacing what was there; a reader sees the old or the new
  // bytes, never a part. Unavailable when the storage's directories cannot be made, Internal for a
  // malformed id or a failed write.
  virtual Awaitable<PutResult> put(std::string knowledge_space_id, std::string document_id,
                                   DocumentBytes bytes) = 0;

  // The stored bytes. NotFound when nothing is stored under the pair; Internal otherwise.
  virtual Awaitable<GetResult> get(std::string knowledge_space_id, std::string document_id) = 0;

  // Removes the stored bytes; removing what is not there succeeds. Internal on failure.
  virtual Awaitable<RemoveResult> remove(std::string knowledge_space_id,
                                         std::string document_id) = 0;
};

}  // namespace kestro::app
