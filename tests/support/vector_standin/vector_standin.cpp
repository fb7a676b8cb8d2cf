/*
 * Runs an in-memory gRPC vector server for tests that answers the subset of the qdrant
 * Collections, Points and Qdrant services shown here. Three thin service classes forward each call
 * to Impl. There, arrive records the request and applies any injected fault, delay or outage, and
 * only then does the matching handler validate the request and act on the collection map. All
 * state sits in Impl under one mutex: handlers hold it for their whole body, while arrive releases
 * it before any delay. start builds the server and its services; stop sets the stopping flag to
 * cut delays short, then shuts the server down.
 */
#include "support/vector_standin/vector_standin.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "infra/vector/qdrant.grpc.pb.h"

namespace kestro::testing_support {

namespace pb = google::protobuf;

// Maps each method to its full gRPC path. The "?" fallback is reached only for a value outside the
// enum.
std::string_view vector_method_path(VectorMethod method) {
  switch (method) {
    case VectorMethod::Get: return "/qdrant.Collections/Get";
    case VectorMethod::Create: return "/qdrant.Collections/Create";
    case VectorMethod::CollectionExists: return "/qdrant.Collections/CollectionExists";
    case VectorMethod::Upsert: return "/qdrant.Points/Upsert";
    case VectorMethod::Query: return "/qdrant.Points/Query";
    case VectorMethod::Delete: return "/qdrant.Points/Delete";
    case VectorMethod::HealthCheck: return "/qdrant.Qdrant/HealthCheck";
  }
  return "?";
}

namespace {

// Must cover the seven methods in vector_method_path, because programmed is indexed by the enum
// cast to size_t.
constexpr std::size_t kMethodCount = 7;
constexpr std::uint64_t kMaxVectorSize = 65536;
constexpr std::size_t kMaxNameBytes = 255;

using Payload = pb::Map<std::string, qdrant::Value>;

// Points keep a unit-length copy of their vector, so cosine similarity in query reduces to a plain
// dot product.
struct StoredPoint {
  std::vector<float> vector;  // normalised, as cosine collections keep them
  Payload payload;
};

struct Collection {
  // The vector dimension that every upsert and query against this collection must match.
  std::uint64_t size = 0;
  qdrant::Distance distance = qdrant::Cosine;
  std::map<std::string, StoredPoint> points;  // by canonical id, so ties rank the same every run
};

grpc::Status invalid(std::string message) {
  return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)};
}

grpc::Status not_found(const std::string& name) {
  return {grpc::StatusCode::NOT_FOUND, "Not found: Collection `" + name + "` doesn't exist!"};
}

// The gateway sends only fields our .proto declares; anything else means another client (or a
// broken one) and is refused, at any depth.
std::optional<std::string> find_unknown_field(const pb::Message& message) {
  // Walks the message by reflection. Unknown fields at this level are reported first; then each
  // set message field, singular or repeated, is searched recursively. The first hit is returned as
  // "Type field #N".
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  if (!unknown.empty()) {
    return message.GetTypeName() + " field #" + std::to_string(unknown.field(0).number());
  }
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        if (auto found = find_unknown_field(reflection->GetRepeatedMessage(message, field, i))) {
          return found;
        }
      }
    } else if (auto found = find_unknown_field(reflection->GetMessage(message, field))) {
      return found;
    }
  }
  return std::nullopt;
}

grpc::Status check_name(const std::string& name, bool creating) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    return invalid("Validation error: collection name must be 1 to 255 bytes");
  }
  // The lengths are given explicitly because both sets contain a NUL byte, where a plain literal
  // would end. Creation refuses the wider set, while other calls refuse only '/' and NUL, so a
  // lookup of a name that could never be created gets NOT_FOUND rather than a validation error.
  const std::string_view forbidden = creating ? std::string_view("/\0<>:\"\\|?*", 10)
                                              : std::string_view("/\0", 2);
  if (name.find_first_of(forbidden) != std::string::npos) {
    return invalid("Validation error: collection name holds a forbidden character");
  }
  return grpc::Status::OK;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hyphenated or plain 32-digit UUID text, in the canonical lower-case hyphenated form.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string digits;
  // A 36-character form must have hyphens at exactly positions 8, 13, 18 and 23 and nowhere else.
  // A 32-character form is taken as bare digits.
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_slot != (text[i] == '-')) return std::nullopt;
      if (!hyphen_slot) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_digit(digits[i]) < 0) return std::nullopt;
    // Hyphens are inserted before digits 8, 12, 16 and 20, and the digits are lower-cased. Plain,
    // hyphenated, upper-case and lower-case spellings of one UUID therefore map to the same key.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i])));
  }
  return out;
}

