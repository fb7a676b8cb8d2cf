// The translation catalog on temporary directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/i18n/file_i18n_catalog.hpp"
#include "runtime/cpu_pool.hpp"
#include "support/fakes/fake_clock.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace file_i18n_catalog_test {
namespace {

namespace fs = std::filesystem;
using app::I18nBundle;
using app::I18nError;
using app::I18nSource;
using Kind = app::I18nError::Kind;

// mkdtemp replaces the XXXXXX in place with a unique name and creates the directory; a failure
// throws so the test stops before touching any path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestro-i18n-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps remove_all from throwing inside the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates any missing parent directories and writes in binary mode so the bytes on disk are
// exactly content.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under `root`, relative to it.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// A JSON string of exactly `size` bytes.
std::string json_string_of_size(std::size_t size) {
  return "\"" + std::string(size - 2, 'a') + "\"";
}

// ---- payload checks ----

struct PayloadCase {
  std::string name;
  std::string payload;
  std::optional<Kind> error;        // nullopt: accepted
  std::string message_suffix{};     // InvalidJson: how the message ends
  std::string version = "unknown";  // accepted: the version taken
};

// The limit is 524288 bytes, and 524289 bytes of '{' are refused as too large rather than as bad
// JSON, so size comes first. Raw C1 characters and DEL are ControlCharacters, but a raw low
// control character is InvalidJson, and the same character escaped is accepted. Only a top-level
// string "version" is taken; numbers and nested values give "unknown".
const std::vector<PayloadCase> kPayloads = {
    {"ExactlyTheLimit", json_string_of_size(524288), std::nullopt},
    {"OneByteOverTheLimit", json_string_of_size(524289), Kind::PayloadTooLarge},
    {"SizeIsCheckedBeforeJson", std::string(524289, '{'), Kind::PayloadTooLarge},
    {"Empty", "", Kind::InvalidJson, "line 1 column 1"},
    {"ErrorPositionCountsLines", "[1,\n  x]", Kind::InvalidJson, "line 2 column 3"},
    {"TrailingValue", "{}\n{}", Kind::InvalidJson, "line 2 column 1"},
    {"Array", "[1, 2]", std::nullopt},
    {"Number", "3", std::nullopt},
    {"WhiteSpaceBetweenTokens", "\t{\r\n\"version\" :\t\"1.2\"\n}\r\n", std::nullopt, "", "1.2"},
    {"VersionNumber", R"({"version":3})", std::nullopt},
    {"VersionText", R"({"version":"2","x":[]})", std::nullopt, "", "2"},
    {"NestedVersionIgnored", R"({"meta":{"version":"9"}})", std::nullopt},
    {"RawNextLine", "\"a\xc2\x85\"", Kind::ControlCharacters},
    {"RawDelete", "\"a\x7f\"", Kind::ControlCharacters},
    {"RawC1End", "{\"k\":\"\xc2\x9f\"}", Kind::ControlCharacters},
    {"JustAboveC1", "\"\xc2\xa0\"", std::nullopt},
    {"EscapedNextLine", R"("\u0085")", std::nullopt},
    {"RawStartOfHeading", "\"a\x01\"", Kind::InvalidJson},
    {"BadUtf8InString", "\"\xff\"", Kind::InvalidJson},
    {"DeepNesting", std::string(100, '[') + std::string(100, ']'), std::nullopt},
};

class I18nPayload : public testing::TestWithParam<PayloadCase> {};

// For a refused payload the kind must match; for PayloadTooLarge the reported size is the
// payload's length; for InvalidJson only the ending of the message with line and column is pinned.
TEST_P(I18nPayload, IsCheckedInOrder) {
  const PayloadCase& c = GetParam();
  auto checked = validate_i18n_payload(c.payload);
  if (!c.error) {
    EXPECT_TRUE(checked.has_value()) << checked.error().display();
    EXPECT_EQ(i18n_payload_version(c.payload), c.version);
    return;
  }
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind, *c.error);
  if (*c.error == Kind::PayloadTooLarge) {
    EXPECT_EQ(checked.error().size, c.payload.size());
  }
  if (!c.message_suffix.empty()) {
    EXPECT_TRUE(checked.error().detail.ends_with(c.message_suffix)) << checked.error().detail;
  }
}

// The case name becomes the test name, so names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(FileI18nCatalog, I18nPayload, testing::ValuesIn(kPayloads),
                         [](const auto& info) { return info.param.name; });

// ---- override file names ----

