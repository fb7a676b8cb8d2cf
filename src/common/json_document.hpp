#pragma once

// A parsed JSON text kept exactly as written: every member of every object in order, duplicates
// included, and integers apart from other numbers. Request bodies are judged on this form,
// because a DOM that folds duplicate members could not refuse them.
//
// Storage is one flat vector of 16-byte nodes in document order plus one arena for string bytes,
// so a 2 MiB body of small numbers stays a small multiple of its size.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::common::json {

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

class Document;

// A borrowed view of one value of a Document; valid while the Document lives.
class ValueRef {
 public:
  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }

  bool as_bool() const;
  // Int: a value that fits int64 (written without fraction or exponent). Uint: above int64.
  std::int64_t as_int() const;
  std::uint64_t as_uint() const;
  // Any number as a double (Int and Uint converted).
  double as_number() const;
  // True for an integer written with a leading minus sign ("-0" included).
  bool has_minus_sign() const;
  std::string_view as_string() const;

  // Number of elements (Array) or members (Object).
  std::uint32_t size() const;

  // Visits each member of an object in written order; stops early when `f` returns false.
  template <typename F>
  bool for_each_member(F&& f) const;
  template <typename F>
  bool for_each_element(F&& f) const;

 private:
  friend class Document;
  ValueRef(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  std::uint32_t next() const;  // index of the node after this value's subtree

  const Document* doc_;
  std::uint32_t index_;
};

class Document {
 public:
  // Deepest nesting accepted; deeper texts are refused as syntax errors.
  static constexpr std::size_t kMaxDepth = 128;

  // One JSON value with nothing but whitespace after it. The error is a short English text for
  // logs only.
  static std::expected<Document, std::string> parse(std::string_view text);

  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  // Bodies carry passwords and provider keys; their text is wiped, not just freed.
  ~Document();

  ValueRef root() const { return ValueRef(this, 0); }

  struct Node {
    Kind kind;
    bool minus = false;
    // Array/Object: index one past the subtree. String: byte length.
    std::uint32_t extent = 0;
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
      struct {
        std::uint32_t offset;  // String: arena offset
        std::uint32_t count;   // Array/Object: elements or members
      } span;
    };
  };
  static_assert(sizeof(Node) == 16);

 private:
  friend class ValueRef;
  friend struct DocumentBuilder;
  std::vector<Node> nodes_;
  std::string arena_;
};

inline Kind ValueRef::kind() const { return doc_->nodes_[index_].kind; }
inline bool ValueRef::as_bool() const { return doc_->nodes_[index_].b; }
inline std::int64_t ValueRef::as_int() const { return doc_->nodes_[index_].i; }
inline std::uint64_t ValueRef::as_uint() const { return doc_->nodes_[index_].u; }
inline bool ValueRef::has_minus_sign() const { return doc_->nodes_[index_].minus; }
inline double ValueRef::as_number() const {
  const auto& n = doc_->nodes_[index_];
  switch (n.kind) {
    case Kind::Int: return static_cast<double>(n.i);
    case Kind::Uint: return static_cast<double>(n.u);
    default: return n.d;
  }
}
inline std::string_view ValueRef::as_string() const {
  const auto& n = doc_->nodes_[index_];
  return std::string_view(doc_->arena_).substr(n.span.offset, n.extent);
}
inline std::uint32_t ValueRef::size() const { return doc_->nodes_[index_].span.count; }
inline std::uint32_t ValueRef::next() const {
  const auto& n = doc_->nodes_[index_];
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.extent : index_ + 1;
}

template <typename F>
bool ValueRef::for_each_member(F&& f) const {
  std::uint32_t i = index_ + 1;
  const std::uint32_t end = doc_->nodes_[index_].extent;
  while (i < end) {
    ValueRef key(doc_, i);
    ValueRef value(doc_, i + 1);
    if (!f(key.as_string(), value)) return false;
    i = value.next();
  }
  return true;
}

template <typename F>
bool ValueRef::for_each_element(F&& f) const {
  std::uint32_t i = index_ + 1;
  const std::uint32_t end = doc_->nodes_[index_].extent;
  while (i < end) {
    ValueRef value(doc_, i);
    if (!f(value)) return false;
    i = value.next();
  }
  return true;
}

}  // namespace kestro::common::json
