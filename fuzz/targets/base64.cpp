// The strict base64 variants. Strict decoding accepts exactly one text per byte string, so what
// decodes encodes back to the same text; and any bytes encode to text that decodes back to them.

#include <algorithm>
#include <span>
#include <vector>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::common::Base64Variant;
  using kestro::fuzz::check;
  const std::string_view text = kestro::fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto variant : {Base64Variant::StandardPadded, Base64Variant::UrlSafePadded,
                       Base64Variant::UrlSafeUnpadded}) {
    if (auto decoded = kestro::common::base64_decode(text, variant)) {
      check(kestro::common::base64_encode(*decoded, variant) == text,
            "a decoded text encodes back to itself");
    }
    const std::string encoded = kestro::common::base64_encode(bytes, variant);
    auto back = kestro::common::base64_decode(encoded, variant);
    check(back.has_value() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
          "encoded bytes decode back to themselves");
  }
  return 0;
}
