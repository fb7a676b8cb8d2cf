// Document files in a temporary directory: round trips, digests, modes, refused ids, a root
// that is not a directory, and a write that fails half-way.

#include "infra/storage/local_filesystem_storage.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "domain/ids.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/log_capture.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace local_filesystem_storage_test {
namespace {

namespace fs = std::filesystem;
using app::DocumentStorageError;

// Copies the text's bytes; a string_view built with an explicit length keeps embedded NUL bytes.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Computes SHA-256 with OpenSSL and writes it as lowercase hex, 32 bytes giving 64 characters, to
// compare with the digest the storage reports.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type; a failed stat
// fails the test and yields 0 from the zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary directory, removed afterwards, a two-thread CpuPool, and new
// space and document ids.
class LocalFilesystemStorageTest : public testing::Test {
 protected:
  LocalFilesystemStorageTest() {
    // mkdtemp replaces the six X characters in place and creates the directory, so the template
    // has to be a writable local array.
    char tmpl[] = "/tmp/kestro-storage-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // remove_all also clears the nested roots and files that tests create under dir_.
  ~LocalFilesystemStorageTest() override { fs::remove_all(dir_); }

  // Lets a test point storage at a root that is missing, nested, a plain file, or has a trailing
  // slash, all sharing one pool.
  LocalFilesystemStorage storage_at(const fs::path& root) {
    return LocalFilesystemStorage(root.string(), pool_);
  }

  fs::path dir_;
  std::shared_ptr<runtime::CpuPool> pool_ = std::make_shared<runtime::CpuPool>(2);
  const std::string space_ = domain::KnowledgeSpaceId::new_id().str();
  const std::string doc_ = domain::DocumentId::new_id().str();
};

TEST_F(LocalFilesystemStorageTest, PutThenGetRoundTripsWithTheDigestAndPrivateModes) {
  const fs::path root = dir_ / "docs" / "nested";  // made on the first put, as is the space's
  auto storage = storage_at(root);
  // The explicit length of 11 keeps the NUL and 0xff bytes, so the round trip covers bytes that
  // are not text.
  const auto content = bytes_of(std::string_view("hola\0mundo\xff", 11));

  auto stored = testing_support::run_blocking(storage.put(space_, doc_, content));
  ASSERT_TRUE(stored) << stored.error().display();
  const fs::path file = root / space_ / doc_;
  // The stored record is the path root/space/document, the SHA-256 hex of the content, and its
  // size, here 11.
  EXPECT_EQ(*stored, (app::StoredDocument{file.string(), sha256_hex(content), content.size()}));
  EXPECT_EQ(testing_support::run_blocking(storage.get(space_, doc_)), content);
  // The root and the space directory, both created by this put, are 0700; the document is 0600.
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / space_), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Nothing but the document is left in the space's directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / space_), fs::directory_iterator{}), 1);

  // A second put replaces the bytes.
  const auto replacement = bytes_of("otra versión");
  // A second put recomputes the digest for the new bytes and keeps the file at 0600.
  auto again = testing_support::run_blocking(storage.put(space_, doc_, replacement));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content_sha256, sha256_hex(replacement));
  EXPECT_EQ(testing_support::run_blocking(storage.get(space_, doc_)), replacement);
  EXPECT_EQ(mode_of(file), 0600u);
}

