/*
 * Stores document bytes as files under a root directory, with one subdirectory per knowledge space
 * and one file per document id. The coroutine methods move their arguments into helper coroutines.
 * These run the matching blocking method on a two-thread CpuPool, so file system calls stay off
 * the caller's executor. put writes a unique hidden temporary file, syncs it, renames it over the
 * final name, and then syncs the directory, plus the root when the space directory is new. get
 * reads the whole file, and remove unlinks it, treating an absent file as done.
 * DisabledDocumentStorage answers every call with unavailable.
 */
#include "infra/storage/local_filesystem_storage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "domain/ids.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::infra {
namespace local_filesystem_storage_local {
namespace {

using app::DocumentStorageError;
using Storage = app::DocumentStorage;

// Size of the pool that build_document_storage gives each storage; all blocking file work runs on
// these threads.
constexpr std::size_t kFileThreads = 2;
constexpr std::string_view kLogTarget = "kestro_infra::storage";

// Text for an errno value, taken from the system error category.
std::string os_message(int err) { return std::system_category().message(err); }

// Maps an OS error to an internal storage error that carries its text.
DocumentStorageError internal(int err) { return DocumentStorageError::internal(os_message(err)); }

// Closes the descriptor when the scope ends, whatever path it takes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // Negative means never opened or already closed by close(), so the descriptor is not closed
    // twice.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's error (a deferred write error shows here): 0 or errno.
  int close() {
    // The descriptor is marked closed before close runs, so the destructor skips it even when
    // close fails.
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

bool well_formed(std::string_view space, std::string_view document) {
  // Both ids must pass the format check for their prefix before they are joined into a path.
  return domain::check_id_format(space, "ks").has_value() &&
         domain::check_id_format(document, "doc").has_value();
}

void log_sync_failure(const std::string& dir, int err) {
  logging::error(kLogTarget, "document storage directory sync failed",
                 {{"directory", dir}, {"error", os_message(err)}});
}

int sync_directory(const std::string& dir) {
  // A directory has to be opened before it can be fsynced; O_DIRECTORY makes a non-directory fail
  // here.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  // The result of close is returned, so a late error is not lost.
  return fd.close();
}

// Makes `dir` and its missing ancestors with mode 0700; existing directories are left as they are.
// 0 or errno; `created` tells whether `dir` itself was made.
int make_directories(const std::string& dir, bool& created) {
  created = false;
  // The directory itself is tried first, so the common case costs one call.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
    return 0;
  }
  int err = errno;
  // The parent is missing: make it, then try this directory again.
  if (err == ENOENT) {
    const auto slash = dir.find_last_of('/');
    // With no slash, or only the leading one, there is no parent left to create, so ENOENT is
    // returned.
    if (slash == std::string::npos || slash == 0) return err;
    bool parent_created = false;
    // For /a/b/c with /a missing, the recursion makes /a, then /a/b, and the retry below makes
    // /a/b/c.
    if (int perr = make_directories(dir.substr(0, slash), parent_created); perr != 0) return perr;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      created = true;
      return 0;
    }
    // Another writer may have made it between the calls; EEXIST is handled below.
    err = errno;
  }
  // EEXIST is not enough on its own, because the name could be a file, so stat decides.
  if (err != EEXIST) return err;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // On failure the empty string is returned as the digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return hex;
  }
  hex.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// A name beside the final one that no id can take (ids never begin with '.'), unique across the
// threads and processes that may write the same document at once.
std::string temporary_name(const std::string& dir, std::string_view document) {
  static std::atomic<std::uint64_t> counter{0};
  // The pid separates processes, the counter separates threads within one process, and the clock
  // tick separates processes that reuse a pid.
  const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
  return dir + "/." + std::string(document) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(tick);
}

// 0 or errno.
int write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked; the loop writes the rest and retries after a
    // signal.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes, syncs and closes the temporary file; 0 or errno. The caller removes it on failure.
int write_temporary(const std::string& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses an existing name instead of writing into another writer's file, and mode 0600
  // keeps it private.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  if (int err = write_all(fd.get(), bytes); err != 0) return err;
  // The bytes reach disk before the rename makes them visible under the final name.
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

// The coroutines own their arguments and borrow only the storage, which outlives every call.
app::Awaitable<Storage::PutResult> run_put(const LocalFilesystemStorage& storage,
                                           runtime::CpuPool& files, std::string space,
                                           std::string document, app::DocumentBytes bytes) {
  // Captures the coroutine's own copies by reference; they live in the frame until run_on returns.
  auto work = [&] { return storage.put_blocking(space, document, bytes.view()); };
  // Suspends until a pool thread returns the blocking result.
  Storage::PutResult result = co_await runtime::run_on(files, std::move(work));
  co_return result;
}

app::Awaitable<Storage::GetResult> run_get(const LocalFilesystemStorage& storage,
                                           runtime::CpuPool& files, std::string space,
                                           std::string document) {
  auto work = [&] { return storage.get_blocking(space, document); };
  Storage::GetResult result = co_await runtime::run_on(files, std::move(work));
  co_return result;
}

app::Awaitable<Storage::RemoveResult> run_remove(const LocalFilesystemStorage& storage,
                                                 runtime::CpuPool& files, std::string space,
                                                 std::string document) {
  auto work = [&] { return storage.remove_blocking(space, document); };
  Storage::RemoveResult result = co_await runtime::run_on(files, std::move(work));
  co_return result;
}

DocumentStorageError invalid_id() {
  return DocumentStorageError::internal(std::string(kStorageInvalidIdText));
}

DocumentStorageError not_configured() {
  return DocumentStorageError::unavailable(std::string(kStorageNotConfiguredText));
}

}  // namespace
}  // namespace local_filesystem_storage_local

