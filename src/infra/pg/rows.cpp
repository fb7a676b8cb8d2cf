/*
 * Decodes cells of a binary-format libpq result into C++ values. Row::cell finds the column and
 * returns a Cell whose data points into the shared PGresult. Row::read, in the header, rejects
 * NULL for non-optional types and then picks one detail::decode overload through
 * std::type_identity. Each overload checks the column's type OID and exact byte length before
 * reading the big-endian bytes. Rows holds the result and builds a Row for each index, so a Cell's
 * bytes stay valid only while some Row or Rows still holds that result.
 */
#include "infra/pg/rows.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

namespace kestro::infra::pg {
namespace rows_local {
namespace {

// PostgreSQL's binary timestamps count microseconds from its own epoch; adding this offset moves
// them to the Unix epoch that Timestamp uses.
constexpr std::int64_t kPgEpochOffsetUs = 946'684'800LL * 1'000'000LL;

// Assembles four bytes, most significant first; going through unsigned char keeps bytes of 0x80
// and above from sign-extending.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// The high word comes from the first four bytes and the low word from the next four.
std::uint64_t be64(const char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

// Bytes FF FE give 0xFFFE, which the cast turns into -2.
std::int16_t be16s(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::int16_t>((u[0] << 8) | u[1]);
}

// For example: column "id" has type oid 20, read as int4.
DbFailure type_mismatch(std::string_view column, Oid got, std::string_view wanted) {
  return detail::column_failure(
      column, "has type oid " + std::to_string(got) + ", read as " + std::string(wanted));
}

// Unknown is accepted along with the textual types, and its bytes are returned as text.
bool is_text_type(Oid t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName ||
         t == oid::kJson || t == oid::kUnknown;
}

// max_width sets the widest wire integer that is accepted, and narrower ones are always allowed;
// an int8 column read with max_width 4 fails. The int32 cast keeps the sign when the value widens
// to int64, and each width also needs its exact byte length.
std::expected<std::int64_t, DbFailure> decode_integer(const Cell& c, std::string_view column,
                                                      int max_width, std::string_view wanted) {
  if (c.type == oid::kInt2 && c.length == 2) return be16s(c.data);
  if (max_width >= 4 && c.type == oid::kInt4 && c.length == 4) {
    return static_cast<std::int32_t>(be32(c.data));
  }
  if (max_width >= 8 && c.type == oid::kInt8 && c.length == 8) {
    return static_cast<std::int64_t>(be64(c.data));
  }
  return std::unexpected(type_mismatch(column, c.type, wanted));
}

// A one-dimensional array without NULL elements: calls `item(data, length)` for each element.
template <typename Item>
std::expected<void, DbFailure> walk_array(const Cell& c, std::string_view column,
                                          bool (*element_ok)(Oid), Item item) {
  const char* p = c.data;
  const char* end = c.data + c.length;
  auto bad = [&] { return std::unexpected(detail::column_failure(column, "malformed array")); };
  // The header is 12 bytes: the dimension count, a flags word that is skipped, and the element
  // OID.
  if (end - p < 12) return bad();
  const std::uint32_t ndim = be32(p);
  const Oid element = be32(p + 8);
  p += 12;
  // The element type is checked before the dimensions, so an empty array of the wrong element type
  // still fails.
  if (!element_ok(element)) return std::unexpected(type_mismatch(column, c.type, "array"));
  // An empty array arrives with zero dimensions; it succeeds without calling item.
  if (ndim == 0) return {};
  if (ndim != 1) return std::unexpected(detail::column_failure(column, "is not one-dimensional"));
  // Each dimension has a size and a lower bound, 4 bytes each; only the size is used.
  if (end - p < 8) return bad();
  const std::uint32_t count = be32(p);
  p += 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - p < 4) return bad();
    // Each element starts with a signed 4-byte length, where a negative value marks NULL.
    const auto len = static_cast<std::int32_t>(be32(p));
    p += 4;
    if (len < 0) return std::unexpected(detail::column_failure(column, "has a NULL element"));
    // Bounds the element before item sees it, so item never reads past the cell.
    if (end - p < len) return bad();
    // The first failing element stops the walk, and its failure is returned.
    if (auto ok = item(element, p, len); !ok) return ok;
    p += len;
  }
  return {};
}

}  // namespace
}  // namespace rows_local