// Only UUID ids are accepted; a numeric or missing id is refused with INVALID_ARGUMENT.
std::expected<std::string, grpc::Status> point_id(const qdrant::PointStruct& point) {
  if (!point.has_id() || !point.id().has_uuid()) {
    return std::unexpected(invalid("Unable to parse UUID: point id must be a UUID"));
  }
  auto id = canonical_uuid(point.id().uuid());
  if (!id) return std::unexpected(invalid("Unable to parse UUID: " + point.id().uuid()));
  return *id;
}

grpc::Status dimension_error(std::uint64_t expected, std::size_t got) {
  return invalid("Wrong input: Vector dimension error: expected dim: " + std::to_string(expected) +
                 ", got " + std::to_string(got));
}

std::vector<float> normalised(std::vector<float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  // A zero vector has norm 0 and is returned unchanged, so it scores 0 against any query.
  if (norm > 0) {
    for (float& x : v) x /= norm;
  }
  return v;
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  // Iterates over a's length. Callers check both vectors against the collection dimension first,
  // so the lengths are equal.
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// ---- Filters ----

grpc::Status check_conditions(const pb::RepeatedPtrField<qdrant::Condition>& conditions) {
  for (const auto& c : conditions) {
    if (!c.has_field()) return invalid("Validation error: empty condition");
    const auto& field = c.field();
    if (field.key().empty()) return invalid("Validation error: empty payload key");
    if (field.key().find_first_of(".[") != std::string::npos) {
      return {grpc::StatusCode::UNIMPLEMENTED, "stand-in matches top-level keys only"};
    }
    if (!field.has_match() ||
        field.match().match_value_case() == qdrant::Match::MATCH_VALUE_NOT_SET) {
      return invalid("Validation error: field condition without a match");
    }
  }
  return grpc::Status::OK;
}

grpc::Status check_filter(const qdrant::Filter& filter) {
  // All three lists are validated before any point is touched, so a single bad condition fails the
  // whole request.
  for (const auto* list : {&filter.must(), &filter.should(), &filter.must_not()}) {
    if (auto s = check_conditions(*list); !s.ok()) return s;
  }
  return grpc::Status::OK;
}

bool value_matches(const qdrant::Value& value, const qdrant::Match& match) {
  // A list value matches when any of its elements does, checked recursively. For example, a value
  // ["a","b"] matches keyword "b".
  if (value.has_list_value()) {
    const auto& items = value.list_value().values();
    return std::any_of(items.begin(), items.end(),
                       [&](const qdrant::Value& v) { return value_matches(v, match); });
  }
  switch (match.match_value_case()) {
    case qdrant::Match::kKeyword:
      return value.has_string_value() && value.string_value() == match.keyword();
    case qdrant::Match::kBoolean:
      return value.has_bool_value() && value.bool_value() == match.boolean();
    case qdrant::Match::MATCH_VALUE_NOT_SET:
      return false;
  }
  // Match kinds other than keyword and boolean pass check_conditions but never match here.
  return false;
}

bool condition_holds(const qdrant::Condition& c, const Payload& payload) {
  auto it = payload.find(c.field().key());
  // A missing key never holds. Inside must_not, such a condition therefore excludes nothing.
  return it != payload.end() && value_matches(it->second, c.field().match());
}

bool passes(const qdrant::Filter& filter, const Payload& payload) {
  auto holds = [&](const qdrant::Condition& c) { return condition_holds(c, payload); };
  if (!std::all_of(filter.must().begin(), filter.must().end(), holds)) return false;
  if (std::any_of(filter.must_not().begin(), filter.must_not().end(), holds)) return false;
  // An empty should list imposes nothing; otherwise at least one of its conditions must hold.
  // Example: must [a], must_not [b] and an empty should pass any payload that has a and lacks b.
  return filter.should().empty() ||
         std::any_of(filter.should().begin(), filter.should().end(), holds);
}

// One queued fault for one method. inject stores it with countdown nth, and arrive decrements it
// on each call of that method, so it fires on the nth.
struct Programmed {
  int countdown;  // calls of the method still to let through before this one
  VectorFault fault;
};

}  // namespace

