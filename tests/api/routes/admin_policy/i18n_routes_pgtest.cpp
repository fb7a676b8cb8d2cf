// /v1/admin/i18n through the whole router, with the catalog on temporary directories.

#include <stdlib.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "api/routes/admin_policy/admin_policy_harness.hpp"
#include "infra/i18n/file_i18n_catalog.hpp"
#include "support/fakes/fake_clock.hpp"

namespace kestro::api::admin_policy_test {
namespace i18n_routes_pgtest {
namespace {

namespace fs = std::filesystem;

// Tests append the locale straight after the trailing slash, so kOverrides + "es.MX" targets
// /v1/admin/i18n/overrides/es.MX.
const std::string kBundles = "/v1/admin/i18n/bundles";
const std::string kOverrides = "/v1/admin/i18n/overrides/";
const std::string kReload = "/v1/admin/i18n/reload";

// mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so each environment
// gets a fresh root of its own; a failure throws instead of letting the test run against a path it
// does not own.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "kestro-i18n-route-XXXXXX").string();
  // pattern.data() gives a writable buffer, which mkdtemp needs because it changes the template
  // text.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const fs::path& path, std::string_view content) {
  // Parent directories are created first so callers can write into bundled/ or overrides/ before
  // they exist. The stream is a temporary, so it is closed at the end of the statement, before
  // anything reads the file.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Each test builds its own environment: a temporary catalog root with two bundled locales, a fake
// clock, and a full PolicyEnv whose i18n routes use that catalog. Files and load times therefore
// never carry over from one test to another.
struct I18nEnv {
  // with_overrides false gives the catalog an empty path as its overrides directory; the
  // internal-error test uses this.
  explicit I18nEnv(bool with_overrides = true)
      : root(make_temp_dir()),
        clock(std::make_shared<testing_support::FakeClock>(
            domain::Timestamp(std::chrono::seconds(1'780'000'000) + std::chrono::microseconds(5)))) {
    // es gets a string version and en a numeric one, so the listing shows "1.0" for es and
    // "unknown" for en. Both files are written before the catalog is built.
    write_file(root / "bundled" / "es.json", R"({"version":"1.0"})");
    write_file(root / "bundled" / "en.json", R"({"version":1})");
    // The catalog is built before env because PolicyEnvOptions takes this shared pointer.
    catalog = std::make_shared<infra::FileI18nCatalog>(
        root / "bundled", with_overrides ? root / "overrides" : fs::path(), nullptr, clock);
    env = std::make_unique<PolicyEnv>(PolicyEnvOptions{.i18n = catalog});
    // as_owner reads world->owner, so seeding must finish before any request is sent.
    world = env->seed();
  }
  ~I18nEnv() {
    // env is reset before the root is removed, so the server and catalog it holds stop before
    // their files disappear. The error_code overload keeps the destructor from throwing.
    env.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Requests use the seeded owner's token. The content type defaults to text/plain even when the
  // body is JSON.
  TestResponse as_owner(std::string method, std::string target,
                        std::optional<std::string> body = std::nullopt,
                        std::string content_type = "text/plain") {
    return call(*env, std::move(method), std::move(target), world->owner.token, std::move(body),
                std::move(content_type));
  }
  // A non-200 answer is recorded as a failure; the following at() then throws if the body has no
  // "bundles" member.
  boost::json::array bundles() {
    const auto res = as_owner("GET", kBundles);
    EXPECT_EQ(res.status, 200u) << res.body;
    return json_of(res).at("bundles").as_array();
  }

  fs::path root;
  std::shared_ptr<testing_support::FakeClock> clock;
  std::shared_ptr<infra::FileI18nCatalog> catalog;
  std::unique_ptr<PolicyEnv> env;
  std::optional<World> world;  // seeded once the server runs
};

// Each bundle is flattened to "locale/source/version", for example "es/bundled/1.0", so listings
// compare as plain strings in their original order.
std::vector<std::string> summary(const boost::json::array& bundles) {
  std::vector<std::string> out;
  for (const auto& b : bundles) {
    out.push_back(std::string(b.at("locale").as_string()) + "/" +
                  std::string(b.at("source").as_string()) + "/" +
                  std::string(b.at("version").as_string()));
  }
  return out;
}

TEST(I18nRoutes, ListShowsEachBundleWithItsLoadTimeAsNineIntegers) {
  I18nEnv e;
  const auto bundles = e.bundles();
  ASSERT_EQ(bundles.size(), 2u);
  const auto listed = summary(bundles);
  // The two bundled entries are compared as a set, so their order in the listing does not matter
  // here.
  const std::set<std::string> got(listed.begin(), listed.end());
  EXPECT_EQ(got, (std::set<std::string>{"es/bundled/1.0", "en/bundled/unknown"}));
  std::vector<std::string> keys;
  // Keys are collected in JSON order, so this check also fixes the order of the members within a
  // bundle.
  for (const auto& kv : bundles[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"locale", "source", "version", "loaded_at"}));
  // 2026-05-28T20:26:40.000005Z is day 148 of 2026
  EXPECT_EQ(bundles[0].at("loaded_at"), boost::json::parse("[2026,148,20,26,40,5000,0,0,0]"));
}

TEST(I18nRoutes, PutAnswersThePathsLocaleAndListsTheFilteredOne) {
  I18nEnv e;
  // The answer echoes the path's locale "es.MX" as sent, but the file and the listing use "esMX",
  // with the dot dropped.
  const auto res = e.as_owner("PUT", kOverrides + "es.MX", R"({"version":"2"})");
  expect_answer(res, {});
  EXPECT_EQ(json_of(res).at("locale"), "es.MX");
  EXPECT_EQ(json_of(res).at("source"), "override");
  EXPECT_EQ(json_of(res).at("version"), "2");
  EXPECT_TRUE(fs::exists(e.root / "overrides" / "esMX.json"));
  // back() expects the new override to be listed after both bundled entries.
  EXPECT_EQ(summary(e.bundles()).back(), "esMX/override/2");

  // A JSON array body is accepted as an override as well.
  expect_answer(e.as_owner("PUT", kOverrides + "es", "[1, 2]"), {});
  std::vector<std::string> sources;
  for (const auto& b : e.bundles()) {
    if (b.at("locale") == "es") sources.emplace_back(b.at("source").as_string());
  }
  // es is then listed twice, bundled first and override second; the override does not hide the
  // bundled entry.
  EXPECT_EQ(sources, (std::vector<std::string>{"bundled", "override"}));
}

struct PutCase {
  std::string name;
  std::string locale;
  std::string body;
  Expect expect;
  // Used for messages that carry parser detail; the test then also requires the message to end
  // with a period.
  std::string message_prefix{};  // checked instead of the whole message when set
};

const std::vector<PutCase> kPuts = {
    {"ExactlyTheLimit", "es", "\"" + std::string(524286, 'a') + "\"", {}},
    {"OneByteOver",
     "es",
     "\"" + std::string(524287, 'a') + "\"",
     {400, "INVALID_FIELD", "Payload demasiado grande: 524289 bytes (máximo 524288).", "body"}},
    {"EmptyBody", "es", "", {400, "INVALID_FIELD", "", "body"}, "JSON inválido: "},
    {"Trailing", "es", "{} x", {400, "INVALID_FIELD", "", "body"}, "JSON inválido: "},
    {"RawNextLine",
     "es",
     "\"\xc2\x85\"",
     {400, "INVALID_FIELD", "El JSON contiene caracteres de control no permitidos.", "body"}},
    {"EscapedNextLine", "es", R"("\u0085")", {}},
    {"VersionNumberIsUnknown", "es", R"({"version":3})", {}},
    {"OnlyPunctuation", "..", "{}", {400, "INVALID_FIELD", "Locale inválido.", "locale"}},
    {"EncodedSeparatorsOnly",
     "%2F%2E%2E%2F",
     "{}",
     {400, "INVALID_FIELD", "Locale inválido.", "locale"}},
    {"PayloadBeforeLocale", "..", "{", {400, "INVALID_FIELD", "", "body"}, "JSON inválido: "},
    {"LocaleTooLong",
     std::string(65, 'a'),
     "{}",
     {400, "INVALID_FIELD", "Locale inválido.", "locale"}},
};

class I18nPut : public testing::TestWithParam<PutCase> {};

// Each case gets a fresh environment, so whether the overrides directory exists tells whether this
// one PUT wrote anything.
TEST_P(I18nPut, ChecksTheBodyThenTheLocale) {
  const PutCase& c = GetParam();
  I18nEnv e;
  const auto res = e.as_owner("PUT", kOverrides + c.locale, c.body);
  expect_answer(res, c.expect);
  if (!c.message_prefix.empty()) {
    const std::string message(json_of(res).at("error").at("message").as_string());
    EXPECT_TRUE(message.starts_with(c.message_prefix)) << message;
    EXPECT_TRUE(message.ends_with(".")) << message;
  }
  // Only a successful write creates the overrides directory, so a refused PUT must leave it
  // absent.
  const bool written = fs::exists(e.root / "overrides");
  EXPECT_EQ(written, c.expect.status == 200);
}

INSTANTIATE_TEST_SUITE_P(I18nRoutes, I18nPut, testing::ValuesIn(kPuts), case_name<PutCase>);

TEST(I18nRoutes, EncodedSeparatorsInTheLocaleStayInsideTheOverridesDirectory) {
  I18nEnv e;
  // Each of these encoded locales is accepted. Slashes, backslashes, dots and the NUL escape are
  // dropped from the file name: "..%2F..%2Fescape" becomes escape.json inside overrides.
  for (const std::string locale :
       {"..%2F..%2Fescape", "%2e%2e%2fup", "a%2Fb", "%2Ftmp%2Fabs", "..%5C..%5Cwin", "x%00y"}) {
    SCOPED_TRACE(locale);
    expect_answer(e.as_owner("PUT", kOverrides + locale, "{}"), {});
  }
  // After the writes, the root must still hold only bundled and overrides, with no file created
  // above or beside them.
  std::set<std::string> top;
  for (const auto& entry : fs::directory_iterator(e.root)) {
    top.insert(entry.path().filename().string());
  }
  EXPECT_EQ(top, (std::set<std::string>{"bundled", "overrides"}));
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(e.root / "overrides")) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"escape.json", "up.json", "ab.json", "tmpabs.json",
                                          "win.json", "xy.json"}));
}

TEST(I18nRoutes, ABodyBeyondTheServerLimitIsRefusedInPlainText) {
  I18nEnv e;
  // 2'097'153 bytes is one byte past 2'097'152. The server refuses it before the route runs, with
  // a 413 and a plain-text body instead of the JSON error shape.
  const auto res = e.as_owner("PUT", kOverrides + "es", std::string(2'097'153, ' '));
  EXPECT_EQ(res.status, 413u);
  EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(I18nRoutes, DeleteRemovesOverridesOnly) {
  I18nEnv e;
  // A locale that has only a bundled file answers 404 and its bundled file stays on disk. "..."
  // also answers 404 here, not a locale error.
  const Expect not_found{404, "RESOURCE_NOT_FOUND", "Recurso no encontrado."};
  expect_answer(e.as_owner("DELETE", kOverrides + "es"), not_found);
  expect_answer(e.as_owner("DELETE", kOverrides + "..."), not_found);
  EXPECT_TRUE(fs::exists(e.root / "bundled" / "es.json"));
  expect_answer(e.as_owner("PUT", kOverrides + "pt-BR", "{}"), {});
  const auto removed = e.as_owner("DELETE", kOverrides + "pt-BR");
  // A removed override answers 204 with an empty body, and the listing falls back to the two
  // bundled entries.
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  EXPECT_EQ(e.bundles().size(), 2u);
}

TEST(I18nRoutes, ReloadRenewsEveryLoadTimeAndSeesFilesChangedOnDisk) {
  I18nEnv e;
  // The file is written straight to disk, not through the API, so the listing still shows two
  // bundles until the reload.
  write_file(e.root / "overrides" / "fr.json", "{}");
  EXPECT_EQ(e.bundles().size(), 2u);
  // Moving the clock 61 seconds turns 20:26:40 into 20:27:41. Every bundle, changed or not, must
  // carry the new time.
  e.clock->advance(std::chrono::seconds(61));
  const auto res = e.as_owner("POST", kReload);
  EXPECT_EQ(res.status, 204u);
  const auto bundles = e.bundles();
  ASSERT_EQ(bundles.size(), 3u);
  for (const auto& b : bundles) {
    EXPECT_EQ(b.at("loaded_at"), boost::json::parse("[2026,148,20,27,41,5000,0,0,0]"));
  }
}

TEST(I18nRoutes, WithoutAnOverridesDirectoryWritesAnswerInternalError) {
  // With no overrides directory configured, writes and deletes answer 500 while the listing still
  // works.
  I18nEnv e(false);
  const Expect internal{500, "INTERNAL_ERROR", "Error interno."};
  expect_answer(e.as_owner("PUT", kOverrides + "es", "{}"), internal);
  expect_answer(e.as_owner("DELETE", kOverrides + "es"), internal);
  EXPECT_EQ(e.bundles().size(), 2u);
}

TEST(I18nRoutes, CallersWithoutTheCapabilityAreRefused) {
  I18nEnv e;
  // Operator and Viewer are refused on all four routes, and none of the refused writes creates the
  // overrides directory.
  for (const Who who : {Who::Operator, Who::Viewer}) {
    const auto& token = e.world->member(who).token;
    expect_answer(call(*e.env, "GET", kBundles, token), kCapabilityMissing);
    expect_answer(call(*e.env, "PUT", kOverrides + "es", token, "{}"), kCapabilityMissing);
    expect_answer(call(*e.env, "DELETE", kOverrides + "es", token), kCapabilityMissing);
    expect_answer(call(*e.env, "POST", kReload, token), kCapabilityMissing);
  }
  EXPECT_FALSE(fs::exists(e.root / "overrides"));
}

}  // namespace
}  // namespace i18n_routes_pgtest
}  // namespace kestro::api::admin_policy_test