namespace detail {

// Every decode failure goes through here, giving messages such as column "name" is NULL.
DbFailure column_failure(std::string_view column, std::string_view what) {
  return DbFailure::client(DbFailure::Kind::Column,
                           "column \"" + std::string(column) + "\" " + std::string(what));
}

std::expected<std::string, DbFailure> decode(const Cell& c, std::string_view column,
                                             std::type_identity<std::string>) {
  // Copies exactly length bytes, so embedded zero bytes are kept.
  if (rows_local::is_text_type(c.type))
    return std::string(c.data, static_cast<std::size_t>(c.length));
  // Binary JSONB is a version byte (1) and the text.
  if (c.type == oid::kJsonb && c.length >= 1 && c.data[0] == 1) {
    return std::string(c.data + 1, static_cast<std::size_t>(c.length - 1));
  }
  // JSONB with zero length or another version byte also ends here, as a type mismatch.
  return std::unexpected(rows_local::type_mismatch(column, c.type, "text"));
}

std::expected<bool, DbFailure> decode(const Cell& c, std::string_view column,
                                      std::type_identity<bool>) {
  // Any nonzero byte reads as true.
  if (c.type == oid::kBool && c.length == 1) return c.data[0] != 0;
  return std::unexpected(rows_local::type_mismatch(column, c.type, "bool"));
}

std::expected<std::int16_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int16_t>) {
  // With width 2 only int2 is accepted, so the narrowing cast loses nothing.
  auto v = rows_local::decode_integer(c, column, 2, "int2");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int16_t>(*v);
}

std::expected<std::int32_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int32_t>) {
  // Accepts int2 or int4; both fit, so the cast loses nothing.
  auto v = rows_local::decode_integer(c, column, 4, "int4");
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int32_t>(*v);
}

std::expected<std::int64_t, DbFailure> decode(const Cell& c, std::string_view column,
                                              std::type_identity<std::int64_t>) {
  // Accepts int2, int4 and int8, each widened with its sign.
  return rows_local::decode_integer(c, column, 8, "int8");
}

std::expected<double, DbFailure> decode(const Cell& c, std::string_view column,
                                        std::type_identity<double>) {
  // The float8 bits are reinterpreted; a float4 widens to double exactly.
  if (c.type == oid::kFloat8 && c.length == 8)
    return std::bit_cast<double>(rows_local::be64(c.data));
  if (c.type == oid::kFloat4 && c.length == 4)
    return std::bit_cast<float>(rows_local::be32(c.data));
  return std::unexpected(rows_local::type_mismatch(column, c.type, "float8"));
}

std::expected<Timestamp, DbFailure> decode(const Cell& c, std::string_view column,
                                           std::type_identity<Timestamp>) {
  // A timestamp without time zone is also accepted, and its microseconds are taken as UTC.
  if ((c.type != oid::kTimestamptz && c.type != oid::kTimestamp) || c.length != 8) {
    return std::unexpected(rows_local::type_mismatch(column, c.type, "timestamptz"));
  }
  const auto us = static_cast<std::int64_t>(rows_local::be64(c.data));
  // 'infinity' and '-infinity' are the extreme values; no instant of ours is either.
  if (us == std::numeric_limits<std::int64_t>::max() ||
      us == std::numeric_limits<std::int64_t>::min() ||
      us > std::numeric_limits<std::int64_t>::max() - rows_local::kPgEpochOffsetUs) {
    return std::unexpected(column_failure(column, "is not a finite timestamp"));
  }
  // The guard above keeps this addition from overflowing; for example, us = 0 becomes 946,684,800
  // s after the Unix epoch.
  return Timestamp(std::chrono::microseconds(us + rows_local::kPgEpochOffsetUs));
}

std::expected<Bytes, DbFailure> decode(const Cell& c, std::string_view column,
                                       std::type_identity<Bytes>) {
  // Has no length check, so an empty bytea gives an empty vector.
  if (c.type != oid::kBytea)
    return std::unexpected(rows_local::type_mismatch(column, c.type, "bytea"));
  const auto* p = reinterpret_cast<const std::uint8_t*>(c.data);
  return Bytes(p, p + c.length);
}

