/*
 * Parses one JSON text into a Document by running Boost.JSON's basic_parser with DocumentBuilder
 * as its event handler. Each event appends a node in document order. A container records its own
 * index on a stack when it opens, and when it closes it stores the index one past its subtree and
 * its count. String and key bytes are appended to the arena, earlier pieces first, and the final
 * event records the string's offset and length. Number pieces gather in number_text, so a double
 * can be read again with from_chars and an integer's sign can be checked.
 */
#include "common/json_document.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <openssl/crypto.h>
#include <boost/json/basic_parser_impl.hpp>

namespace kestro::common::json {

namespace bj = boost::json;

// Builds the node vector from the SAX events of Boost.JSON's parser.
struct DocumentBuilder {
  // The parser reads these limits from the handler and fails a text that exceeds them; capping
  // them at the uint32 maximum keeps every count and length within the 32-bit node fields.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

  Document doc;
  std::vector<std::uint32_t> open;  // indices of the containers being filled
  // Arena offset where the current string's first byte goes; moved past each finished string.
  std::size_t string_start = 0;
  // Holds the leading pieces of a number split across buffers; emptied after every number.
  std::string number_text;
  // Set only by on_double, so parse can report its own message instead of the parser's.
  bool out_of_range = false;

  // The returned reference is valid only until the next push, because the vector may reallocate.
  Document::Node& push(Kind kind) {
    Document::Node n{};
    n.kind = kind;
    doc.nodes_.push_back(n);
    return doc.nodes_.back();
  }

  bool begin_container(Kind kind) {
    // The index is taken before push, so it is the container's own node.
    open.push_back(static_cast<std::uint32_t>(doc.nodes_.size()));
    push(kind);
    return true;
  }
  bool end_container(std::size_t n) {
    auto& node = doc.nodes_[open.back()];
    open.pop_back();
    // One past the last descendant: for [1,2] the array is node 0, the ints are nodes 1 and 2, so
    // extent is 3 and count is 2.
    node.extent = static_cast<std::uint32_t>(doc.nodes_.size());
    node.span.count = static_cast<std::uint32_t>(n);
    return true;
  }
  bool part(bj::string_view s) {
    doc.arena_.append(s.data(), s.size());
    return true;
  }
  bool finish_string(bj::string_view s) {
    doc.arena_.append(s.data(), s.size());
    auto& node = push(Kind::String);
    node.span.offset = static_cast<std::uint32_t>(string_start);
    // Counts the pieces appended earlier as well: parts "ab" then final "c" with string_start 10
    // give offset 10 and length 3.
    node.extent = static_cast<std::uint32_t>(doc.arena_.size() - string_start);
    string_start = doc.arena_.size();
    return true;
  }
  // An unsplit number arrives whole in `last`; a split one starts in number_text.
  bool minus(bj::string_view last) const {
    return number_text.empty() ? (!last.empty() && last.front() == '-')
                               : number_text.front() == '-';
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return begin_container(Kind::Array); }
  bool on_array_end(std::size_t n, bj::error_code&) { return end_container(n); }
  bool on_object_begin(bj::error_code&) { return begin_container(Kind::Object); }
  bool on_object_end(std::size_t n, bj::error_code&) { return end_container(n); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return finish_string(s); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return finish_string(s); }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view s, bj::error_code&) {
    auto& node = push(Kind::Int);
    node.i = v;
    // Kept because "-0" and "0" both give i == 0.
    node.minus = minus(s);
    number_text.clear();
    return true;
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    push(Kind::Uint).u = v;
    number_text.clear();
    return true;
  }
  // Boost 1.81's own conversion may be off by one unit in the last place; from_chars is exact.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    // Completes the literal so from_chars sees the whole number.
    number_text.append(s.data(), s.size());
    double v = 0;
    const char* first = number_text.data();
    const char* last = first + number_text.size();
    auto [ptr, err] = std::from_chars(first, last, v);
    number_text.clear();
    // A value such as 1e400 overflows and from_chars reports an error; returning false makes the
    // parser stop with `ec`.
    if (err != std::errc() || ptr != last || !std::isfinite(v)) {
      out_of_range = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    auto& node = push(Kind::Double);
    node.d = v;
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    push(Kind::Bool).b = b;
    return true;
  }
  bool on_null(bj::error_code&) {
    push(Kind::Null);
    return true;
  }
  // Comments produce no node.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

Document::~Document() {
  // Only the arena holds string text, so only it is wiped before the string frees it.
  if (!arena_.empty()) OPENSSL_cleanse(arena_.data(), arena_.size());
}

std::expected<Document, std::string> Document::parse(std::string_view text) {
  bj::parse_options options;
  // Nesting deeper than this makes the parser fail.
  options.max_depth = kMaxDepth;
  bj::basic_parser<DocumentBuilder> parser(options);
  // Decoded strings are never longer than their JSON text, so the arena never moves (and never
  // leaves an unwiped copy behind).
  parser.handler().doc.arena_.reserve(text.size());
  // Roughly one node per eight bytes of text saves the vector's early regrowths.
  parser.handler().doc.nodes_.reserve(text.size() / 8 + 4);
  bj::error_code ec;
  // Passing false for `more` marks the text as complete; the return value is the number of bytes
  // consumed.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().out_of_range) return std::unexpected("number out of range");
    return std::unexpected(ec.message());
  }
  // The parser stops after one value and the whitespace behind it; anything left is extra text.
  if (used != text.size()) return std::unexpected("trailing characters");
  // The move is needed because doc is a handler member, and Document has no copy constructor.
  return std::move(parser.handler().doc);
}

}  // namespace kestro::common::json
