/*
 * Declares the query parameters each list and report route accepts. Each struct has a
 * describe_query beside it that binds each parameter name to a member. Every description is open,
 * so unknown parameters are skipped. Every member is optional, so a missing parameter leaves its
 * member empty. Numeric parameters are typed: limit is an unsigned 32-bit value, after_sequence a
 * signed 64-bit one, and enabled a boolean; everything else stays text.
 */
#pragma once

// Query strings of the list and report routes (read with decode_query). Values arrive as given:
// timestamps, words and identifiers are judged by the routes.

#include <cstdint>
#include <optional>
#include <string>

#include "api/json/codec.hpp"
#include "api/query_string.hpp"

namespace kestro::api {

// GET /v1/conversations, /v1/admin/users, /v1/admin/api-keys, /v1/admin/budgets,
// /v1/admin/webhooks, /v1/admin/knowledge-spaces, /v1/admin/knowledge-spaces/{id}/documents
struct CursorQuery {
  std::optional<std::string> cursor;
  // Unsigned 32-bit, so this member cannot hold a negative count; upper bounds are left to the
  // routes.
  std::optional<std::uint32_t> limit;
};
// The key strings are the parameter names clients send, so changing one changes the accepted
// query.
constexpr auto describe_query(json::Tag<CursorQuery>) {
  return json::open_object(json::member("cursor", &CursorQuery::cursor),
                           json::member("limit", &CursorQuery::limit));
}

// GET /v1/conversations/{conversation_id}
struct ConversationReadQuery {
  // Signed 64-bit, unlike the unsigned limits, so it covers a different range of numbers.
  std::optional<std::int64_t> after_sequence;
  std::optional<std::uint32_t> limit;
};
constexpr auto describe_query(json::Tag<ConversationReadQuery>) {
  using T = ConversationReadQuery;
  return json::open_object(json::member("after_sequence", &T::after_sequence),
                           json::member("limit", &T::limit));
}

// GET /v1/admin/providers
struct LimitQuery {
  // A limit only; the provider list takes no cursor here.
  std::optional<std::uint32_t> limit;
};
constexpr auto describe_query(json::Tag<LimitQuery>) {
  return json::open_object(json::member("limit", &LimitQuery::limit));
}

// GET /v1/admin/credentials
struct CredentialListQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  // An optional filter alongside the cursor and limit, passed on as text.
  std::optional<std::string> provider_id;
};
constexpr auto describe_query(json::Tag<CredentialListQuery>) {
  using T = CredentialListQuery;
  return json::open_object(json::member("cursor", &T::cursor), json::member("limit", &T::limit),
                           json::member("provider_id", &T::provider_id));
}

// GET /v1/admin/models
struct ModelListQuery {
  std::optional<std::uint32_t> limit;
  // status and tier are plain text rather than enum words, so an unknown word reaches the route
  // unchanged.
  std::optional<std::string> status;
  std::optional<std::string> tier;
};
constexpr auto describe_query(json::Tag<ModelListQuery>) {
  using T = ModelListQuery;
  return json::open_object(json::member("limit", &T::limit), json::member("status", &T::status),
                           json::member("tier", &T::tier));
}

// GET /v1/admin/oracle/events
struct OracleEventListQuery {
  // This list pages by after_id rather than by a cursor member.
  std::optional<std::string> after_id;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> kind;
};
constexpr auto describe_query(json::Tag<OracleEventListQuery>) {
  using T = OracleEventListQuery;
  return json::open_object(json::member("after_id", &T::after_id), json::member("limit", &T::limit),
                           json::member("kind", &T::kind));
}

// GET /v1/admin/oracle/proposals
struct ProposalListQuery {
  // Takes the same after_id and limit paging as the event list, with status as the filter.
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> after_id;
};
constexpr auto describe_query(json::Tag<ProposalListQuery>) {
  using T = ProposalListQuery;
  return json::open_object(json::member("status", &T::status), json::member("limit", &T::limit),
                           json::member("after_id", &T::after_id));
}

// GET /v1/admin/usage and /v1/admin/costs
struct ReportQuery {
  // Shared by the usage and cost reports, so a change here alters both routes.
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> group_by;
};
constexpr auto describe_query(json::Tag<ReportQuery>) {
  using T = ReportQuery;
  return json::open_object(json::member("from", &T::from), json::member("to", &T::to),
                           json::member("group_by", &T::group_by));
}

// GET /v1/admin/request-logs and /v1/admin/audit-logs
struct LogListQuery {
  // Shared by the request-log and audit-log routes, which therefore accept the same paging and
  // window keys.
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> from;
  std::optional<std::string> to;
};
constexpr auto describe_query(json::Tag<LogListQuery>) {
  using T = LogListQuery;
  return json::open_object(json::member("limit", &T::limit), json::member("cursor", &T::cursor),
                           json::member("from", &T::from), json::member("to", &T::to));
}

// GET /v1/admin/security-events
struct SecurityEventListQuery {
  // The same keys as the log lists, plus two text filters.
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> severity;
  std::optional<std::string> event_kind;
};
constexpr auto describe_query(json::Tag<SecurityEventListQuery>) {
  using T = SecurityEventListQuery;
  return json::open_object(json::member("limit", &T::limit), json::member("cursor", &T::cursor),
                           json::member("from", &T::from), json::member("to", &T::to),
                           json::member("severity", &T::severity),
                           json::member("event_kind", &T::event_kind));
}

// GET /v1/admin/feedback
struct FeedbackListQuery {
  std::optional<std::string> after_id;
  std::optional<std::uint32_t> limit;
};
constexpr auto describe_query(json::Tag<FeedbackListQuery>) {
  using T = FeedbackListQuery;
  return json::open_object(json::member("after_id", &T::after_id),
                           json::member("limit", &T::limit));
}

// GET /v1/admin/security/rules
struct SecurityRuleListQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> family;
  // The only boolean parameter; it stays std::nullopt when the key is absent.
  std::optional<bool> enabled;
};
constexpr auto describe_query(json::Tag<SecurityRuleListQuery>) {
  using T = SecurityRuleListQuery;
  return json::open_object(json::member("cursor", &T::cursor), json::member("limit", &T::limit),
                           json::member("family", &T::family),
                           json::member("enabled", &T::enabled));
}

// POST /v1/admin/knowledge-spaces/{space_id}/documents (the title of a raw upload)
struct DocumentUploadQuery {
  // The only parameter of this upload route; with no title given, it stays std::nullopt.
  std::optional<std::string> title;
};
constexpr auto describe_query(json::Tag<DocumentUploadQuery>) {
  return json::open_object(json::member("title", &DocumentUploadQuery::title));
}

}  // namespace kestro::api