// A null sync function selects the real directory fsync. Trailing slashes are trimmed, so
// "/srv/docs//" becomes "/srv/docs", while "/" stays "/".
LocalFilesystemStorage::LocalFilesystemStorage(std::string root,
                                               std::shared_ptr<runtime::CpuPool> files,
                                               DirectorySync sync_directory)
    : root_(std::move(root)),
      files_(std::move(files)),
      sync_directory_(sync_directory ? sync_directory
                                     : &local_filesystem_storage_local::sync_directory) {
  // "/srv/docs/" and "/srv/docs" name one root; joining adds the separator.
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

LocalFilesystemStorage::~LocalFilesystemStorage() = default;

app::Awaitable<app::DocumentStorage::PutResult> LocalFilesystemStorage::put(
    std::string knowledge_space_id, std::string document_id, app::DocumentBytes bytes) {
  // files_ is dereferenced and the pool is borrowed by the coroutine, so the storage must outlive
  // the returned awaitable.
  return local_filesystem_storage_local::run_put(*this, *files_, std::move(knowledge_space_id),
                                                 std::move(document_id), std::move(bytes));
}

app::Awaitable<app::DocumentStorage::GetResult> LocalFilesystemStorage::get(
    std::string knowledge_space_id, std::string document_id) {
  return local_filesystem_storage_local::run_get(*this, *files_, std::move(knowledge_space_id),
                                                 std::move(document_id));
}

app::Awaitable<app::DocumentStorage::RemoveResult>
LocalFilesystemStorage::remove(std::string knowledge_space_id, std::string document_id) {
  return local_filesystem_storage_local::run_remove(*this, *files_, std::move(knowledge_space_id),
                                                    std::move(document_id));
}

auto LocalFilesystemStorage::put_blocking(std::string_view space, std::string_view document,
                                          std::span<const std::uint8_t> bytes) const
    -> PutResult {
  if (!local_filesystem_storage_local::well_formed(space, document))
    return std::unexpected(local_filesystem_storage_local::invalid_id());
  // A root of "/" is replaced by "" so the join does not give "//": root /srv/docs and space S
  // give /srv/docs/S.
  const std::string dir = (root_ == "/" ? "" : root_) + "/" + std::string(space);
  bool dir_created = false;
  if (int err = local_filesystem_storage_local::make_directories(dir, dir_created); err != 0) {
    // Failing to create the space directory is reported as unavailable, not internal.
    return std::unexpected(app::DocumentStorageError::unavailable(
        local_filesystem_storage_local::os_message(err)));
  }
  const std::string path = dir + "/" + std::string(document);
  const std::string temporary = local_filesystem_storage_local::temporary_name(dir, document);
  // The temporary file sits in the same directory as the final one, so the rename stays within one
  // file system.
  int err = local_filesystem_storage_local::write_temporary(temporary, bytes);
  // rename replaces any existing document atomically, so readers see either the old bytes or the
  // new ones.
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return std::unexpected(local_filesystem_storage_local::internal(err));
  }
  // The rename lasts only once the directory is on disk; so does a new directory's entry. The
  // new bytes are in place either way, so a failed sync is logged, not returned: an error here
  // would tell the caller nothing was stored when the file already holds the new bytes.
  if (int sync_err = sync_directory_(dir); sync_err != 0) {
    local_filesystem_storage_local::log_sync_failure(dir, sync_err);
  }
  // A new space directory lasts only once its entry in the root is synced.
  if (dir_created) {
    if (int sync_err = sync_directory_(root_); sync_err != 0) {
      local_filesystem_storage_local::log_sync_failure(root_, sync_err);
    }
  }
  // Root comes from the configuration, which holds only UTF-8, and ids are ASCII: the path is valid
  // UTF-8 as it stands.
  return app::StoredDocument{path, local_filesystem_storage_local::sha256_hex(bytes), bytes.size()};
}

