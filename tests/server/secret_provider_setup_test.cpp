// The start-up step of the secret provider: which source wins, how failures read, and the one
// health line.

#include "server/secret_provider_setup.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kestro::server {
namespace secret_provider_setup_test {
namespace {

// Valid key text for tests that need the provider to load; the rows below use other strings to
// reach each failure.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

class SecretProviderSetup : public testing::Test {
 protected:
  SecretProviderSetup() {
    // mkdtemp rewrites the XXXXXX in place and returns this buffer, so dir_ copies it before the
    // buffer goes out of scope.
    char tmpl[] = "/tmp/kestro-kek.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Removes the directory and any key file written into it after each test.
  ~SecretProviderSetup() override { std::filesystem::remove_all(dir_); }
  std::string key_file(const std::string& content) {
    const std::string path = dir_ + "/kek";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned; a second call overwrites the same file.
    std::ofstream(path) << content;
    return path;
  }
  std::string dir_;
};

// Checks the order of sources: a key file, then an inline key, then neither.
TEST_F(SecretProviderSetup, TheFileWinsOverTheInlineKey) {
  ServerConfig config;
  config.key_version = 4;
  config.master_key_file = key_file(kKey + "\n");
  // This value is not base64, so the build succeeding proves the inline key is ignored while a
  // file is set.
  config.master_key = app::SecretBytes::copy_of("this is not base64");  // never decoded
  auto provider = build_secret_provider(config);
  // On failure, prints the first message of the error chain.
  ASSERT_TRUE(provider) << provider.error().chain().front();
  EXPECT_EQ((*provider)->health(), app::SecretProviderHealth::ready());
  EXPECT_EQ((*provider)->key_version(), 4u);

  // With the file gone, the inline key becomes the source.
  config.master_key_file.reset();
  config.master_key = app::SecretBytes::copy_of(kKey);
  provider = build_secret_provider(config);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->health(), app::SecretProviderHealth::ready());

  // With no source, the build still succeeds but the provider reports Degraded instead of failing.
  config.master_key.reset();
  provider = build_secret_provider(config);
  ASSERT_TRUE(provider);
  EXPECT_EQ((*provider)->health().state, app::SecretProviderHealth::State::Degraded);
}

// Each row sets at most one source, and its whole error chain is compared in order.
TEST_F(SecretProviderSetup, AKeyThatCannotBeLoadedStopsStartUpWithItsChain) {
  struct Row {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> inline_key;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {
      {"missing file",
       dir_ + "/nope",
       std::nullopt,
       {"KESTRO_MASTER_KEY_FILE inaccesible: No such file or directory"}},
      {"not base64",
       std::nullopt,
       "%%%%%",
       {"KEK no es base64 válido (esperado base64 estándar o URL-safe)",
        "base64 inválido: invalid length"}},
      {"16 bytes",
       std::nullopt,
       "AAECAwQFBgcICQoLDA0ODw==",
       {"KEK debe tener 32 bytes después de decodificar base64; recibí 16 bytes"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServerConfig config;
    config.master_key_file = r.file;
    // Wraps the key in an optional only when the row has one, so std::nullopt leaves no inline
    // key.
    config.master_key = r.inline_key ? std::optional(app::SecretBytes::copy_of(*r.inline_key))
                                        : std::nullopt;
    auto provider = build_secret_provider(config);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().chain(), r.chain);
  }
}

// A provider whose backend is broken, a state the local provider never reaches.
class FailedProvider final : public app::SecretProvider {
 public:
  // 9 differs from the configured version 2, so the failed row shows that key_version is read from
  // the provider itself.
  std::uint32_t key_version() const override { return 9; }
  app::SecretProviderHealth health() const override {
    return app::SecretProviderHealth::fail("backend caído");
  }
  SealResult seal(app::SecretPurpose, app::SecretBytes) const override {
    return std::unexpected(app::SecretProviderError::no_kek());
  }
  OpenResult open(app::SecretPurpose, std::vector<std::uint8_t>) const override {
    return std::unexpected(app::SecretProviderError::no_kek());
  }
};

// Ready, Degraded and Fail map to INFO, WARN and ERROR, each with key_version and, when not ready,
// a reason field.
TEST_F(SecretProviderSetup, LogsOneHealthLinePerState) {
  ServerConfig config;
  config.key_version = 2;
  config.master_key = app::SecretBytes::copy_of(kKey);
  auto ready = build_secret_provider(config);
  config.master_key.reset();
  // Reuses the same config with the key removed, so both providers report version 2.
  auto degraded = build_secret_provider(config);
  ASSERT_TRUE(ready && degraded);
  const FailedProvider failed;

  struct Row {
    std::string name;
    // Non-owning; the providers built above and the stack object outlive the loop.
    const app::SecretProvider* provider;
    testing_support::CapturedEvent expected;
  };
  const std::vector<Row> rows = {
      {"ready",
       ready->get(),
       {"INFO", "kestro_server", "SecretProvider listo", {{"key_version", "2"}}}},
      {"degraded",
       degraded->get(),
       {"WARN",
        "kestro_server",
        "SecretProvider en estado degradado (no bloqueante en development/test)",
        {{"key_version", "2"},
         {"reason", "KEK ausente: configurar KESTRO_MASTER_KEY o KESTRO_MASTER_KEY_FILE"}}}},
      {"failed",
       &failed,
       {"ERROR",
        "kestro_server",
        "SecretProvider en estado Fail",
        {{"key_version", "9"}, {"reason", "backend caído"}}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh capture per row keeps one row's events out of the next row's count.
    testing_support::LogCapture capture;
    log_secret_provider_health(*r.provider);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, r.expected.level);
    EXPECT_EQ(events[0].target, r.expected.target);
    EXPECT_EQ(events[0].message, r.expected.message);
    EXPECT_EQ(events[0].fields, r.expected.fields);
  }
}

}  // namespace
}  // namespace secret_provider_setup_test
}  // namespace kestro::server
