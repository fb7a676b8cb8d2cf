// The strict JSON reader and the request bodies read through it: whatever it accepts is JSON a
// general parser accepts too, every accepted value can be walked, and decoding into a body type
// never throws or crashes.

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "api/dto/gateway_requests.hpp"
#include "api/dto/org_requests.hpp"
#include "api/json/body.hpp"
#include "api/json/document.hpp"
#include "fuzz_check.hpp"

namespace {

using kestro::api::json::Document;
using kestro::api::json::Kind;
using kestro::api::json::ValueRef;
using kestro::fuzz::check;

// Counts every value under `v`, itself included, and checks on the way that each container's
// reported size matches the number of children it hands out.
std::size_t walk(ValueRef v) {
  std::size_t seen = 1;
  switch (v.kind()) {
    case Kind::Array: {
      std::uint32_t count = 0;
      // Returning true keeps the visit going, so every element is seen and counted.
      v.for_each_element([&](ValueRef e) {
        seen += walk(e);
        ++count;
        return true;
      });
      check(count == v.size(), "array size matches its elements");
      break;
    }
    case Kind::Object: {
      std::uint32_t count = 0;
      v.for_each_member([&](std::string_view, ValueRef e) {
        seen += walk(e);
        ++count;
        return true;
      });
      check(count == v.size(), "object size matches its members");
      break;
    }
    // Reading each string and number exercises the accessors on every leaf, not just the container
    // layout.
    case Kind::String: (void)v.as_string(); break;
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: (void)v.as_number(); break;
    case Kind::Bool:
    case Kind::Null: break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestro::fuzz::as_text(data, size);
  auto doc = Document::parse(text);
  if (doc) {
    // The root alone counts as one, so any document that parses must give at least one.
    check(walk(doc->root()) >= 1, "the root is walked");
    boost::system::error_code ec;
    boost::json::parse_options options;
    // The general parser is given more depth than the strict reader allows, so depth alone never
    // makes it refuse what the strict reader accepted.
    options.max_depth = Document::kMaxDepth + 8;
    (void)boost::json::parse(text, ec, {}, options);
    check(!ec, "what the strict reader accepts is JSON");
  }
  (void)kestro::api::json::decode<kestro::api::ChatCompletionRequestDto>(text);
  (void)kestro::api::json::decode<kestro::api::EmbeddingRequestDto>(text);
  (void)kestro::api::json::decode<kestro::api::CreateApiKeyRequestDto>(text);
  (void)kestro::api::json::decode<kestro::api::CreateCapabilityOverrideRequestDto>(text);
  return 0;
}