auto LocalFilesystemStorage::get_blocking(std::string_view space, std::string_view document) const
    -> GetResult {
  if (!local_filesystem_storage_local::well_formed(space, document))
    return std::unexpected(local_filesystem_storage_local::invalid_id());
  const std::string path =
      (root_ == "/" ? "" : root_) + "/" + std::string(space) + "/" + std::string(document);
  // No lock is taken: a concurrent put renames a complete new file in, and this descriptor keeps
  // whichever file it opened.
  local_filesystem_storage_local::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // An absent file is not_found; any other open error is internal.
    if (err == ENOENT)
      return std::unexpected(app::DocumentStorageError::not_found());
    return std::unexpected(local_filesystem_storage_local::internal(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(local_filesystem_storage_local::internal(errno));
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for reserve; the loop reads until read returns 0.
  bytes.reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(local_filesystem_storage_local::internal(errno));
    }
    if (n == 0) break;
    // Appends only the n bytes just read from the chunk.
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

auto LocalFilesystemStorage::remove_blocking(std::string_view space,
                                             std::string_view document) const -> RemoveResult {
  if (!local_filesystem_storage_local::well_formed(space, document))
    return std::unexpected(local_filesystem_storage_local::invalid_id());
  const std::string path =
      (root_ == "/" ? "" : root_) + "/" + std::string(space) + "/" + std::string(document);
  // An already absent document counts as removed, so remove can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(local_filesystem_storage_local::internal(errno));
  return {};
}

app::Awaitable<app::DocumentStorage::PutResult> DisabledDocumentStorage::put(
    std::string, std::string, app::DocumentBytes) {
  // No I/O is done: every call fails at once with unavailable.
  co_return std::unexpected(local_filesystem_storage_local::not_configured());
}

app::Awaitable<app::DocumentStorage::GetResult> DisabledDocumentStorage::get(
    std::string, std::string) {
  co_return std::unexpected(local_filesystem_storage_local::not_configured());
}

app::Awaitable<app::DocumentStorage::RemoveResult>
DisabledDocumentStorage::remove(std::string, std::string) {
  co_return std::unexpected(local_filesystem_storage_local::not_configured());
}

std::shared_ptr<app::DocumentStorage> build_document_storage(
    const std::optional<std::string>& path) {
  // Without a configured path the disabled storage is used, not a default directory.
  if (!path) return std::make_shared<DisabledDocumentStorage>();
  // Each storage gets its own pool of kFileThreads threads.
  return std::make_shared<LocalFilesystemStorage>(
      *path, std::make_shared<runtime::CpuPool>(local_filesystem_storage_local::kFileThreads));
}

}  // namespace kestro::infra
