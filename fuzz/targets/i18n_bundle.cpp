// Translation bundles as administrators upload them, and the locale that names their file. An
// accepted payload is JSON in UTF-8 without control characters; a file name never leaves its
// directory.

#include <boost/json/parse.hpp>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "infra/i18n/file_i18n_catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::infra;
  using kestro::fuzz::check;
  const std::string_view text = kestro::fuzz::as_text(data, size);
  if (validate_i18n_payload(text)) {
    check(kestro::common::is_valid_utf8(text), "an accepted bundle is UTF-8");
    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    check(!ec, "an accepted bundle is JSON");
  }
  (void)i18n_payload_version(text);
  if (auto name = override_file_name(text)) {
    // A stem of 1 to 64 bytes, then ".json".
    check(name->size() > 5 && name->size() <= 64 + 5 && name->ends_with(".json"),
          "a bounded .json name");
    check(name->find('/') == std::string::npos && name->find('\\') == std::string::npos &&
              name->find("..") == std::string::npos && name->find('\0') == std::string::npos,
          "the name stays in its directory");
  }
  return 0;
}