// ---- Shared state of the three services ----

struct VectorStandin::Impl {
  Options options;
  // The three services; declared before the server, which calls them, so they outlive it.
  std::shared_ptr<void> services;
  std::unique_ptr<grpc::Server> server;
  std::uint16_t port = 0;

  // Guards every field below. It is mutable so that const readers such as requests and point_count
  // can lock it.
  mutable std::mutex mutex;
  // stop notifies this so that calls sleeping in wait end early.
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::string, Collection, std::less<>> collections;
  // Every request that reached arrive, in arrival order, including ones later failed or refused.
  std::vector<RecordedRequest> recorded;
  std::array<std::vector<Programmed>, kMethodCount> programmed;
  std::optional<VectorFault> outage;
  // Starts at 1 and grows by one with each write answered through completed.
  std::uint64_t next_operation_id = 1;

  // Records the request, then applies whatever was programmed for this call: the delay first,
  // then the failure. OK means: go on and answer normally.
  grpc::Status arrive(VectorMethod method, const pb::Message& request,
                      grpc::ServerContext* context) {
    std::optional<VectorFault> fault;
    {
      std::lock_guard lock(mutex);
      // Recorded before any fault is applied, so faulted and refused calls still appear in
      // requests().
      recorded.push_back({method, request.SerializeAsString(), request.ShortDebugString()});
      auto& queue = programmed[static_cast<std::size_t>(method)];
      for (auto it = queue.begin(); it != queue.end();) {
        // Every queued entry for this method counts down on each call. When two reach zero on the
        // same call, the later one in the queue wins.
        if (--it->countdown == 0) {
          fault = std::move(it->fault);
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
      // A standing outage overrides any fault programmed for this call, although that entry is
      // still consumed.
      if (outage) fault = outage;
    }
    // The mutex has been released by now, so a delayed call does not block others; wait takes it
    // again only to sleep on the condition variable.
    if (fault && fault->delay.count() > 0) wait(fault->delay, context);
    // A fault with a delay but no code lets the call go on normally after sleeping.
    if (fault && fault->code) {
      if (fault->retry_after_secs) {
        context->AddTrailingMetadata("retry-after", std::to_string(*fault->retry_after_secs));
      }
      return {static_cast<grpc::StatusCode>(*fault->code), fault->message};
    }
    // Checked after faults, so an injected failure wins over a refusal for unknown fields.
    if (auto field = find_unknown_field(request)) {
      return invalid("stand-in does not support " + *field);
    }
    return grpc::Status::OK;
  }

  // Sleeps for `delay`, or less when the caller cancels (its deadline passed) or we stop.
  void wait(std::chrono::milliseconds delay, grpc::ServerContext* context) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(mutex);
    // wait_for releases the mutex while sleeping, so other calls and stop can proceed meanwhile.
    while (!stopping && !context->IsCancelled()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // IsCancelled cannot wake us, so look again every few milliseconds.
      stopping_cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                     until - now, std::chrono::milliseconds(5)));
    }
  }

  // ---- Collections ----

  grpc::Status get(const qdrant::GetCollectionInfoRequest& req,
                   qdrant::GetCollectionInfoResponse* resp) {
    if (auto s = check_name(req.collection_name(), false); !s.ok()) return s;
    std::lock_guard lock(mutex);
    auto it = collections.find(req.collection_name());
    if (it == collections.end()) return not_found(req.collection_name());
    auto* info = resp->mutable_result();
    info->set_status(qdrant::Green);
    // Only status, point count and the vector params are filled in; the rest of the info stays at
    // its defaults.
    info->set_points_count(it->second.points.size());
    auto* params = info->mutable_config()->mutable_params()->mutable_vectors_config()->mutable_params();
    params->set_size(it->second.size);
    params->set_distance(it->second.distance);
    return grpc::Status::OK;
  }

  grpc::Status create(const qdrant::CreateCollection& req, qdrant::CollectionOperationResponse* resp) {
    if (auto s = check_name(req.collection_name(), true); !s.ok()) return s;
    // One unnamed vector only: a missing config or named vectors are refused here, although the
    // real server accepts them.
    if (!req.has_vectors_config() || !req.vectors_config().has_params()) {
      return invalid("stand-in needs one unnamed vector in vectors_config");
    }
    const auto& params = req.vectors_config().params();
    if (params.size() == 0 || params.size() > kMaxVectorSize) {
      return invalid("Validation error: vector size must be 1 to 65536");
    }
    if (params.distance() == qdrant::UnknownDistance) return invalid("Validation error: distance");
    if (params.distance() != qdrant::Cosine) {
      return {grpc::StatusCode::UNIMPLEMENTED, "stand-in supports Cosine only"};
    }
    std::lock_guard lock(mutex);
    // try_emplace leaves an existing collection untouched, so a duplicate create keeps its points
    // and config.
    auto [it, inserted] = collections.try_emplace(req.collection_name());
    if (!inserted) {
      return {grpc::StatusCode::ALREADY_EXISTS,
              "Wrong input: Collection `" + req.collection_name() + "` already exists!"};
    }
    it->second.size = params.size();
    it->second.distance = params.distance();
    resp->set_result(true);
    return grpc::Status::OK;
  }

  grpc::Status exists(const qdrant::CollectionExistsRequest& req,
                      qdrant::CollectionExistsResponse* resp) {
    if (auto s = check_name(req.collection_name(), false); !s.ok()) return s;
    std::lock_guard lock(mutex);
    resp->mutable_result()->set_exists(collections.contains(req.collection_name()));
    return grpc::Status::OK;
  }

  // ---- Points ----

  // Writes apply at once here; only a waited one is reported as such (the default is not to wait).
  void completed(bool wait, qdrant::PointsOperationResponse* resp) {
    auto* result = resp->mutable_result();
    // Every write takes the next id from the shared counter, whether it waited or not; callers
    // hold the mutex here.
    result->set_operation_id(next_operation_id++);
    result->set_status(wait ? qdrant::Completed : qdrant::Acknowledged);
  }

  grpc::Status upsert(const qdrant::UpsertPoints& req, qdrant::PointsOperationResponse* resp) {
    if (auto s = check_name(req.collection_name(), false); !s.ok()) return s;
    std::lock_guard lock(mutex);
    auto it = collections.find(req.collection_name());
    if (it == collections.end()) return not_found(req.collection_name());
    Collection& collection = it->second;

    // Check every point before writing any: a refused request stores nothing.
    std::vector<std::pair<std::string, StoredPoint>> accepted;
    accepted.reserve(static_cast<std::size_t>(req.points_size()));
    for (const auto& point : req.points()) {
      auto id = point_id(point);
      if (!id) return id.error();
      if (!point.has_vectors() || !point.vectors().has_vector()) {
        return invalid("stand-in needs the unnamed dense vector of each point");
      }
      const auto& vector = point.vectors().vector();
      // Accepts the vector either in its dense sub-message or in the vector's own data field.
      const auto& data = vector.has_dense() ? vector.dense().data() : vector.data();
      if (static_cast<std::uint64_t>(data.size()) != collection.size) {
        return dimension_error(collection.size, static_cast<std::size_t>(data.size()));
      }
      accepted.emplace_back(std::move(*id),
                            StoredPoint{normalised({data.begin(), data.end()}), point.payload()});
    }
    // insert_or_assign replaces the vector and payload of a point with the same canonical id. When
    // one request repeats an id, the last copy stays.
    for (auto& [id, point] : accepted) collection.points.insert_or_assign(id, std::move(point));
    completed(req.has_wait() && req.wait(), resp);
    return grpc::Status::OK;
  }

  grpc::Status query(const qdrant::QueryPoints& req, qdrant::QueryResponse* resp) {
    if (auto s = check_name(req.collection_name(), false); !s.ok()) return s;
    if (!req.has_query() || !req.query().has_nearest() || !req.query().nearest().has_dense()) {
      return invalid("stand-in answers nearest-to-a-dense-vector queries only");
    }
    // Without a limit, at most 10 results come back, after offset skips the top-ranked ones.
    // Example: with 25 matches, offset 20 and limit 10, ranks 20 to 24 are returned.
    const std::uint64_t limit = req.has_limit() ? req.limit() : 10;
    if (limit == 0) return invalid("Validation error: limit must be at least 1");
    // The filter is validated even when unset; an unset filter has empty lists, so it passes.
    if (auto s = check_filter(req.filter()); !s.ok()) return s;

    std::lock_guard lock(mutex);
    auto it = collections.find(req.collection_name());
    if (it == collections.end()) return not_found(req.collection_name());
    const Collection& collection = it->second;
    const auto& data = req.query().nearest().dense().data();
    if (static_cast<std::uint64_t>(data.size()) != collection.size) {
      return dimension_error(collection.size, static_cast<std::size_t>(data.size()));
    }
    const auto target = normalised({data.begin(), data.end()});

    std::vector<std::pair<float, const std::pair<const std::string, StoredPoint>*>> scored;
    for (const auto& entry : collection.points) {
      if (req.has_filter() && !passes(req.filter(), entry.second.payload)) continue;
      const float score = dot(target, entry.second.vector);
      // Drops points whose cosine score, which lies between -1 and 1, is strictly below the
      // threshold.
      if (req.has_score_threshold() && score < req.score_threshold()) continue;
      scored.emplace_back(score, &entry);
    }
    // stable_sort keeps equal scores in map order, which is canonical id order, so ties come out
    // the same every run.
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });

    // Payloads are copied into results only when with_payload is present and enabled.
    const bool with_payload = req.has_with_payload() && req.with_payload().enable();
    const std::uint64_t offset = req.has_offset() ? req.offset() : 0;
    // i - offset counts the results emitted so far. An offset past the end yields an empty result.
    for (std::uint64_t i = offset; i < scored.size() && i - offset < limit; ++i) {
      auto* out = resp->add_result();
      out->mutable_id()->set_uuid(scored[i].second->first);
      out->set_score(scored[i].first);
      if (with_payload) *out->mutable_payload() = scored[i].second->second.payload;
    }
    return grpc::Status::OK;
  }

  grpc::Status remove(const qdrant::DeletePoints& req, qdrant::PointsOperationResponse* resp) {
    if (auto s = check_name(req.collection_name(), false); !s.ok()) return s;
    if (!req.has_points() || !req.points().has_filter()) {
      return invalid("stand-in deletes by filter only");
    }
    if (auto s = check_filter(req.points().filter()); !s.ok()) return s;
    std::lock_guard lock(mutex);
    auto it = collections.find(req.collection_name());
    if (it == collections.end()) return not_found(req.collection_name());
    // Removes every point whose payload passes the filter. A filter with no conditions passes
    // every point and empties the collection.
    std::erase_if(it->second.points, [&](const auto& entry) {
      return passes(req.points().filter(), entry.second.payload);
    });
    completed(req.has_wait() && req.wait(), resp);
    return grpc::Status::OK;
  }

  grpc::Status health(qdrant::HealthCheckReply* reply) {
    std::lock_guard lock(mutex);
    reply->set_title("qdrant - vector search engine");
    // Takes the mutex because set_commit can change options.commit while calls are being served.
    reply->set_version(options.version);
    if (options.commit) reply->set_commit(*options.commit);
    return grpc::Status::OK;
  }
};

