// The server's configuration read from its environment. The input is lines "NAME=VALUE" that
// make the environment; the whole configuration loads or is refused with a message, and the
// number and flag readers keep their bounds.

#include <charconv>
#include <map>
#include <string>

#include "fuzz_check.hpp"
#include "server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestro::server;
  using kestro::fuzz::check;
  std::string_view text = kestro::fuzz::as_text(data, size);
  std::map<std::string, std::string, std::less<>> vars;
  std::string_view first_value;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (vars.empty()) first_value = line.substr(eq + 1);
    vars.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  (void)load_server_config(env);

  (void)parse_env_bool(first_value);
  constexpr std::uint64_t kMax = 1'000'000;
  if (auto n = parse_unsigned(first_value, kMax)) {
    check(*n <= kMax, "a number stays within its bound");
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
    check(parse_unsigned(std::string_view(digits, end), kMax) == n, "a number reads back");
  }
  return 0;
}