std::expected<std::vector<std::string>, DbFailure> decode(
    const Cell& c, std::string_view column, std::type_identity<std::vector<std::string>>) {
  // Only the array OID is checked here; walk_array then checks the element OID with is_text_type.
  if (c.type != oid::kTextArray && c.type != oid::kVarcharArray && c.type != oid::kBpcharArray &&
      c.type != oid::kNameArray) {
    return std::unexpected(rows_local::type_mismatch(column, c.type, "text[]"));
  }
  std::vector<std::string> out;
  auto ok = rows_local::walk_array(
      c, column, [](Oid e) { return rows_local::is_text_type(e); },
      [&](Oid, const char* p, std::int32_t len) -> std::expected<void, DbFailure> {
        out.emplace_back(p, static_cast<std::size_t>(len));
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<std::vector<std::int64_t>, DbFailure> decode(
    const Cell& c, std::string_view column, std::type_identity<std::vector<std::int64_t>>) {
  if (c.type != oid::kInt8Array && c.type != oid::kInt4Array && c.type != oid::kInt2Array) {
    return std::unexpected(rows_local::type_mismatch(column, c.type, "int8[]"));
  }
  std::vector<std::int64_t> out;
  auto ok = rows_local::walk_array(
      c, column, [](Oid e) { return e == oid::kInt8 || e == oid::kInt4 || e == oid::kInt2; },
      [&](Oid e, const char* p, std::int32_t len) -> std::expected<void, DbFailure> {
        // Each element is decoded with its own element OID and length, so int2 and int4 elements
        // widen to int64; an element whose length does not match its OID fails as a type mismatch.
        auto v = rows_local::decode_integer(Cell{p, len, e, false}, column, 8, "int8");
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(*v);
        return {};
      });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace detail

int Row::column_count() const { return PQnfields(result_.get()); }

int Row::find_column(std::string_view column) const {
  // Exact, case-sensitive match: PQfnumber would fold case and allocate on every call.
  const int n = PQnfields(result_.get());
  // A linear scan; if two columns share a name, the lower index wins. The lengths are compared
  // first to reject most names cheaply.
  for (int i = 0; i < n; ++i) {
    const char* name = PQfname(result_.get(), i);
    if (std::strlen(name) == column.size() && column.compare(name) == 0) return i;
  }
  return -1;
}

std::string_view Row::column_name(int index) const {
  // "?" is only a label for failure messages, for an index the result does not have.
  if (index < 0 || index >= PQnfields(result_.get())) return "?";
  return PQfname(result_.get(), index);
}

std::expected<Cell, DbFailure> Row::cell(std::string_view column) const {
  const int i = find_column(column);
  // A missing name fails before any index lookup.
  if (i < 0) return std::unexpected(detail::column_failure(column, "is missing"));
  return cell(i);
}

std::expected<Cell, DbFailure> Row::cell(int index) const {
  PGresult* r = result_.get();
  if (index < 0 || index >= PQnfields(r)) {
    // The failure names the column by position, as in "#3".
    return std::unexpected(detail::column_failure("#" + std::to_string(index), "is missing"));
  }
  // The decoders read wire bytes, so a text-format column would be misread; it is rejected
  // instead.
  if (PQfformat(r, index) != 1) {
    return std::unexpected(detail::column_failure(column_name(index), "is not in binary format"));
  }
  Cell c;
  c.type = PQftype(r, index);
  // A NULL cell keeps data null and length 0.
  c.is_null = PQgetisnull(r, row_, index) != 0;
  if (!c.is_null) {
    // Points into the PGresult, which stays valid while result_ is held.
    c.data = PQgetvalue(r, row_, index);
    c.length = PQgetlength(r, row_, index);
  }
  return c;
}

Rows::Rows(std::shared_ptr<PGresult> result)
    : result_(std::move(result)), count_(result_ ? PQntuples(result_.get()) : 0) {}

std::uint64_t Rows::affected() const {
  if (!result_) return 0;
  const char* text = PQcmdTuples(result_.get());
  std::uint64_t n = 0;
  // For "INSERT 0 1" the count text is "1". A command with no count gives an empty string, the
  // parse fails, and n stays 0.
  std::from_chars(text, text + std::strlen(text), n);
  return n;
}

std::string_view Rows::command() const {
  // An empty view, not null, when there is no result.
  if (!result_) return {};
  return PQcmdStatus(result_.get());
}

}  // namespace kestro::infra::pg