namespace {

using Impl = VectorStandin::Impl;

// Each service method runs arrive first and calls the handler only when arrive returns OK.
class CollectionsService final : public qdrant::Collections::Service {
 public:
  explicit CollectionsService(Impl& impl) : impl_(impl) {}
  grpc::Status Get(grpc::ServerContext* ctx, const qdrant::GetCollectionInfoRequest* req,
                   qdrant::GetCollectionInfoResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::Get, *req, ctx); !s.ok()) return s;
    return impl_.get(*req, resp);
  }
  grpc::Status Create(grpc::ServerContext* ctx, const qdrant::CreateCollection* req,
                      qdrant::CollectionOperationResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::Create, *req, ctx); !s.ok()) return s;
    return impl_.create(*req, resp);
  }
  grpc::Status CollectionExists(grpc::ServerContext* ctx, const qdrant::CollectionExistsRequest* req,
                                qdrant::CollectionExistsResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::CollectionExists, *req, ctx); !s.ok()) return s;
    return impl_.exists(*req, resp);
  }

 private:
  Impl& impl_;
};

class PointsService final : public qdrant::Points::Service {
 public:
  explicit PointsService(Impl& impl) : impl_(impl) {}
  grpc::Status Upsert(grpc::ServerContext* ctx, const qdrant::UpsertPoints* req,
                      qdrant::PointsOperationResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::Upsert, *req, ctx); !s.ok()) return s;
    return impl_.upsert(*req, resp);
  }
  grpc::Status Delete(grpc::ServerContext* ctx, const qdrant::DeletePoints* req,
                      qdrant::PointsOperationResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::Delete, *req, ctx); !s.ok()) return s;
    return impl_.remove(*req, resp);
  }
  grpc::Status Query(grpc::ServerContext* ctx, const qdrant::QueryPoints* req,
                     qdrant::QueryResponse* resp) override {
    if (auto s = impl_.arrive(VectorMethod::Query, *req, ctx); !s.ok()) return s;
    return impl_.query(*req, resp);
  }

 private:
  Impl& impl_;
};