TEST(FileI18nCatalog, OverrideFileNamesKeepOnlyLettersDigitsHyphenAndUnderscore) {
  // Characters other than letters, digits, hyphen and underscore are dropped, including dots,
  // slashes, backslashes, colons, percent signs and NUL; letters and digits outside ASCII stay. An
  // empty result is refused, as is anything over 64 characters after filtering: 40 letters plus 40
  // dots filter to 40 and pass, 65 letters fail.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pt-BR", "pt-BR.json"},
      {"es MX", "esMX.json"},
      {"es/../x", "esx.json"},
      {"es.MX", "esMX.json"},
      {"zh_Hant", "zh_Hant.json"},
      {"日本", "日本.json"},
      {"é٣", "é٣.json"},  // Arabic-Indic digit three
      {std::string("a\0b", 3), "ab.json"},
      {"a\\b:c", "abc.json"},
      {"%2e%2e%2f", "2e2e2f.json"},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"../../", std::nullopt},
      {"!?.", std::nullopt},
      {"", std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a') + ".json"},
      {std::string(65, 'a'), std::nullopt},
      {std::string(40, 'a') + std::string(40, '.'), std::string(40, 'a') + ".json"},
  };
  for (const auto& [locale, expected] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(override_file_name(locale), expected);
  }
}

// ---- loading ----

