/*
 * Keeps a list of translation bundles found as "<locale>.json" files in a bundled directory and an
 * overrides directory, and writes or removes override files. reload_now scans both directories
 * through load_i18n_dir and keeps only files that pass checked_payload. It then swaps the fresh
 * list in under the mutex, and list_now copies it under a shared lock. Writes go through
 * write_atomically and deletions through unlink; each is followed by a reload so the list matches
 * the disk. The awaitable methods run the blocking work on the CPU pool when one was given, and
 * inline otherwise.
 */
#include "infra/i18n/file_i18n_catalog.hpp"

#include <fcntl.h>
#include <locale.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "runtime/cpu_pool.hpp"

namespace kestro::infra {

namespace file_i18n_catalog_local {
namespace {

constexpr std::string_view kLogTarget = "kestro_infra::i18n";
constexpr std::string_view kUnknownVersion = "unknown";
constexpr std::string_view kExtension = "json";
constexpr std::size_t kMaxLocaleBytes = 64;
constexpr std::string_view kNoOverridesDir = "directorio de overrides no configurado";

// The system's message for an errno value, through the system error category.
std::string errno_text(int error) { return std::system_category().message(error); }

// "line L column C" of a byte offset, both counted from 1, columns in bytes.
std::string position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// JSON's four white-space bytes; unlike the catalog source's trim, \f and \v are not allowed after
// a value.
bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// write_some stops after the first complete value instead of failing on what follows, so the loop
// below can report trailing bytes at their own position. finish then rejects a value cut short.
std::expected<boost::json::value, app::I18nError> parse_one_value(std::string_view payload) {
  boost::json::parse_options options;
  // Nesting deeper than 128 arrays or objects is reported as a parse error.
  options.max_depth = 128;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(payload.data(), payload.size(), ec);
  if (ec) {
    return std::unexpected(
        app::I18nError::invalid_json(ec.message() + " at " + position_of(payload, used)));
  }
  for (std::size_t i = used; i < payload.size(); ++i) {
    if (!is_json_white_space(payload[i])) {
      return std::unexpected(
          app::I18nError::invalid_json("trailing characters at " + position_of(payload, i)));
    }
  }
  parser.finish(ec);
  if (ec) {
    return std::unexpected(
        app::I18nError::invalid_json(ec.message() + " at " + position_of(payload, payload.size())));
  }
  return parser.release();
}

// Tab, newline and carriage return are the only C0 controls allowed; DEL and the C1 range 0x80 to
// 0x9F are refused as well.
bool is_forbidden_control(char32_t c) {
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  return c >= 0x7F && c <= 0x9F;
}

// The order of checks fixes which error wins: size, then JSON syntax, then UTF-8, then control
// characters. A payload with both a syntax error and a control character reports the syntax error.
// The size is counted in bytes before any parsing.
std::expected<boost::json::value, app::I18nError> checked_payload(std::string_view payload) {
  if (payload.size() > app::I18nError::kMaxOverrideBytes) {
    return std::unexpected(app::I18nError::payload_too_large(payload.size()));
  }
  auto value = parse_one_value(payload);
  if (!value) return value;
  if (!common::is_valid_utf8(payload)) {
    return std::unexpected(app::I18nError::invalid_json("invalid UTF-8 sequence"));
  }
  // Every code point of the raw text is checked, inside string literals or outside them.
  for (std::size_t pos = 0; pos < payload.size();) {
    const auto decoded = common::decode_code_point(payload, pos);
    if (!decoded) return std::unexpected(app::I18nError::invalid_json("invalid UTF-8 sequence"));
    if (is_forbidden_control(decoded->code_point)) {
      return std::unexpected(app::I18nError::control_characters());
    }
    pos += decoded->length;
  }
  return value;
}

// A non-object root, a missing version or a non-string version all give "unknown".
std::string version_of(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    if (const auto* version = object->if_contains("version"); version && version->is_string()) {
      return std::string(version->as_string());
    }
  }
  return std::string(kUnknownVersion);
}

// Unicode letters and digits through the C library's UTF-8 character classes;
// ASCII alone when that locale is missing.
bool is_letter_or_digit(char32_t c) {
  // Created once, on first use, and kept for the rest of the run. If it cannot be created, every
  // non-ASCII character counts as neither letter nor digit.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80 || utf8 == static_cast<locale_t>(nullptr)) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The locale of a loadable file name: "<stem>.json" with a non-empty UTF-8
// stem.
std::optional<std::string> locale_of_file_name(const std::string& name) {
  // The last dot splits the name, so "pt.BR.json" gives stem "pt.BR". ".json" is refused for its
  // leading dot, and ".es.json.tmp-abc" for its "tmp-abc" extension. The extension compare is
  // case-sensitive.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != kExtension) return std::nullopt;
  std::string stem = name.substr(0, dot);
  if (!common::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Plain reads: the stream library throws on a read error (a directory named "x.json"), and
// nothing here may throw.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  // A missing or unreadable file gives nullopt. A directory opens but its read fails, which also
  // ends in nullopt.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried instead of being treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The exclusive create still refuses a clash; the name only has to be
    // unlikely to repeat.
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // Each byte takes the next 8 bits of the tick count, lowest bits first.
    for (auto& b : bytes) b = static_cast<unsigned char>(ticks >> (8 * (&b - bytes.data())));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 8 random bytes give 16 hexadecimal digits.
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::expected<void, app::I18nError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A short write leaves the rest in data and loops again; only an error other than EINTR stops
    // it.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(app::I18nError::storage(errno_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, app::I18nError> sync_directory(const std::filesystem::path& dir) {
  // Syncing the directory makes the rename itself durable, not only the file contents.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(app::I18nError::storage(errno_text(errno)));
  const int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(app::I18nError::storage(errno_text(error)));
  return {};
}

// Temporary file beside the target (never named "*.json", so no load picks it
// up), synced, then renamed over the target: a reader sees the old file or the
// new one, never part of one. The rename replaces a symbolic link at the target
// rather than writing through it.
std::expected<void, app::I18nError> write_atomically(const std::filesystem::path& dir,
                                                     const std::string& file_name,
                                                     std::string_view payload) {
  const std::filesystem::path target = dir / file_name;
  // A name such as ".es.json.tmp-<16 hex digits>": the leading dot and the extension keep
  // locale_of_file_name from loading it.
  const std::filesystem::path temp = dir / ("." + file_name + ".tmp-" + random_suffix());
  // O_EXCL fails when the name already exists, and O_NOFOLLOW refuses a symbolic link at that
  // path, so no existing file is written into.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(app::I18nError::storage(errno_text(errno)));
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(app::I18nError::storage(errno_text(error)));
  };
  // Sets 0644 explicitly, because the creation mode is reduced by the process umask.
  if (::fchmod(fd, 0644) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // write_all already carries its error text, so the temporary file is removed here and that error
  // is returned.
  if (auto written = write_all(fd, payload); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return written;
  }
  // Synced before the rename, so the target never names a file whose contents are not yet on disk.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // close can report a delayed write error, so its result is checked as well.
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // If only the directory sync fails, the new file is already in place, yet the call reports an
  // error.
  return sync_directory(dir);
}

}  // namespace
}  // namespace file_i18n_catalog_local

// Runs the same checks as loading and storing, and drops the parsed value.
std::expected<void, app::I18nError> validate_i18n_payload(std::string_view payload) {
  auto value = file_i18n_catalog_local::checked_payload(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

// Only parses; no size, UTF-8 or control-character checks are made. A payload that
// validate_i18n_payload refuses can still yield a version.
std::string i18n_payload_version(std::string_view payload) {
  auto value = file_i18n_catalog_local::parse_one_value(payload);
  if (!value) return std::string(file_i18n_catalog_local::kUnknownVersion);
  return file_i18n_catalog_local::version_of(*value);
}

// Keeps '-', '_', letters and digits and drops everything else rather than refusing it. Worked:
// "pt/BR" gives "ptBR.json", "../x" gives "x.json" and "..." gives nullopt. Different locales can
// therefore map to the same file.
std::optional<std::string> override_file_name(std::string_view locale) {
  std::string name;
  for (std::size_t pos = 0; pos < locale.size();) {
    const auto decoded = common::decode_code_point(locale, pos);
    if (!decoded) {
      ++pos;  // a stray byte is dropped like any other removed character
      continue;
    }
    const char32_t c = decoded->code_point;
    if (c == '-' || c == '_' || file_i18n_catalog_local::is_letter_or_digit(c))
      name.append(locale.substr(pos, decoded->length));
    pos += decoded->length;
  }
  // The 64-byte cap counts bytes after filtering, so multi-byte letters lower the number of
  // characters allowed.
  if (name.empty() || name.size() > file_i18n_catalog_local::kMaxLocaleBytes) return std::nullopt;
  return name + "." + std::string(file_i18n_catalog_local::kExtension);
}

void load_i18n_dir(const std::filesystem::path& dir, app::I18nSource source, domain::Timestamp now,
                   std::vector<app::I18nBundle>& out) {
  // A missing or unreadable directory adds nothing and logs nothing. An error while iterating
  // stops the scan but keeps the entries already added.
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path path = it->path();
    auto locale = file_i18n_catalog_local::locale_of_file_name(path.filename().string());
    if (!locale) continue;
    std::error_code size_ec;
    // When the size cannot be read, the file is still read and fully checked below.
    const auto size = std::filesystem::file_size(path, size_ec);
    // Too large to be valid: refused without reading it.
    if (!size_ec && size > app::I18nError::kMaxOverrideBytes) {
      logging::warn(file_i18n_catalog_local::kLogTarget,
                    "i18n: payload inválido en " + path.string() + ": " +
                        app::I18nError::payload_too_large(size).display());
      continue;
    }
    auto content = file_i18n_catalog_local::read_file(path);
    if (!content) {
      logging::warn(file_i18n_catalog_local::kLogTarget, "i18n: no se pudo leer " + path.string());
      continue;
    }
    auto value = file_i18n_catalog_local::checked_payload(*content);
    if (!value) {
      logging::warn(file_i18n_catalog_local::kLogTarget,
                    "i18n: payload inválido en " + path.string() + ": " + value.error().display());
      continue;
    }
    // The locale is the file stem, and every bundle of one reload shares one timestamp. Bundled
    // entries precede override entries, and the same locale may appear in both.
    out.push_back(app::I18nBundle{std::move(*locale), file_i18n_catalog_local::version_of(*value),
                                  now, source});
  }
}

FileI18nCatalog::FileI18nCatalog(std::filesystem::path bundled_dir,
                                 std::filesystem::path overrides_dir,
                                 std::shared_ptr<runtime::CpuPool> cpu_pool,
                                 std::shared_ptr<const app::Clock> clock)
    : bundled_dir_(std::move(bundled_dir)),
      overrides_dir_(std::move(overrides_dir)),
      cpu_pool_(std::move(cpu_pool)),
      clock_(std::move(clock)) {
  (void)reload_now();
}

auto FileI18nCatalog::list_now() const -> ListResult {
  // Returns a copy, so the caller holds nothing that refers into bundles_ once the lock is
  // released.
  std::shared_lock lock(mutex_);
  return bundles_;
}

auto FileI18nCatalog::reload_now() -> VoidResult {
  // The ticket is taken before scanning, so the numbers follow the order in which reloads began.
  const std::uint64_t ticket = ++next_reload_;
  std::vector<app::I18nBundle> fresh;
  const domain::Timestamp now = clock_->now();
  load_i18n_dir(bundled_dir_, app::I18nSource::Bundled, now, fresh);
  load_i18n_dir(overrides_dir_, app::I18nSource::Override, now, fresh);
  std::unique_lock lock(mutex_);
  // Worked: reload 5 starts, then reload 6 starts and finishes first, setting listed_reload_ to 6.
  // Reload 5 then sees 5 < 6 and drops its older list, still returning success.
  if (ticket < listed_reload_) return {};  // a reload that began later already listed newer files
  listed_reload_ = ticket;
  bundles_.swap(fresh);
  return {};
}

auto FileI18nCatalog::put_override_now(const std::string& locale, std::string_view payload)
    -> BundleResult {
  // The payload is checked before the locale and the directory, so an invalid payload with a bad
  // locale reports the payload error.
  auto value = file_i18n_catalog_local::checked_payload(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string version = file_i18n_catalog_local::version_of(*value);
  auto file_name = override_file_name(locale);
  if (!file_name) return std::unexpected(app::I18nError::invalid_locale(locale));
  if (overrides_dir_.empty())
    return std::unexpected(
        app::I18nError::storage(std::string(file_i18n_catalog_local::kNoOverridesDir)));

  std::error_code ec;
  // Creates every missing parent; a directory that already exists is not an error.
  std::filesystem::create_directories(overrides_dir_, ec);
  if (ec) return std::unexpected(app::I18nError::storage(ec.message()));
  if (auto written = file_i18n_catalog_local::write_atomically(overrides_dir_, *file_name, payload);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  if (auto reloaded = reload_now(); !reloaded) return std::unexpected(std::move(reloaded.error()));
  // The bundle carries the locale as the caller gave it and a new clock reading, not the filtered
  // file stem or the reload's timestamp.
  return app::I18nBundle{locale, std::move(version), clock_->now(), app::I18nSource::Override};
}

auto FileI18nCatalog::delete_override_now(const std::string& locale) -> VoidResult {
  auto file_name = override_file_name(locale);
  // A locale that maps to no file name is reported as not found rather than as invalid.
  if (!file_name) return std::unexpected(app::I18nError::locale_not_found(locale));
  if (overrides_dir_.empty())
    return std::unexpected(
        app::I18nError::storage(std::string(file_i18n_catalog_local::kNoOverridesDir)));
  const std::filesystem::path target = overrides_dir_ / *file_name;
  if (::unlink(target.c_str()) != 0) {
    // No file at that name is also reported as not found; any other unlink error is a storage
    // error.
    if (errno == ENOENT) return std::unexpected(app::I18nError::locale_not_found(locale));
    return std::unexpected(app::I18nError::storage(file_i18n_catalog_local::errno_text(errno)));
  }
  return reload_now();
}

auto FileI18nCatalog::list() -> app::Awaitable<ListResult> { co_return list_now(); }

auto FileI18nCatalog::put_override(std::string locale, std::string payload)
    -> app::Awaitable<BundleResult> {
  // Without a pool the work runs inline, on the calling coroutine.
  if (!cpu_pool_) co_return put_override_now(locale, payload);
  // The references point at parameters held in the coroutine frame, which stays alive while
  // run_on's result is awaited.
  auto work = [this, &locale, &payload] { return put_override_now(locale, payload); };
  auto result = co_await runtime::run_on(*cpu_pool_, std::move(work));
  co_return result;
}

auto FileI18nCatalog::delete_override(std::string locale) -> app::Awaitable<VoidResult> {
  if (!cpu_pool_) co_return delete_override_now(locale);
  auto work = [this, &locale] { return delete_override_now(locale); };
  auto result = co_await runtime::run_on(*cpu_pool_, std::move(work));
  co_return result;
}

auto FileI18nCatalog::reload() -> app::Awaitable<VoidResult> {
  if (!cpu_pool_) co_return reload_now();
  auto work = [this] { return reload_now(); };
  auto result = co_await runtime::run_on(*cpu_pool_, std::move(work));
  co_return result;
}

}  // namespace kestro::infra
