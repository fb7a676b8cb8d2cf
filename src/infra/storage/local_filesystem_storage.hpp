#pragma once

// Uploaded document bytes on the local disk, at <root>/<knowledge space id>/<document id>. Only
// well-formed "ks_" and "doc_" ids are accepted, so no caller text can reach outside the root.
// Directories are made 0700 and files 0600. A put writes a temporary file beside the final one,
// syncs it, renames it over the final name and syncs the directory: after a crash, and for a
// concurrent get, a document is either the old bytes or the new, never a part. Once renamed the new
// bytes are what is stored: a directory sync that fails then is logged and the put still
// succeeds, so its caller records what the file holds. The file work, which waits on the disk,
// runs on the storage's own threads, never on I/O threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/ports/document_storage.hpp"

namespace kestro::runtime {
class CpuPool;
}  // namespace kestro::runtime

namespace kestro::infra {

// The refusal of a malformed id, after "error interno de storage: ".
inline constexpr std::string_view kStorageInvalidIdText =
    "identificador de knowledge space o documento no válido";
// What every operation of the disabled storage fails with, after "storage no disponible: ".
inline constexpr std::string_view kStorageNotConfiguredText =
    "KESTRO_DOCUMENT_STORAGE_PATH no configurada";

class LocalFilesystemStorage final : public app::DocumentStorage {
 public:
  // Flushes a directory's entries to disk: 0 or errno.
  using DirectorySync = int (*)(const std::string& dir);

  // `root` is an absolute directory, made on the first put when missing; `files` runs the file
  // work. `sync_directory` replaces the fsync of a directory (tests make it fail).
  LocalFilesystemStorage(std::string root, std::shared_ptr<runtime::CpuPool> files,
                         DirectorySync sync_directory = nullptr);
  ~LocalFilesystemStorage() override;

  const std::string& root() const { return root_; }

  // app::DocumentStorage
  app::Awaitable<PutResult> put(std::string knowledge_space_id, std::string document_id,
                                app::DocumentBytes bytes) override;
  app::Awaitable<GetResult> get(std::string knowledge_space_id, std::string document_id) override;
  app::Awaitable<RemoveResult> remove(std::string knowledge_space_id,
                                      std::string document_id) override;

  // The same work on the calling thread.
  PutResult put_blocking(std::string_view knowledge_space_id, std::string_view document_id,
                         std::span<const std::uint8_t> bytes) const;
  GetResult get_blocking(std::string_view knowledge_space_id, std::string_view document_id) const;
  RemoveResult remove_blocking(std::string_view knowledge_space_id,
                               std::string_view document_id) const;

 private:
  std::string root_;
  std::shared_ptr<runtime::CpuPool> files_;
  DirectorySync sync_directory_;
};

// The storage when no document path is configured: every operation fails at once with Unavailable
// and kStorageNotConfiguredText, touching nothing.
class DisabledDocumentStorage final : public app::DocumentStorage {
 public:
  // app::DocumentStorage
  app::Awaitable<PutResult> put(std::string knowledge_space_id, std::string document_id,
                                app::DocumentBytes bytes) override;
  app::Awaitable<GetResult> get(std::string knowledge_space_id, std::string document_id) override;
  app::Awaitable<RemoveResult> remove(std::string knowledge_space_id,
                                      std::string document_id) override;
};

// A LocalFilesystemStorage rooted at `path` with two threads of its own, or the disabled storage
// when there is no path. Does no file work and cannot fail.
std::shared_ptr<app::DocumentStorage> build_document_storage(
    const std::optional<std::string>& path);

}  // namespace kestro::infra