std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(FileI18nCatalog, LoadsOnlyValidFilesNamedDotJson) {
  TempDir root;
  const fs::path dir = root.path() / "bundled";
  write_file(dir / "es.json", R"({"version":"1"})");
  write_file(dir / "es.JSON", R"({"version":"2"})");
  write_file(dir / ".json", "{}");
  write_file(dir / "fr.json.bak", "{}");
  write_file(dir / ".de.json.tmp-0123", "{}");
  write_file(dir / "bad.json", "{");
  write_file(dir / "ctl.json", "\"\x7f\"");
  write_file(dir / "pt.br.json", "[]");
  fs::create_directories(dir / "sub.json");
  std::vector<I18nBundle> out;
  const domain::Timestamp now{std::chrono::seconds(1'800'000'000)};
  load_i18n_dir(dir, I18nSource::Bundled, now, out);

  std::vector<std::string> expected;
  for (const auto& name : listing_order(dir)) {
    if (name == "es.json" || name == "pt.br.json")
      expected.push_back(name.substr(0, name.rfind('.')));
  }
  std::vector<std::string> locales;
  for (const auto& b : out) {
    locales.push_back(b.locale);
    EXPECT_EQ(b.loaded_at, now);
    EXPECT_EQ(b.source, I18nSource::Bundled);
  }
  EXPECT_EQ(locales, expected);

  std::vector<I18nBundle> none;
  // A missing directory and an empty path add nothing and raise nothing.
  load_i18n_dir(root.path() / "missing", I18nSource::Bundled, now, none);
  load_i18n_dir("", I18nSource::Bundled, now, none);
  EXPECT_TRUE(none.empty());
}

// The overrides directory is not created here; the clock starts at 100 seconds and only moves when
// advanced.
struct CatalogFixture {
  TempDir root;
  fs::path bundled = root.path() / "bundled";
  fs::path overrides = root.path() / "overrides";
  std::shared_ptr<testing_support::FakeClock> clock =
      std::make_shared<testing_support::FakeClock>(domain::Timestamp(std::chrono::seconds(100)));
  std::unique_ptr<FileI18nCatalog> make(fs::path overrides_dir) {
    // No pool is passed; catalogs built here are driven only through the *_now calls, and the
    // pool-backed calls get their own catalog at the end of the file.
    return std::make_unique<FileI18nCatalog>(bundled, std::move(overrides_dir), nullptr, clock);
  }
  std::unique_ptr<FileI18nCatalog> make() { return make(overrides); }
};

// A locale present in both directories is listed twice, the bundled entry before the override.
TEST(FileI18nCatalog, ListsBundledFirstAndKeepsLocalesOfBothDirectories) {
  CatalogFixture f;
  write_file(f.bundled / "es.json", R"({"version":"b"})");
  write_file(f.overrides / "es.json", R"({"version":"o"})");
  auto catalog = f.make();
  const auto list = catalog->list_now();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (I18nBundle{"es", "b", f.clock->now(), I18nSource::Bundled}));
  EXPECT_EQ((*list)[1], (I18nBundle{"es", "o", f.clock->now(), I18nSource::Override}));

  // A reload stamps every bundle with the clock's current time, 105 seconds after the advance.
  f.clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(catalog->reload_now().has_value());
  const auto reloaded = catalog->list_now();
  for (const auto& b : *reloaded) EXPECT_EQ(b.loaded_at, f.clock->now());
}

// The put answers with the locale as given, "es MX", but writes esMX.json, creating the overrides
// directory; the listing then reports the filtered name. The file is created with mode 0644.
TEST(FileI18nCatalog, PutWritesTheFilteredNameAndAnswersTheLocaleAsGiven) {
  CatalogFixture f;
  auto catalog = f.make();  // the overrides directory does not exist yet
  const std::string payload = "{\"version\":\"7\",\n \"hola\": \"qué\"}";
  auto put = catalog->put_override_now("es MX", payload);
  ASSERT_TRUE(put.has_value()) << put.error().display();
  EXPECT_EQ(*put, (I18nBundle{"es MX", "7", f.clock->now(), I18nSource::Override}));
  EXPECT_EQ(read_file(f.overrides / "esMX.json"), payload);
  EXPECT_EQ(fs::status(f.overrides / "esMX.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  const auto list = catalog->list_now();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].locale, "esMX");

  // a second write of the locale replaces the file
  ASSERT_TRUE(catalog->put_override_now("esMX", "[]").has_value());
  EXPECT_EQ(read_file(f.overrides / "esMX.json"), "[]");
  EXPECT_EQ(catalog->list_now()->at(0).version, "unknown");
}

// Only override files can be deleted: a bundled locale and a locale that filters to nothing, "!!",
// both come back as not found rather than invalid.
TEST(FileI18nCatalog, DeleteRemovesOnlyOverrideFiles) {
  CatalogFixture f;
  write_file(f.bundled / "es.json", "{}");
  auto catalog = f.make();
  EXPECT_EQ(catalog->delete_override_now("es").error(), I18nError::locale_not_found("es"));
  EXPECT_TRUE(fs::exists(f.bundled / "es.json"));
  EXPECT_EQ(catalog->delete_override_now("!!").error(), I18nError::locale_not_found("!!"));

  ASSERT_TRUE(catalog->put_override_now("pt-BR", "{}").has_value());
  EXPECT_EQ(catalog->list_now()->size(), 2u);
  // "pt/BR" names ptBR.json, which does not exist
  EXPECT_EQ(catalog->delete_override_now("pt/BR").error(), I18nError::locale_not_found("pt/BR"));
  EXPECT_TRUE(fs::exists(f.overrides / "pt-BR.json"));
  ASSERT_TRUE(catalog->delete_override_now("pt-BR").has_value());
  EXPECT_FALSE(fs::exists(f.overrides / "pt-BR.json"));
  EXPECT_EQ(catalog->list_now()->size(), 1u);
}

// The payload is validated before the locale, so "{" under ".." reports InvalidJson; nothing is
// written, not even the overrides directory.
TEST(FileI18nCatalog, RefusedPayloadsAndLocalesTouchNoFile) {
  CatalogFixture f;
  auto catalog = f.make();
  // the payload is judged before the locale
  EXPECT_EQ(catalog->put_override_now("..", "{").error().kind, Kind::InvalidJson);
  EXPECT_EQ(catalog->put_override_now("..", "{}").error(), I18nError::invalid_locale(".."));
  EXPECT_EQ(catalog->put_override_now(std::string(65, 'x'), "{}").error().kind,
            Kind::InvalidLocale);
  EXPECT_FALSE(fs::exists(f.overrides));
}

// Each hostile locale is either refused as InvalidLocale or filtered into a plain name; afterwards
// every entry under the root must lie in overrides and be a regular .json file with a stem.
TEST(FileI18nCatalog, HostileLocalesNeverReachAPathOutsideTheOverridesDirectory) {
  CatalogFixture f;
  auto catalog = f.make();
  const std::vector<std::string> locales = {
      "/",           "..", "../x", "../../etc/passwd",      "a/b",      "..\\..\\w",   "%2e%2e%2fy",
      "..%2F..%2Fz", ".",  "./.",  std::string("n\0ul", 4), "/tmp/abs", "\u2215slash", "..\u2024"};
  for (const auto& locale : locales) {
    SCOPED_TRACE(locale);
    auto put = catalog->put_override_now(locale, "{}");
    if (!put) {
      EXPECT_EQ(put.error().kind, Kind::InvalidLocale);
    }
  }
  for (const auto& entry : tree_of(f.root.path())) {
    SCOPED_TRACE(entry);
    const fs::path p(entry);
    EXPECT_EQ(*p.begin(), "overrides");
  }
  for (const auto& e : fs::directory_iterator(f.overrides)) {
    EXPECT_TRUE(e.is_regular_file());
    EXPECT_TRUE(e.path().filename().string().ends_with(".json"));
    EXPECT_NE(e.path().filename().string(), ".json");
  }
}

// The write goes to a temporary file renamed over es.json, so the symbolic link is replaced and
// the file it pointed to keeps its content.
TEST(FileI18nCatalog, ARenameReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  CatalogFixture f;
  const fs::path outside = f.root.path() / "outside.json";
  write_file(outside, "\"keep\"");
  fs::create_directories(f.overrides);
  fs::create_symlink(outside, f.overrides / "es.json");
  auto catalog = f.make();
  ASSERT_TRUE(catalog->put_override_now("es", "\"new\"").has_value());
  EXPECT_EQ(read_file(outside), "\"keep\"");
  EXPECT_FALSE(fs::is_symlink(f.overrides / "es.json"));
  EXPECT_EQ(read_file(f.overrides / "es.json"), "\"new\"");
}

TEST(FileI18nCatalog, AFailedWriteLeavesNoTemporaryFile) {
  CatalogFixture f;
  // A non-empty directory where the file should go: the rename fails after the temporary
  // file was written.
  write_file(f.overrides / "es.json" / "inner", "x");
  auto catalog = f.make();
  auto put = catalog->put_override_now("es", "{}");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, Kind::Storage);
  // After the failed rename only the entries that existed before remain: no temporary file is left
  // in the overrides directory.
  EXPECT_EQ(tree_of(f.overrides), (std::set<std::string>{"es.json", "es.json/inner"}));
}

// The working directory is moved to the root so any write relative to an empty overrides path
// would show up in the tree; it is restored before the assertions so a failing ASSERT cannot leave
// it changed.
TEST(FileI18nCatalog, WithoutAnOverridesDirectoryNothingIsWritten) {
  CatalogFixture f;
  const fs::path before = fs::current_path();
  fs::current_path(f.root.path());
  auto catalog = f.make(fs::path());
  auto put = catalog->put_override_now("es", "{}");
  auto removed = catalog->delete_override_now("es");
  fs::current_path(before);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), I18nError::storage("directorio de overrides no configurado"));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, Kind::Storage);
  EXPECT_TRUE(tree_of(f.root.path()).empty());
}

