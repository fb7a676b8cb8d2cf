#pragma once

// Where the key-encryption key comes from, and how its text becomes the 32 key bytes. Every copy
// of the key text and of the decoded bytes lives in SecretBytes, so it is wiped when dropped, on
// success and on every error path.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/ports/secret_bytes.hpp"
#include "infra/secrets/local_kek_secret_provider.hpp"

namespace kestro::infra {

class KeySource {
 public:
  enum class Kind { File, Inline, Absent };

  KeySource() = default;  // Absent
  // A file that holds the base64 text; the path is used as given.
  static KeySource file(std::string path);
  // The base64 text itself. The string passed in is wiped once copied.
  static KeySource inline_text(std::string text);
  static KeySource inline_text(app::SecretBytes text);
  static KeySource absent() { return {}; }

  KeySource(KeySource&&) noexcept = default;
  KeySource& operator=(KeySource&&) noexcept = default;

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }       // File
  const app::SecretBytes& text() const { return text_; }  // Inline

 private:
  Kind kind_ = Kind::Absent;
  std::string path_;
  app::SecretBytes text_;
};

// A key that cannot be loaded: the message and, for text that is not base64, its cause.
struct KekLoadError {
  std::string message;
  std::optional<std::string> cause;

  friend bool operator==(const KekLoadError&, const KekLoadError&) = default;
};

inline constexpr std::string_view kKekFileUnreadable = "KESTRO_MASTER_KEY_FILE inaccesible: ";
inline constexpr std::string_view kKekNotBase64 =
    "KEK no es base64 válido (esperado base64 estándar o URL-safe)";
inline constexpr std::string_view kKekBase64Cause = "base64 inválido: ";

// The 32 key bytes of `text`: white space trimmed at both ends, then standard padded, URL-safe
// padded or URL-safe unpadded base64 (the first that decodes strictly), then exactly 32 bytes.
std::expected<app::SecretBytes, KekLoadError> decode_kek(std::string_view text);

// The key of a File or Inline source (Absent is an error: there is nothing to load).
std::expected<app::SecretBytes, KekLoadError> load_kek(const KeySource& source);

// The provider with the source's key under `key_version`, or, for Absent, the provider without
// key (degraded: every seal and open fails). Used at start-up and twice by the rekey mode.
std::expected<LocalKekSecretProvider, KekLoadError> load_secret_provider(const KeySource& source,
                                                                         std::uint32_t key_version);

}  // namespace kestro::infra
