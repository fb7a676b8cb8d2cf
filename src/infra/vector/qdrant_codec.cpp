/*
 * Translates plain Qdrant values into generated protobuf request messages and decodes protobuf
 * replies back into plain values. Each encoder builds its whole message while a TextCheck records
 * whether any text it passed in was invalid UTF-8. Only at the end does the encoder return either
 * the message or an InvalidRequest error naming the request. Values and filters are encoded
 * recursively through ValueEncoder and encode_value, and decode_value walks the protobuf oneofs
 * the same way in reverse. The enum decoders map unlisted server values to Unknown, and
 * check_update treats a write reply as success only when its status is Completed.
 */
#include "infra/vector/qdrant_codec.hpp"

#include <string_view>
#include <utility>

#include "common/utf8.hpp"

namespace kestro::infra::qdrant_codec {
namespace qdrant_codec_local {
namespace {

// Remembers the first text that protobuf could not carry, so encoders can go on writing and
// report once at the end.
class TextCheck {
 public:
  // `what` is kept as a view, so it must outlive the check; every caller here passes a string
  // literal.
  explicit TextCheck(std::string_view what) : what_(what) {}
  // Returns its argument unchanged so it can wrap a setter's argument inline. After the first
  // failure the scan is skipped, so later texts cost nothing and the first failure stands.
  const std::string& operator()(const std::string& text) {
    if (ok_ && !common::is_valid_utf8(text)) ok_ = false;
    return text;
  }
  // The message begins with the label given at construction, e.g. "upsert text is not valid
  // UTF-8"; it never says which text failed.
  std::expected<void, QdrantError> result() const {
    if (ok_) return {};
    return std::unexpected(QdrantError::invalid_request(std::string(what_) + " text is not valid UTF-8"));
  }

 private:
  std::string_view what_;
  bool ok_ = true;
};

// Declared ahead because ValueEncoder recurses into it for list items and object fields.
void encode_value(const QdrantValue& in, qdrant::Value* out, TextCheck& check);

// One overload per QdrantValue::Kind alternative, so std::visit picks the oneof member to set; the
// check is shared by reference across the whole recursion.
struct ValueEncoder {
  qdrant::Value* out;
  TextCheck& check;

