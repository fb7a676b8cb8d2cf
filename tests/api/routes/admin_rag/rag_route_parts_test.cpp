// The pieces of the knowledge routes that need no server: the JSON form of an upload, the path
// checks, the error tables, and the route decision that records a retrieval.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "api/routes/admin_rag/rag_route_errors.hpp"
#include "api/routes/admin_rag/upload_body.hpp"
#include "api/routes/chat/chat_stage_errors.hpp"
#include "application/usecases/chat/chat_rag_stage.hpp"

namespace kestro::api {
namespace rag_route_parts_test {
namespace {

// Tests route helpers that need no server. They cover reading the JSON form of an upload, parsing
// document paths, validating names and titles, mapping document and retrieval errors to API
// errors, amending a stored route decision with a retrieval, and injecting retrieved context into
// chat messages. Most checks are table-driven, with each input beside its expected answer. In
// UploadCase a nullopt bytes field means the reader must refuse the body, and title and mime
// default to the values nearly every row uses.
struct UploadCase {
  std::string name;
  std::string body;
  std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: refused
  std::string title = "a";
  std::string mime = "text/plain";
};

// Parameterized over kUploadCases; one test checks every row.
class UploadJson : public testing::TestWithParam<UploadCase> {};

TEST_P(UploadJson, ReadsOnlyTheExactShape) {
  // The body is passed as text; the helper returns an optional holding bytes, title and mime_type.
  auto got = read_upload_document_json(GetParam().body);
  // Acceptance must match the row exactly; a mismatch prints the offending body.
  ASSERT_EQ(got.has_value(), GetParam().bytes.has_value()) << GetParam().body;
  if (!got) return;
  // Accepted rows must also yield every field exactly, including an empty byte list.
  EXPECT_EQ(got->bytes, *GetParam().bytes);
  EXPECT_EQ(got->title, GetParam().title);
  EXPECT_EQ(got->mime_type, GetParam().mime);
}

using Bytes = std::vector<std::uint8_t>;
// Accepted shapes are an object with title, mime_type and bytes, or a three-element array in that
// order. Unknown object members, even nested ones, are skipped. The escaped title becomes its two
// UTF-8 bytes. Refusals cover bytes above 255 or below 0, -0, fractions, strings and nested arrays
// as bytes, a repeated key, a null title, a missing field, trailing text after the value, arrays
// of the wrong length or order, and a bare string.
const std::vector<UploadCase> kUploadCases = {
    {"Object", R"({"title":"a","mime_type":"text/plain","bytes":[104,0,255]})", Bytes{104, 0, 255}},
    {"ArrayForm", R"(["a","text/plain",[1,2]])", Bytes{1, 2}},
    {"EscapedTextAndOtherMembers",
     R"( {"debug":{"x":[1,{"y":null}]},"title":"\u00e1","mime_type":"text/plain","bytes":[]} )",
     Bytes{}, "\xC3\xA1"},
    {"ByteAboveRange", R"({"title":"a","mime_type":"text/plain","bytes":[256]})", std::nullopt},
    {"NegativeByte", R"({"title":"a","mime_type":"text/plain","bytes":[-1]})", std::nullopt},
    {"MinusZero", R"({"title":"a","mime_type":"text/plain","bytes":[-0]})", std::nullopt},
    {"FractionalByte", R"({"title":"a","mime_type":"text/plain","bytes":[1.0]})", std::nullopt},
    {"StringByte", R"({"title":"a","mime_type":"text/plain","bytes":["1"]})", std::nullopt},
    {"NestedArrayByte", R"({"title":"a","mime_type":"text/plain","bytes":[[1]]})", std::nullopt},
    {"TitleTwice", R"({"title":"a","title":"b","mime_type":"text/plain","bytes":[]})",
     std::nullopt},
    {"TitleNull", R"({"title":null,"mime_type":"text/plain","bytes":[]})", std::nullopt},
    {"BytesMissing", R"({"title":"a","mime_type":"text/plain"})", std::nullopt},
    {"TrailingText", R"({"title":"a","mime_type":"text/plain","bytes":[]} x)", std::nullopt},
    {"ArrayOfTwo", R"(["a","text/plain"])", std::nullopt},
    {"EmptyArray", "[]", std::nullopt},
    {"ArrayOfFour", R"(["a","text/plain",[],null])", std::nullopt},
    {"ArrayOutOfOrder", R"(["a",[],"text/plain"])", std::nullopt},
    {"NotAnObject", R"("a")", std::nullopt},
};
// Instances take their row names, so a failing case reads as its shape.
INSTANTIATE_TEST_SUITE_P(Table, UploadJson, testing::ValuesIn(kUploadCases),
                         [](const auto& info) { return info.param.name; });

// A body with about a million numbers must still be read in full.
TEST(UploadJson, ReadsABigDocumentWithoutATree) {
  std::string body = R"({"title":"big","mime_type":"text/plain","bytes":[)";
  // 1 << 20 is 1,048,576 bytes, each written as i % 256 with comma separators.
  const std::size_t n = 1 << 20;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += std::to_string(i % 256);
  }
  body += "]}";
  auto got = read_upload_document_json(body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->bytes.size(), n);
  // Index 257 holds 257 % 256 = 1, so values keep their order after wrapping past 255.
  EXPECT_EQ(got->bytes[257], 1);
}

TEST(KnowledgePaths, MalformedIdsAnswerByWhichPartIsWrong) {
  // Well-formed ids: the prefix followed by 26 lowercase letters; each refusal below alters one
  // part of this pair.
  const std::string space = "ks_abcdefghijklmnopqrstuvwxyz";
  const std::string doc = "doc_abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string space, doc, code;
  };
  // The space id is judged first: an upper-case prefix, 25 characters, or a final 0 answers
  // KNOWLEDGE_SPACE_NOT_FOUND even when the document id is also bad. Only with a good space does a
  // bad or empty document id answer RESOURCE_NOT_FOUND. Every refusal is a 404.
  const std::vector<Case> cases = {
      {"KS_abcdefghijklmnopqrstuvwxyz", doc, "KNOWLEDGE_SPACE_NOT_FOUND"},
      {"ks_abcdefghijklmnopqrstuvwxy", doc, "KNOWLEDGE_SPACE_NOT_FOUND"},
      {"ks_abcdefghijklmnopqrstuvwxy0", "x", "KNOWLEDGE_SPACE_NOT_FOUND"},
      {space, "doc_abcdefghijklmnopqrstuvwxy1", "RESOURCE_NOT_FOUND"},
      {space, "", "RESOURCE_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    auto got = parse_document_path(c.space, c.doc);
    ASSERT_FALSE(got) << c.space << " " << c.doc;
    // Both kinds of malformed id answer 404, so only the code says which part failed.
    EXPECT_EQ(got.error().status, 404);
    EXPECT_EQ(got.error().code, c.code);
  }
  // The untouched pair parses, so each refusal above comes from the altered part alone.
  EXPECT_TRUE(parse_document_path(space, doc));
}

TEST(KnowledgeNames, CountCharactersNotBytes) {
  // One character that takes two bytes in UTF-8, so the 200 and 255 character limits sit at 400
  // and 510 bytes and a byte count would refuse them.
  const std::string two_byte = "\xC3\xA9";
  std::string name200, name201, title255, title256;
  for (int i = 0; i < 200; ++i) name200 += two_byte;
  name201 = name200 + two_byte;
  for (int i = 0; i < 255; ++i) title255 += two_byte;
  title256 = title255 + two_byte;
  // Leading spaces and a trailing tab are trimmed, and the trimmed name comes back.
  EXPECT_EQ(validate_knowledge_space_name("  " + name200 + "\t"), name200);
  EXPECT_EQ(validate_knowledge_space_name(name201).error().message,
            "El nombre supera el largo máximo de 200 caracteres.");
  // The no-break space counts as whitespace, so a name of only spaces and U+00A0 is empty after
  // trimming.
  EXPECT_EQ(validate_knowledge_space_name(" \u00a0 ").error().message,
            "El nombre no puede estar vacío.");
  EXPECT_EQ(validate_document_title(title255), title255);
  EXPECT_EQ(validate_document_title(title256).error().message, "El título supera 255 caracteres.");
  // A blank title is refused and the error names the title parameter.
  EXPECT_EQ(validate_document_title("   ").error().param, "title");
}

// One row per document error: the expected status, code, message and optional param.
struct DocErrorCase {
  std::string name;
  app::KnowledgeDocError error;
  std::uint16_t status;
  std::string_view code;
  std::string message;
  std::optional<std::string> param{};
};

class DocumentErrors : public testing::TestWithParam<DocErrorCase> {};

TEST_P(DocumentErrors, MapToTheirAnswer) {
  // The operation name reindex_document is the same for every row.
  const ApiError e = document_error_to_api_error(GetParam().error, "reindex_document");
  EXPECT_EQ(e.status, GetParam().status);
  EXPECT_EQ(e.code, GetParam().code);
  EXPECT_EQ(e.message, GetParam().message);
  EXPECT_EQ(e.param, GetParam().param);
  // None of these errors carries a retry hint.
  EXPECT_FALSE(e.retry_after);
}

using KE = app::KnowledgeDocError;
// Messages never echo the detail the error carried, such as the MIME type, the size or the storage
// path. Backend errors are sorted by searching their text for a code: EMBEDDING_FAILED wins when
// both codes appear. Any other text, including a lower-case code, falls to
// KNOWLEDGE_SPACE_UNAVAILABLE with param knowledge_space_id.
const std::vector<DocErrorCase> kDocErrors = {
    {"NotFound", KE::not_found(), 404, "RESOURCE_NOT_FOUND", "Recurso no encontrado."},
    {"Mime", KE::unsupported_mime_type("application/pdf"), 415, "DOCUMENT_TYPE_UNSUPPORTED",
     "El tipo de documento no está soportado."},
    {"TooLarge", KE::too_large(52'428'801), 413, "DOCUMENT_TOO_LARGE",
     "El documento supera el tamaño máximo permitido."},
    {"NotReindexable", KE::not_reindexable(), 409, "DOCUMENT_NOT_READY",
     "Documento en estado no reindexable."},
    {"Duplicate", KE::duplicate_content(), 409, "RESOURCE_CONFLICT",
     "Ya existe un documento con el mismo contenido en este knowledge space."},
    {"Storage", KE::storage("disk full at /var"), 503, "SERVICE_UNAVAILABLE",
     "Servicio temporalmente no disponible."},
    {"BothCodesEmbeddingWins", KE::backend("x VECTOR_INDEX_FAILED EMBEDDING_FAILED"), 502,
     "EMBEDDING_FAILED", "Falló la generación de embeddings del documento."},
    {"VectorIndex", KE::backend("pipeline RAG falló: VECTOR_INDEX_FAILED"), 503,
     "VECTOR_INDEX_FAILED", "Falló el indexado vectorial del documento."},
    {"OtherBackend", KE::backend("pipeline RAG falló: KNOWLEDGE_SPACE_UNAVAILABLE"), 503,
     "KNOWLEDGE_SPACE_UNAVAILABLE", "Pipeline RAG no disponible para documentos.",
     "knowledge_space_id"},
    {"CodeMatchIsCaseSensitive", KE::backend("embedding_failed"), 503,
     "KNOWLEDGE_SPACE_UNAVAILABLE", "Pipeline RAG no disponible para documentos.",
     "knowledge_space_id"},
};
INSTANTIATE_TEST_SUITE_P(Table, DocumentErrors, testing::ValuesIn(kDocErrors),
                         [](const auto& info) { return info.param.name; });

// The two retrieval tables differ only where the chat names the message list.
TEST(RetrievalErrors, TheTestAndTheChatMapEveryKind) {
  using E = app::RagError;
  // The test_ fields are for retrieval_test_api_error and the chat_ fields are for
  // rag_error_to_api_error; status and code are shared.
  struct Case {
    E error;
    std::uint16_t status;
    std::string_view code;
    std::string test_message;
    std::string chat_message;
    std::optional<std::string> test_param, chat_param;
  };
  // Two shared messages: SpaceUnavailable and EmbeddingModelUnavailable use the space text, and
  // SpaceNotSearchable and VectorBackendUnavailable use the backend text, all under
  // KNOWLEDGE_SPACE_UNAVAILABLE.
  const std::string space = "Knowledge Space no disponible para retrieval.";
  const std::string backend = "Backend vectorial no disponible.";
  const std::optional<std::string> ks = "knowledge_space_id";
  // Every RagError kind appears once; a kind left out of either table would go unchecked here.
  const std::vector<Case> cases = {
      {E::NotAllowed, 403, "KNOWLEDGE_SPACE_NOT_ALLOWED",
       "El knowledge_space_id solicitado no está autorizado para esta API key.",
       "El knowledge_space_id solicitado no está autorizado para esta API key.", ks, ks},
      {E::SpaceUnavailable, 503, "KNOWLEDGE_SPACE_UNAVAILABLE", space, space, ks, ks},
      {E::SpaceNotSearchable, 503, "KNOWLEDGE_SPACE_UNAVAILABLE", backend, backend, ks, ks},
      {E::EmbeddingModelUnavailable, 503, "KNOWLEDGE_SPACE_UNAVAILABLE", space, space, ks, ks},
      {E::EmptyQuery, 400, "INVALID_FIELD", "La consulta no puede estar vacía.",
       "El contenido a embeber no puede estar vacío.", "query", "messages"},
      {E::EmbeddingFailed, 502, "EMBEDDING_FAILED", "El provider de embeddings falló.",
       "El provider de embeddings falló.", std::nullopt, std::nullopt},
      {E::VectorBackendUnavailable, 503, "KNOWLEDGE_SPACE_UNAVAILABLE", backend, backend, ks, ks},
      {E::VectorSearchRejected, 503, "VECTOR_INDEX_FAILED",
       "Backend vectorial rechazó la búsqueda.", "Backend vectorial rechazó la búsqueda.",
       std::nullopt, std::nullopt},
      {E::StoreUnavailable, 503, "SERVICE_UNAVAILABLE", "Servicio temporalmente no disponible.",
       "Servicio temporalmente no disponible.", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Traces by enum value so a failing row can be told apart.
    SCOPED_TRACE(static_cast<int>(c.error));
    const ApiError test = retrieval_test_api_error(c.error);
    const ApiError chat = rag_error_to_api_error(c.error);
    EXPECT_EQ(test.status, c.status);
    EXPECT_EQ(chat.status, c.status);
    EXPECT_EQ(test.code, c.code);
    EXPECT_EQ(chat.code, c.code);
    EXPECT_EQ(test.message, c.test_message);
    EXPECT_EQ(chat.message, c.chat_message);
    EXPECT_EQ(test.param, c.test_param);
    EXPECT_EQ(chat.param, c.chat_param);
  }
}

TEST(RouteDecision, GainsTheRetrievalOnlyWhenItIsAnObject) {
  // Field values in order give the retrieval object spelled out in rag below.
  const app::RagDecision d{"ks_x", 4, false, 0};
  const std::string rag = R"({"knowledge_space":"ks_x","top_k":4,"reranker_used":false,"sources_count":0})";
  struct Case {
    std::string stored, expected;
  };
  // An object has its rag_decision member replaced by the retrieval while mode stays; an array or
  // invalid JSON comes back unchanged.
  const std::vector<Case> cases = {
      {R"({"mode":"auto","rag_decision":1})", R"({"mode":"auto","rag_decision":)" + rag + "}"},
      {R"([1,2])", R"([1,2])"},
      {R"({not json)", R"({not json)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::amend_route_decision_json(c.stored, d), c.expected);
    // With no decision to add, every stored text returns exactly as it was.
    EXPECT_EQ(app::amend_route_decision_json(c.stored, std::nullopt), c.stored);
  }
  // Without stored text the result is a new object holding only rag_decision.
  EXPECT_EQ(app::route_decision_from_rag(d), R"({"rag_decision":)" + rag + "}");
}

TEST(RagContextInjection, PutsTheContextFirstUnlessBlank) {
  std::vector<app::ChatMessage> messages{{domain::MessageRole::System, "s"},
                                         {domain::MessageRole::User, "u"}};
  // Context that is only spaces and newlines adds no message.
  app::inject_rag_context(messages, " \n ");
  EXPECT_EQ(messages.size(), 2U);
  // Real context goes in as a new system message at index 0, ahead of the existing system prompt,
  // with a fixed lead-in before the text.
  app::inject_rag_context(messages, "ctx");
  ASSERT_EQ(messages.size(), 3U);
  EXPECT_EQ(messages[0].role, domain::MessageRole::System);
  EXPECT_EQ(messages[0].content,
            "Contexto recuperado para responder al usuario. Usalo sólo si es relevante:\n\nctx");
  // The original system message moves to index 1 unchanged.
  EXPECT_EQ(messages[1].content, "s");
}

}  // namespace
}  // namespace rag_route_parts_test
}  // namespace kestro::api
