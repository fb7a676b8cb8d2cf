/*
 * Turns a KeySource into the 32-byte key-encryption key and then into a LocalKekSecretProvider. A
 * File source is read with raw POSIX calls into SecretBytes and checked as UTF-8; an Inline source
 * already holds the text. Both go through decode_kek, which trims white space and tries three
 * base64 alphabets. Absent is an error for load_kek, while load_secret_provider turns it into a
 * provider without key.
 */
#include "infra/secrets/key_source.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace kestro::infra {
namespace key_source_local {
namespace {

constexpr std::size_t kKekLength = 32;

// The returned pointer is copied into the std::string before buf goes out of scope.
std::string os_error_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  return ::strerror_r(err, buf.data(), buf.size());
}

std::unexpected<KekLoadError> unreadable(std::string why) {
  return std::unexpected(KekLoadError{std::string(kKekFileUnreadable) + why, std::nullopt});
}

// The whole file, read straight into wiped memory (no stdio buffer keeps a copy).
std::expected<app::SecretBytes, KekLoadError> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return unreadable(os_error_text(err));
  }
  // A key file is a few dozen bytes; the size is a first guess, the read loop has the last word.
  std::size_t capacity = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256;
  // Sized one past st_size so an unchanged file is read whole without growing: a 45-byte file gets
  // 46 bytes, the first read returns 45 and the second returns 0.
  app::SecretBytes buffer(capacity);
  std::size_t used = 0;
  while (true) {
    // Doubles only when the file proved longer than fstat said, or fstat reported size 0.
    if (used == buffer.size()) {
      app::SecretBytes bigger(buffer.size() * 2);
      std::memcpy(bigger.bytes().data(), buffer.bytes().data(), used);
      buffer = std::move(bigger);  // the old buffer is wiped as it goes
    }
    const ssize_t n = ::read(fd, buffer.bytes().data() + used, buffer.size() - used);
    if (n < 0) {
      // A signal-interrupted read is retried; any other error closes the descriptor before
      // returning.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return unreadable(os_error_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Copies just the used bytes so the result has the file's exact length; the larger buffer is
  // dropped, and wiped, when the function returns.
  app::SecretBytes content = app::SecretBytes::copy_of(buffer.bytes().first(used));
  if (!common::is_valid_utf8(content.view())) {
    return unreadable("el contenido no es texto UTF-8 válido");
  }
  return content;
}

void wipe(std::vector<std::uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace
}  // namespace key_source_local

KeySource KeySource::file(std::string path) {
  KeySource s;
  s.kind_ = Kind::File;
  s.path_ = std::move(path);
  return s;
}

KeySource KeySource::inline_text(std::string text) {
  KeySource s;
  s.kind_ = Kind::Inline;
  s.text_ = app::SecretBytes::copy_of(text);
  // The caller's string is overwritten in place once copied, so the text remains only in
  // SecretBytes.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  return s;
}

KeySource KeySource::inline_text(app::SecretBytes text) {
  KeySource s;
  s.kind_ = Kind::Inline;
  s.text_ = std::move(text);
  return s;
}

std::expected<app::SecretBytes, KekLoadError> decode_kek(std::string_view text) {
  const std::string_view trimmed = common::trim_white_space(text);
  constexpr std::array kVariants = {common::Base64Variant::StandardPadded,
                                    common::Base64Variant::UrlSafePadded,
                                    common::Base64Variant::UrlSafeUnpadded};
  std::string last_error;
  // The first alphabet that decodes decides: a 44-character standard padded key gives 32 bytes at
  // the first try, and a decode of the wrong length returns at once without trying the others.
  for (const auto variant : kVariants) {
    auto decoded = common::base64_decode(trimmed, variant);
    if (!decoded) {
      last_error = std::move(decoded.error());
      continue;
    }
    if (decoded->size() != key_source_local::kKekLength) {
      const std::size_t received = decoded->size();
      // The decoded vector is plain memory, so it is cleansed by hand before returning in both
      // branches.
      key_source_local::wipe(*decoded);
      return std::unexpected(KekLoadError{
          "KEK debe tener " + std::to_string(key_source_local::kKekLength) +
              " bytes después de decodificar base64; recibí " + std::to_string(received) + " bytes",
          std::nullopt});
    }
    app::SecretBytes kek = app::SecretBytes::copy_of(*decoded);
    key_source_local::wipe(*decoded);
    return kek;
  }
  // Reached only when all three alphabets refuse; the cause carries the message from the last,
  // URL-safe unpadded, attempt.
  return std::unexpected(
      KekLoadError{std::string(kKekNotBase64), std::string(kKekBase64Cause) + last_error});
}

std::expected<app::SecretBytes, KekLoadError> load_kek(const KeySource& source) {
  switch (source.kind()) {
    case KeySource::Kind::Absent:
      return std::unexpected(KekLoadError{std::string(kKekAbsentReason), std::nullopt});
    case KeySource::Kind::Inline:
      return decode_kek(source.text().view());
    case KeySource::Kind::File: {
      auto text = key_source_local::read_key_file(source.path());
      if (!text) return std::unexpected(std::move(text.error()));
      return decode_kek(text->view());
    }
  }
  std::unreachable();
}

std::expected<LocalKekSecretProvider, KekLoadError> load_secret_provider(
    const KeySource& source, std::uint32_t key_version) {
  // Unlike load_kek, a missing key is not an error here: it yields the degraded provider.
  if (source.kind() == KeySource::Kind::Absent) {
    return LocalKekSecretProvider::without_kek(key_version);
  }
  auto kek = load_kek(source);
  if (!kek) return std::unexpected(std::move(kek.error()));
  return LocalKekSecretProvider(key_version, std::move(*kek));
}

}  // namespace kestro::infra