// Zero bytes still produce a file: the digest is that of empty input, the file size is 0, and get
// returns an empty vector rather than not_found.
TEST_F(LocalFilesystemStorageTest, EmptyDocumentHasTheEmptyDigest) {
  auto storage = storage_at(dir_);
  auto stored = testing_support::run_blocking(storage.put(space_, doc_, {}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size_bytes, 0u);
  EXPECT_EQ(stored->content_sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::file_size(dir_ / space_ / doc_), 0u);
  EXPECT_EQ(testing_support::run_blocking(storage.get(space_, doc_)), std::vector<std::uint8_t>{});
}

// Removing a document that was never stored succeeds, and after a real removal get is not_found
// again.
TEST_F(LocalFilesystemStorageTest, MissingDocumentIsNotFoundAndRemovingItSucceeds) {
  auto storage = storage_at(dir_);
  EXPECT_EQ(testing_support::run_blocking(storage.get(space_, doc_)),
            std::unexpected(DocumentStorageError::not_found()));
  EXPECT_TRUE(testing_support::run_blocking(storage.remove(space_, doc_)));

  ASSERT_TRUE(testing_support::run_blocking(storage.put(space_, doc_, bytes_of("x"))));
  EXPECT_TRUE(testing_support::run_blocking(storage.remove(space_, doc_)));
  EXPECT_EQ(testing_support::run_blocking(storage.get(space_, doc_)),
            std::unexpected(DocumentStorageError::not_found()));
  EXPECT_TRUE(fs::is_directory(dir_ / space_));  // the space's directory stays
}

// With the root a plain file, directories cannot be made under it; put fails as Unavailable with
// the system's error text after the prefix.
TEST_F(LocalFilesystemStorageTest, RootThatIsAFileMakesPutUnavailable) {
  const fs::path root = dir_ / "plain-file";
  std::ofstream(root) << "not a directory";
  auto storage = storage_at(root);
  auto r = testing_support::run_blocking(storage.put(space_, doc_, bytes_of("x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DocumentStorageError::Kind::Unavailable);
  EXPECT_EQ(r.error().display(), "storage no disponible: Not a directory");
}

// Ids are checked before any filesystem call: each case is refused by put, get and remove with one
// Internal error, and the root is never created.
TEST_F(LocalFilesystemStorageTest, MalformedIdsAreRefusedWithoutTouchingAnything) {
  const fs::path root = dir_ / "root";
  auto storage = storage_at(root);
  const std::string other_space = domain::KnowledgeSpaceId::new_id().str();
  struct Case {
    std::string name;
    std::string space;
    std::string document;
  };
  // Ids carry a prefix for their kind, so a document id in the space slot or a space id in the
  // document slot is refused like traversal, separators, absolute paths, empty and upper-case ids.
  const std::vector<Case> cases = {
      {"parent directory as document", space_, ".."},
      {"parent directory as space", "..", doc_},
      {"path inside the document", space_, other_space + "/" + doc_},
      {"path inside the space", space_ + "/..", doc_},
      {"absolute document", space_, "/etc/passwd"},
      {"absolute space", "/tmp", doc_},
      {"document id with another prefix", space_, other_space},
      {"space id with another prefix", doc_, doc_},
      {"empty document", space_, ""},
      {"document id upper case", space_, "DOC" + doc_.substr(3)},
  };
  const auto refused = std::unexpected(
      DocumentStorageError::internal("identificador de knowledge space o documento no válido"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing_support::run_blocking(storage.put(c.space, c.document, bytes_of("x"))),
              refused);
    EXPECT_EQ(testing_support::run_blocking(storage.get(c.space, c.document)), refused);
    EXPECT_EQ(testing_support::run_blocking(storage.remove(c.space, c.document)), refused);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(LocalFilesystemStorageTest, FailedWriteLeavesTheOldBytesAndNoTemporaryFile) {
  auto storage = storage_at(dir_);
  const auto old_bytes = bytes_of("old");
  // put_blocking and get_blocking run on the calling thread, which matters here because the
  // file-size limit set below applies only to this process.
  ASSERT_TRUE(storage.put_blocking(space_, doc_, old_bytes));
  const std::string fresh_doc = domain::DocumentId::new_id().str();

  // A file-size limit makes the write fail after the first KiB (EFBIG, with SIGXFSZ ignored).
  const auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit drops to 1024 bytes; the hard limit stays, so the old value can be put
  // back.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<std::uint8_t> big(64 * 1024, 'z');
  // One put replaces an existing document and one creates a new one, and each must fail with the
  // 64 KiB write.
  auto replaced = storage.put_blocking(space_, doc_, big);
  auto created = storage.put_blocking(space_, fresh_doc, big);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ::signal(SIGXFSZ, previous_handler);

  // Both failures are Internal, carrying the system's text for EFBIG.
  for (const auto* r : {&replaced, &created}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, DocumentStorageError::Kind::Internal);
    EXPECT_EQ(r->error().display(), "error interno de storage: File too large");
  }
  // The old bytes survive and the space directory holds only doc_, so neither failed write left a
  // file behind.
  EXPECT_EQ(storage.get_blocking(space_, doc_), old_bytes);
  EXPECT_FALSE(fs::exists(dir_ / space_ / fresh_doc));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / space_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{doc_});
}

// A directory sync that fails after the rename: the file already holds the new bytes, so the put
// reports them (its caller records what is stored) and the failure goes to the log.
int failing_sync(const std::string&) { return EIO; }

TEST_F(LocalFilesystemStorageTest, AFailedDirectorySyncAfterTheRenameStillReportsTheStoredBytes) {
  const fs::path root = dir_ / "root";
  // The third constructor argument replaces the directory sync; it returns an errno value, here
  // EIO on every call.
  LocalFilesystemStorage storage(root.string(), pool_, &failing_sync);
  const auto content = bytes_of("nuevo");
  // LogCapture collects the events logged while it is alive.
  testing_support::LogCapture logs;
  auto stored = testing_support::run_blocking(storage.put(space_, doc_, content));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(*stored, (app::StoredDocument{(root / space_ / doc_).string(), sha256_hex(content),
                                          content.size()}));
  EXPECT_EQ(storage.get_blocking(space_, doc_), content);

  // The space's directory and the root (which got the new directory's entry) both failed.
  std::vector<std::string> directories;
  // Every captured event must be this error, carrying the directory that failed and the system's
  // text for EIO.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.level, "ERROR");
    EXPECT_EQ(e.target, "kestro_infra::storage");
    EXPECT_EQ(e.message, "document storage directory sync failed");
    EXPECT_EQ(e.fields.at("error"), "Input/output error");
    directories.push_back(e.fields.at("directory"));
  }
  // The space's directory is synced first and the root second.
  EXPECT_EQ(directories, (std::vector<std::string>{(root / space_).string(), root.string()}));
}

// A trailing slash on the root gives the same storage_uri as without it, with no doubled
// separator.
TEST_F(LocalFilesystemStorageTest, RootWithATrailingSlashNamesTheSameFiles) {
  auto with_slash = LocalFilesystemStorage(dir_.string() + "/", pool_);
  auto stored = testing_support::run_blocking(with_slash.put(space_, doc_, bytes_of("x")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->storage_uri, (dir_ / space_ / doc_).string());
}

// Without a path the factory returns a storage whose put, get and remove all fail as Unavailable
// with the unset-variable message.
TEST(DisabledDocumentStorage, EveryOperationIsUnavailable) {
  const auto storage = build_document_storage(std::nullopt);
  const auto unavailable = std::unexpected(
      DocumentStorageError::unavailable("KESTRO_DOCUMENT_STORAGE_PATH no configurada"));
  const std::string space = domain::KnowledgeSpaceId::new_id().str();
  const std::string doc = domain::DocumentId::new_id().str();
  EXPECT_EQ(testing_support::run_blocking(storage->put(space, doc, bytes_of("x"))), unavailable);
  EXPECT_EQ(testing_support::run_blocking(storage->get(space, doc)), unavailable);
  EXPECT_EQ(testing_support::run_blocking(storage->remove(space, doc)), unavailable);
  EXPECT_EQ(unavailable.error().display(),
            "storage no disponible: KESTRO_DOCUMENT_STORAGE_PATH no configurada");

  // Given a path, the factory yields a LocalFilesystemStorage; the dynamic_cast checks the
  // concrete type.
  EXPECT_NE(dynamic_cast<LocalFilesystemStorage*>(build_document_storage("/srv/docs").get()),
            nullptr);
}

}  // namespace
}  // namespace local_filesystem_storage_test
}  // namespace kestro::infra