  void operator()(std::nullptr_t) const { out->set_null_value(qdrant::NULL_VALUE); }
  void operator()(bool b) const { out->set_bool_value(b); }
  void operator()(std::int64_t i) const { out->set_integer_value(i); }
  void operator()(double d) const { out->set_double_value(d); }
  void operator()(const std::string& s) const { out->set_string_value(check(s)); }
  // Items are appended in order, each encoded by a recursive call, so nested lists keep their
  // shape.
  void operator()(const QdrantValue::List& items) const {
    auto* list = out->mutable_list_value();
    for (const auto& item : items) encode_value(item, list->add_values(), check);
  }
  // Keys are checked as well as values; operator[] creates the protobuf map entry that the
  // recursive call then fills.
  void operator()(const QdrantValue::Object& fields) const {
    auto* map = out->mutable_struct_value()->mutable_fields();
    for (const auto& [key, value] : fields) encode_value(value, &(*map)[check(key)], check);
  }
};

void encode_value(const QdrantValue& in, qdrant::Value* out, TextCheck& check) {
  std::visit(ValueEncoder{out, check}, in.kind);
}

// Each match becomes one field condition appended to `out`, in the order given, with the key and
// any keyword text checked.
void encode_conditions(const std::vector<QdrantFieldMatch>& matches,
                       google::protobuf::RepeatedPtrField<qdrant::Condition>* out,
                       TextCheck& check) {
  for (const auto& m : matches) {
    auto* field = out->Add()->mutable_field();
    field->set_key(check(m.key));
    auto* match = field->mutable_match();
    if (const auto* keyword = std::get_if<std::string>(&m.value)) {
      match->set_keyword(check(*keyword));
    } else {
      // A oneof member: false is still sent, so the server sees a boolean match.
      match->set_boolean(std::get<bool>(m.value));
    }
  }
}

// The three lists go into their matching clauses; an empty list leaves that clause empty.
void encode_filter(const QdrantFilter& in, qdrant::Filter* out, TextCheck& check) {
  encode_conditions(in.must, out->mutable_must(), check);
  encode_conditions(in.should, out->mutable_should(), check);
  encode_conditions(in.must_not, out->mutable_must_not(), check);
}

// Used when reading collection info; each listed distance maps to the like-named QdrantDistance.
QdrantDistance decode_distance(qdrant::Distance d) {
  switch (d) {
    case qdrant::Cosine: return QdrantDistance::Cosine;
    case qdrant::Euclid: return QdrantDistance::Euclid;
    case qdrant::Dot: return QdrantDistance::Dot;
    case qdrant::Manhattan: return QdrantDistance::Manhattan;
    default: return QdrantDistance::Unknown;  // open enum: a newer server may send more
  }
}

// The same mapping for collection health colours; any other value becomes Unknown.
QdrantCollectionStatus decode_status(qdrant::CollectionStatus s) {
  switch (s) {
    case qdrant::Green: return QdrantCollectionStatus::Green;
    case qdrant::Yellow: return QdrantCollectionStatus::Yellow;
    case qdrant::Red: return QdrantCollectionStatus::Red;
    case qdrant::Grey: return QdrantCollectionStatus::Grey;
    default: return QdrantCollectionStatus::Unknown;
  }
}

// Used only for error text: a status outside the listed ones prints as "unrecognised".
std::string_view update_status_name(qdrant::UpdateStatus s) {
  switch (s) {
    case qdrant::UnknownUpdateStatus: return "UnknownUpdateStatus";
    case qdrant::Acknowledged: return "Acknowledged";
    case qdrant::Completed: return "Completed";
    case qdrant::ClockRejected: return "ClockRejected";
    case qdrant::WaitTimeout: return "WaitTimeout";
    default: return "unrecognised";
  }
}

}  // namespace
}  // namespace qdrant_codec_local

// Validates a name on its own, for calls whose request holds nothing else; the result is success
// or InvalidRequest labelled "collection name".
std::expected<void, QdrantError> check_collection_name(const std::string& name) {
  qdrant_codec_local::TextCheck check("collection name");
  check(name);
  return check.result();
}

std::expected<qdrant::CreateCollection, QdrantError> encode_create(const std::string& name,
                                                                   const QdrantVectorParams& params) {
  qdrant_codec_local::TextCheck check("collection name");
  qdrant::CreateCollection out;
  out.set_collection_name(check(name));
  // Sets the single unnamed vector config; this params member is the one decode_collection_info
  // reads back.
  auto* vector = out.mutable_vectors_config()->mutable_params();
  vector->set_size(params.size);
  vector->set_distance(static_cast<qdrant::Distance>(params.distance));
  // The message is fully built before the check is consulted, so a bad name wastes a little work
  // but is never returned for sending.
  if (auto ok = check.result(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<qdrant::UpsertPoints, QdrantError> encode_upsert(const std::string& collection,
                                                               const std::vector<QdrantPoint>& points) {
  qdrant_codec_local::TextCheck check("upsert");
  qdrant::UpsertPoints out;
  out.set_collection_name(check(collection));
  // Wait asks the server to answer after the write is applied, which is the Completed status
  // check_update then requires.
  out.set_wait(true);
  // Reserve takes an int, hence the cast.
  out.mutable_points()->Reserve(static_cast<int>(points.size()));
  for (const auto& p : points) {
    auto* point = out.add_points();
    // The id is sent as a UUID string; only its UTF-8 validity is checked here.
    point->mutable_id()->set_uuid(check(p.id));
    // The oneof form; servers before 1.13 only read the older `data` field.
    auto* dense = point->mutable_vectors()->mutable_vector()->mutable_dense();
    // The float values are appended to the dense data in order.
    dense->mutable_data()->Add(p.vector.begin(), p.vector.end());
    auto* payload = point->mutable_payload();
    // Payload keys are unique because QdrantPayload is a std::map.
    for (const auto& [key, value] : p.payload)
      qdrant_codec_local::encode_value(value, &(*payload)[check(key)], check);
  }
  if (auto ok = check.result(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<qdrant::QueryPoints, QdrantError> encode_query(const QdrantQuery& query) {
  qdrant_codec_local::TextCheck check("query");
  qdrant::QueryPoints out;
  out.set_collection_name(check(query.collection_name));
  // The query vector is sent as a nearest-point dense query.
  auto* dense = out.mutable_query()->mutable_nearest()->mutable_dense();
  dense->mutable_data()->Add(query.nearest.begin(), query.nearest.end());
  // An empty filter is left unset rather than sent as a filter with no conditions.
  if (!query.filter.empty())
    qdrant_codec_local::encode_filter(query.filter, out.mutable_filter(), check);
  // Each option creates its submessage only when set, so defaults stay unsent; limit is always
  // set, and it is 10 when the caller left it.
  if (query.exact) out.mutable_params()->set_exact(true);
  if (query.score_threshold) out.set_score_threshold(*query.score_threshold);
  out.set_limit(query.limit);
  if (query.with_payload) out.mutable_with_payload()->set_enable(true);
  if (auto ok = check.result(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<qdrant::DeletePoints, QdrantError> encode_delete(const std::string& collection,
                                                               const QdrantFilter& filter) {
  // The server reads an empty filter as "every point"; no caller means that, so it is refused
  // rather than emptying the collection.
  if (filter.empty()) {
    return std::unexpected(QdrantError::invalid_request("delete filter has no condition"));
  }
  // From here the delete mirrors the upsert: it waits for the write and uses the filter as the
  // points selector.
  qdrant_codec_local::TextCheck check("delete");
  qdrant::DeletePoints out;
  out.set_collection_name(check(collection));
  out.set_wait(true);
  qdrant_codec_local::encode_filter(filter, out.mutable_points()->mutable_filter(), check);
  if (auto ok = check.result(); !ok) return std::unexpected(ok.error());
  return out;
}

// Recursive inverse of encode_value: each oneof case becomes the matching QdrantValue alternative,
// structs become Objects, and lists keep their order.
QdrantValue decode_value(const qdrant::Value& value) {
  switch (value.kind_case()) {
    case qdrant::Value::kNullValue:
    case qdrant::Value::KIND_NOT_SET:  // the server reads an unset value as null too
      return QdrantValue::null();
    case qdrant::Value::kDoubleValue: return QdrantValue::number(value.double_value());
    case qdrant::Value::kIntegerValue: return QdrantValue::integer(value.integer_value());
    case qdrant::Value::kStringValue: return QdrantValue::text(value.string_value());
    case qdrant::Value::kBoolValue: return QdrantValue::boolean(value.bool_value());
    // Struct fields are emplaced into a std::map, so they come out sorted by key whatever the
    // protobuf map's order.
    case qdrant::Value::kStructValue: {
      QdrantValue::Object fields;
      for (const auto& [key, v] : value.struct_value().fields()) fields.emplace(key, decode_value(v));
      return {QdrantValue::Kind(std::move(fields))};
    }
    case qdrant::Value::kListValue: {
      QdrantValue::List items;
      items.reserve(static_cast<std::size_t>(value.list_value().values_size()));
      for (const auto& v : value.list_value().values()) items.push_back(decode_value(v));
      return QdrantValue::list(std::move(items));
    }
  }
  // Reached only for a kind_case outside the listed ones, which is decoded as null too.
  return QdrantValue::null();
}

// Top-level payload keys, each value decoded recursively.
QdrantPayload decode_payload(const google::protobuf::Map<std::string, qdrant::Value>& payload) {
  QdrantPayload out;
  for (const auto& [key, value] : payload) out.emplace(key, decode_value(value));
  return out;
}

// Fields the server left out stay empty. points_count is set only when present, and vectors only
// for a single unnamed vector config, so a collection with named vectors reports no vectors.
QdrantCollectionInfo decode_collection_info(const qdrant::GetCollectionInfoResponse& response) {
  const auto& info = response.result();
  QdrantCollectionInfo out;
  out.status = qdrant_codec_local::decode_status(info.status());
  if (info.has_points_count()) out.points_count = info.points_count();
  const auto& params = info.config().params();
  if (params.has_vectors_config() && params.vectors_config().has_params()) {
    const auto& v = params.vectors_config().params();
    out.vectors = QdrantVectorParams{v.size(), qdrant_codec_local::decode_distance(v.distance())};
  }
  return out;
}

// Points keep the server's order.
std::vector<QdrantScoredPoint> decode_query(const qdrant::QueryResponse& response) {
  std::vector<QdrantScoredPoint> out;
  out.reserve(static_cast<std::size_t>(response.result_size()));
  for (const auto& p : response.result()) {
    QdrantScoredPoint point;
    // A point id is either a UUID or a number. For example, numeric id 42 comes out as "42", and
    // an id with neither set leaves the id empty.
    if (p.id().has_uuid()) {
      point.id = p.id().uuid();
    } else if (p.id().has_num()) {
      point.id = std::to_string(p.id().num());
    }
    point.score = p.score();
    point.payload = decode_payload(p.payload());
    out.push_back(std::move(point));
  }
  return out;
}

// Title and version are copied; commit stays nullopt unless the reply carries one.
QdrantHealth decode_health(const qdrant::HealthCheckReply& reply) {
  QdrantHealth out{reply.title(), reply.version(), std::nullopt};
  if (reply.has_commit()) out.commit = reply.commit();
  return out;
}

// Any other status, e.g. Acknowledged, gives NotApplied with the message "server answered
// Acknowledged instead of Completed".
std::expected<void, QdrantError> check_update(const qdrant::PointsOperationResponse& response) {
  const auto status = response.result().status();
  if (status == qdrant::Completed) return {};
  return std::unexpected(QdrantError::not_applied(
      "server answered " + std::string(qdrant_codec_local::update_status_name(status)) +
      " instead of Completed"));
}

}  // namespace kestro::infra::qdrant_codec