class HealthService final : public qdrant::Qdrant::Service {
 public:
  explicit HealthService(Impl& impl) : impl_(impl) {}
  grpc::Status HealthCheck(grpc::ServerContext* ctx, const qdrant::HealthCheckRequest* req,
                           qdrant::HealthCheckReply* reply) override {
    if (auto s = impl_.arrive(VectorMethod::HealthCheck, *req, ctx); !s.ok()) return s;
    return impl_.health(reply);
  }

 private:
  Impl& impl_;
};

// The services live beside the state they serve and die after the server.
struct Services {
  explicit Services(Impl& impl) : collections(impl), points(impl), health(impl) {}
  CollectionsService collections;
  PointsService points;
  HealthService health;
};

}  // namespace

auto VectorStandin::start(Options options)
    -> std::expected<std::unique_ptr<VectorStandin>, std::string> {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The services hold references into impl. The shared_ptr<void> stored in Impl keeps them alive
  // exactly as long as Impl.
  auto services = std::make_shared<Services>(*impl);
  impl->services = services;

  int port = 0;
  grpc::ServerBuilder builder;
  // A fixed port already taken must fail here rather than be shared with its owner.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // When the address asks for port 0, gRPC binds a free port and writes it here. It stays 0 when
  // binding fails.
  builder.AddListeningPort(impl->options.address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&services->collections);
  builder.RegisterService(&services->points);
  builder.RegisterService(&services->health);
  impl->server = builder.BuildAndStart();
  // Both checks are needed, because BuildAndStart can return a server even when the port failed to
  // bind, leaving port at 0.
  if (!impl->server || port == 0) {
    return std::unexpected("cannot listen on " + impl->options.address);
  }
  impl->port = static_cast<std::uint16_t>(port);
  return std::unique_ptr<VectorStandin>(new VectorStandin(std::move(impl)));
}

