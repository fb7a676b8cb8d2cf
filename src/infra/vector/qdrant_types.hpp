#pragma once

// The messages of the vector server's calls as plain values, so callers never see protobuf or
// gRPC types. Only what the gateway sends or reads is modelled.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kestro::infra {

// A JSON-like payload value: null, bool, integer, floating-point, text, list or object.
struct QdrantValue {
  using List = std::vector<QdrantValue>;
  using Object = std::map<std::string, QdrantValue, std::less<>>;
  using Kind = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, List, Object>;

  Kind kind = nullptr;

  static QdrantValue null() { return {}; }
  static QdrantValue boolean(bool b) { return {Kind(b)}; }
  static QdrantValue integer(std::int64_t i) { return {Kind(i)}; }
  static QdrantValue number(double d) { return {Kind(d)}; }
  static QdrantValue text(std::string s) { return {Kind(std::move(s))}; }
  static QdrantValue list(List items) { return {Kind(std::move(items))}; }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(kind); }
  // The text when this is a string, else nullptr.
  const std::string* as_text() const { return std::get_if<std::string>(&kind); }
  // The flag when this is a bool, else nullptr.
  const bool* as_bool() const { return std::get_if<bool>(&kind); }

  friend bool operator==(const QdrantValue&, const QdrantValue&) = default;
};

// A point's payload: top-level keys and their values.
using QdrantPayload = QdrantValue::Object;

enum class QdrantDistance : std::uint8_t { Unknown = 0, Cosine = 1, Euclid = 2, Dot = 3, Manhattan = 4 };

// One unnamed dense vector per point.
struct QdrantVectorParams {
  std::uint64_t size = 0;
  QdrantDistance distance = QdrantDistance::Cosine;

  friend bool operator==(const QdrantVectorParams&, const QdrantVectorParams&) = default;
};

enum class QdrantCollectionStatus : std::uint8_t {
  Unknown = 0,
  Green = 1,
  Yellow = 2,
  Red = 3,
  Grey = 4
};

struct QdrantCollectionInfo {
  QdrantCollectionStatus status = QdrantCollectionStatus::Unknown;
  std::optional<std::uint64_t> points_count;
  // The unnamed vector's settings, when the server reports them.
  std::optional<QdrantVectorParams> vectors;
};

// A point to write: `id` is a UUID in text form; the point replaces any point with that id.
struct QdrantPoint {
  std::string id;
  std::vector<float> vector;
  QdrantPayload payload;
};

// `key` equals a keyword (exact, case-sensitive text) or a bool. A stored list matches when any
// element does; a missing key or a value of another type never matches.
struct QdrantFieldMatch {
  std::string key;
  std::variant<std::string, bool> value;

  static QdrantFieldMatch keyword(std::string key, std::string text) {
    return {std::move(key), std::move(text)};
  }
  static QdrantFieldMatch boolean(std::string key, bool flag) { return {std::move(key), flag}; }
};

// Every `must` holds, at least one `should` holds (when there is any), no `must_not` holds.
// Conditions are sent in the order given.
struct QdrantFilter {
  std::vector<QdrantFieldMatch> must;
  std::vector<QdrantFieldMatch> should;
  std::vector<QdrantFieldMatch> must_not;

  bool empty() const { return must.empty() && should.empty() && must_not.empty(); }
};

// Nearest points to `nearest` by the collection's distance. Unset options are not sent, so the
// server's defaults apply (no threshold, no payload, approximate search).
struct QdrantQuery {
  std::string collection_name;
  std::vector<float> nearest;
  QdrantFilter filter;
  std::uint64_t limit = 10;
  // Compare with every point that passes the filter instead of using the approximate index.
  bool exact = false;
  // Leave out points scoring below this.
  std::optional<float> score_threshold;
  bool with_payload = false;
};

struct QdrantScoredPoint {
  // A UUID in text form (a numeric id written by someone else comes as its decimal digits).
  std::string id;
  float score = 0;
  // Empty unless the query asked for payloads.
  QdrantPayload payload;
};

struct QdrantHealth {
  std::string title;
  std::string version;
  // Absent when the server was built without commit information.
  std::optional<std::string> commit;
};

}  // namespace kestro::infra
