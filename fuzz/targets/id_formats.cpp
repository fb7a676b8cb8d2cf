// Identifier checks, as ids arrive in paths and bodies. The first byte picks the prefix; an id
// that passes is the prefix, "_" and 26 characters of the lower-case base32 alphabet, and the
// typed parse agrees with the check.

#include <array>

#include "domain/ids.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::domain;
  using kestro::fuzz::check;
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 4> kPrefixes = {"org", "usr", "key", ""};
  const std::string_view prefix = kPrefixes[data[0] % kPrefixes.size()];
  const std::string_view text = kestro::fuzz::as_text(data + 1, size - 1);
  if (check_id_format(text, prefix)) {
    check(text.size() == prefix.size() + 1 + kIdBodyLength, "an id has its length");
    check(text.starts_with(prefix) && text[prefix.size()] == '_', "an id starts with its prefix");
    for (const char c : text.substr(prefix.size() + 1)) {
      check((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'), "the body is base32");
    }
  }
  check(OrgId::parse(text).has_value() == check_id_format(text, "org").has_value(),
        "the typed parse agrees with the check");
  if (auto id = UserId::parse(text)) check(id->view() == text, "a parsed id keeps its text");
  return 0;
}
