// The API-key bearer parser: each input line is one Authorization header. An accepted credential
// is "ak_<...>.<secret>" taken from the first header, never an empty secret.

#include <string>

#include "api/http/http_headers.hpp"
#include "api/middleware/api_key_auth.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::fuzz::check;
  std::string_view rest = kestro::fuzz::as_text(data, size);
  kestro::api::HttpHeaders headers;
  std::string first;
  bool any = false;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!any) first = std::string(line);
    any = true;
    headers.append("Authorization", std::string(line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  auto parsed = kestro::api::parse_bearer_api_key(headers);
  if (parsed) {
    check(parsed->prefix.starts_with("ak_"), "the prefix begins ak_");
    check(!parsed->secret.empty(), "the secret is never empty");
    const std::string token = parsed->prefix + "." + std::string(parsed->secret.view());
    check(first.find(token) != std::string::npos, "the credential comes from the first header");
  }
  return 0;
}