// A reader thread reloads and lists while 25 large overrides replace the file; a partially written
// file would fail validation and drop "big" from a listing, counted in missing.
TEST(FileI18nCatalog, AReloadLoopDuringLargeWritesNeverListsAPartialFile) {
  CatalogFixture f;
  auto catalog = f.make();
  // Each payload is about 500030 bytes, long enough to make each write take time while staying
  // under the 524288-byte limit.
  auto payload_of = [](int i) {
    return "{\"version\":\"" + std::to_string(i) + "\",\"pad\":\"" + std::string(500'000, 'p') +
           "\"}";
  };
  ASSERT_TRUE(catalog->put_override_now("big", payload_of(0)).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::atomic<int> lists{0};
  std::thread reader([&] {
    while (!done.load()) {
      (void)catalog->reload_now();
      const auto list = catalog->list_now();
      if (!list || list->size() != 1 || list->front().locale != "big") ++missing;
      ++lists;
    }
  });
  for (int i = 1; i <= 25; ++i) ASSERT_TRUE(catalog->put_override_now("big", payload_of(i)));
  done = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "of " << lists.load() << " lists";
  EXPECT_EQ(catalog->list_now()->front().version, "25");
}

// The pool-backed calls put, list, delete and reload each complete through a one-thread CPU pool.
TEST(FileI18nCatalog, AsyncOperationsRunOnTheCpuPool) {
  CatalogFixture f;
  auto pool = std::make_shared<runtime::CpuPool>(1);
  FileI18nCatalog catalog(f.bundled, f.overrides, pool, f.clock);
  auto put = testing_support::run_blocking(catalog.put_override("de", "{}"));
  ASSERT_TRUE(put.has_value());
  auto list = testing_support::run_blocking(catalog.list());
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE(testing_support::run_blocking(catalog.delete_override("de")).has_value());
  EXPECT_TRUE(testing_support::run_blocking(catalog.reload()).has_value());
}

}  // namespace
}  // namespace file_i18n_catalog_test
}  // namespace kestro::infra
