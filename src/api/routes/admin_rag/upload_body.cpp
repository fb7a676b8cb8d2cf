/*
 * Reads a document upload's JSON with a Boost.JSON SAX parser whose handler writes title,
 * mime_type and bytes straight into an UploadDocumentJson as events arrive. The handler tracks
 * nesting depth and whether the root is an object, where fields are chosen by key, or an array,
 * where fields are chosen by position 0, 1, 2. It also tracks which of the three fields have been
 * seen and a pointer to the string being filled. Any event that breaks the expected shape sets a
 * syntax error and stops the parse. read_upload_document_json feeds the whole text in one call and
 * keeps the result only when all of it was consumed and a document finished.
 */
#include "api/routes/admin_rag/upload_body.hpp"

#include <cstddef>
#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

namespace kestro::api {
namespace upload_body_local {
namespace {

namespace json = boost::json;

using boost::system::error_code;

// Title, MimeType and Bytes are 0, 1 and 2: they index seen_ and match array positions, so this
// order must stay.
enum class Field : std::uint8_t { Title, MimeType, Bytes, Other };

// Events of one document; any event out of place fails the parse at once.
class UploadHandler {
 public:
  // The parser takes its size limits from the handler; at their maximum, no object, array, key or
  // string is refused for its length.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  UploadDocumentJson out;
  // In an object, each known key marks its field when the key is read; in an array, each position
  // marks its field when its value begins.
  bool complete() const { return seen_[0] && seen_[1] && seen_[2]; }