VectorStandin::VectorStandin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping in the destructor ends delayed calls and the server before Impl and the services are
// destroyed.
VectorStandin::~VectorStandin() { stop(); }

std::uint16_t VectorStandin::port() const { return impl_->port; }

std::string VectorStandin::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void VectorStandin::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock, so a wait loop that checks stopping cannot miss the notify that follows.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  if (impl_->server) {
    // Delayed calls have been told to end; the deadline only bounds a stuck one.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    impl_->server->Wait();
    // Resetting the server makes a second stop, such as the destructor's after an explicit call,
    // skip the shutdown.
    impl_->server.reset();
  }
}

void VectorStandin::inject(VectorMethod method, VectorFault fault, int nth) {
  std::lock_guard lock(impl_->mutex);
  // An nth below 1 is treated as 1, meaning the next call of this method.
  impl_->programmed[static_cast<std::size_t>(method)].push_back({std::max(nth, 1), std::move(fault)});
}

void VectorStandin::set_outage(std::optional<VectorFault> fault) {
  std::lock_guard lock(impl_->mutex);
  // nullopt ends the outage. Queued faults keep counting down during an outage.
  impl_->outage = std::move(fault);
}

void VectorStandin::set_commit(std::optional<std::string> commit) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.commit = std::move(commit);
}

std::vector<RecordedRequest> VectorStandin::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so callers can read it while calls keep arriving.
  return impl_->recorded;
}

std::vector<RecordedRequest> VectorStandin::requests(VectorMethod method) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->recorded) {
    if (r.method == method) out.push_back(r);
  }
  return out;
}

std::optional<std::size_t> VectorStandin::point_count(std::string_view collection) const {
  std::lock_guard lock(impl_->mutex);
  // collections uses std::less<>, so a string_view looks up a collection without building a
  // string.
  auto it = impl_->collections.find(collection);
  if (it == impl_->collections.end()) return std::nullopt;
  return it->second.points.size();
}

}  // namespace kestro::testing_support