  bool on_document_begin(error_code&) { return true; }
  // Fails any document lacking one of the three fields, e.g. ["a","b"] or an object without bytes;
  // a bare scalar root ends up here too.
  bool on_document_end(error_code& ec) { return ok(ec, complete()); }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 0) {
      root_is_array_ = false;
      ++depth_;
      return true;
    }
    return open_nested(ec);
  }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) {
      root_is_array_ = true;
      ++depth_;
      return true;
    }
    if (depth_ == 1) {
      // At depth 1 an array must be the bytes value. An array under "title" fails, while an array
      // under an unknown key is skipped as a nested value.
      if (!begin_value(ec, Field::Bytes)) return current_ == Field::Other ? open_nested(ec) : false;
      in_bytes_ = true;
      ++depth_;
      return true;
    }
    return open_nested(ec);
  }
  bool on_array_end(std::size_t, error_code&) {
    // Closing the bytes array at depth 2 ends byte collection; arrays closing elsewhere only lower
    // the depth.
    if (in_bytes_ && depth_ == 2) in_bytes_ = false;
    return close();
  }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    // Keys below depth 1 belong to ignored members and are dropped.
    if (depth_ == 1) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return true;
    key_.append(s);
    Field f = Field::Other;
    if (key_ == "title") f = Field::Title;
    if (key_ == "mime_type") f = Field::MimeType;
    if (key_ == "bytes") f = Field::Bytes;
    key_.clear();
    if (f != Field::Other) {
      auto& seen = seen_[static_cast<std::size_t>(f)];
      if (seen) return ok(ec, false);  // a member given twice
      seen = true;
    }
    current_ = f;
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t, error_code& ec) {
    // Any string inside bytes fails; other strings below depth 1 belong to ignored members.
    if (depth_ != 1) return in_bytes_ ? ok(ec, false) : true;
    // With no target, a string under an unknown object key is skipped; every other case has
    // already set the error.
    if (!string_target(ec)) return current_ == Field::Other;
    target_->append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code& ec) {
    if (depth_ != 1) return in_bytes_ ? ok(ec, false) : true;
    if (!string_target(ec)) return current_ == Field::Other;
    target_->append(s);
    // Cleared so the next string at depth 1 is classified anew.
    target_ = nullptr;
    return true;
  }

  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, std::string_view text, error_code& ec) {
    // Bytes accepts integers 0 to 255 only: 256 fails here. Larger unsigned values, fractions,
    // booleans and null fail in the handlers below.
    if (in_bytes_ && depth_ == 2) {
      // "-0" is a negative number to the schema, though it reads as zero.
      if (v < 0 || v > 255 || (!text.empty() && text.front() == '-')) return ok(ec, false);
      out.bytes.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return scalar(ec);
  }
  bool on_uint64(std::uint64_t, std::string_view, error_code& ec) {
    if (in_bytes_ && depth_ == 2) return ok(ec, false);
    return scalar(ec);
  }
  bool on_double(double, std::string_view, error_code& ec) {
    if (in_bytes_ && depth_ == 2) return ok(ec, false);
    return scalar(ec);
  }
  bool on_bool(bool, error_code& ec) {
    if (in_bytes_ && depth_ == 2) return ok(ec, false);
    return scalar(ec);
  }
  bool on_null(error_code& ec) {
    if (in_bytes_ && depth_ == 2) return ok(ec, false);
    return scalar(ec);
  }
  // Comment callbacks drop whatever they receive.
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  // Sets the generic syntax error when good is false, which makes the parser stop; returns good
  // either way.
  static bool ok(error_code& ec, bool good) {
    if (!good) ec = json::error::syntax;
    return good;
  }
  // A value at depth 1: which field it is, by key or by position. False when it is not `want`.
  bool begin_value(error_code& ec, Field want) {
    if (root_is_array_) {
      if (position_ >= 3) return ok(ec, false);
      // Array root: position 0 is Title, 1 MimeType, 2 Bytes, and a fourth value fails.
      current_ = static_cast<Field>(position_);
      seen_[position_] = true;
      ++position_;
    }
    if (current_ == Field::Other) return false;
    if (current_ != want) {
      ec = json::error::syntax;
      return false;
    }
    return true;
  }
  bool string_target(error_code& ec) {
    if (target_) return true;  // a string arriving in parts
    // Picks the field a new string fills: by position in an array, by the last key in an object.
    const Field want = root_is_array_ ? static_cast<Field>(position_ < 3 ? position_ : 3)
                                      : current_;
    if (want == Field::Title || want == Field::MimeType) {
      if (!begin_value(ec, want)) return false;
      target_ = want == Field::Title ? &out.title : &out.mime_type;
      return true;
    }
    // A string under an unknown object key is ignored; a string where bytes is expected, or past
    // the third array position, fails.
    if (want == Field::Other && !root_is_array_) return false;
    ec = json::error::syntax;
    return false;
  }
  // A scalar at depth 1 that is no string: fine only for an ignored member.
  bool scalar(error_code& ec) {
    // Depth 0 is a bare scalar root, left for on_document_end to reject as incomplete; deeper
    // scalars sit inside ignored members.
    if (depth_ != 1) return true;
    if (root_is_array_ || current_ != Field::Other) return ok(ec, false);
    return true;
  }
  // A nested object or array is allowed only as the value of an unknown key or inside one. It is
  // never allowed at an array root's positions, under a known field, or inside the bytes array.
  bool open_nested(error_code& ec) {
    if (depth_ == 1) {
      if (root_is_array_) return ok(ec, false);
      if (current_ != Field::Other) return ok(ec, false);
    }
    if (in_bytes_) return ok(ec, false);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // depth_ counts open containers, with 1 being the root. in_bytes_ holds while the bytes array is
  // open, and target_ points into out while a title or mime_type string is arriving in parts.
  std::size_t depth_ = 0;
  bool root_is_array_ = false;
  bool in_bytes_ = false;
  std::size_t position_ = 0;
  bool seen_[3] = {false, false, false};
  Field current_ = Field::Other;
  std::string key_;
  std::string* target_ = nullptr;
};

}  // namespace
}  // namespace upload_body_local

std::optional<UploadDocumentJson> read_upload_document_json(std::string_view text) {
  boost::json::basic_parser<upload_body_local::UploadHandler> parser{boost::json::parse_options{}};
  boost::system::error_code ec;
  // more is false, telling the parser this is the whole input.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Unread text after the value, a value left unfinished, or any handler error gives nullopt.
  if (ec || used != text.size() || !parser.done()) return std::nullopt;
  return std::move(parser.handler().out);
}

}  // namespace kestro::api
