// The upload handler over fakes: what reaches the storage, and that a raw body gets there as it
// was read, without a second buffer of its size.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/app_state.hpp"
#include "api/middleware/console_session.hpp"
#include "api/middleware/correlation_id.hpp"
#include "api/routes/admin_rag/admin_rag_router.hpp"
#include "support/fakes/fake_audit_log_repo.hpp"
#include "support/fakes/fake_document_repo.hpp"
#include "support/fakes/fake_document_storage.hpp"
#include "support/fakes/fake_knowledge_space_repo.hpp"
#include "support/run_blocking.hpp"

namespace kestro::api {
namespace document_upload_test {
namespace {

// Drives upload_document directly, with no router or middleware, against in-memory fakes for the
// knowledge-space repository, document repository, storage and audit sink. Each UploadCase gives a
// content type, the body to send, the bytes storage must end up holding, and whether storage must
// receive the very buffer the request body owned. The test seeds one space in a fresh organization
// and posts as an admin of that organization. It then checks three things: the stored bytes under
// the id from the answer, the reported size, and whether the pointer storage last received equals
// the body's data pointer.
struct UploadCase {
  std::string name;
  std::string content_type;
  std::string body;
  std::vector<std::uint8_t> stored;
  bool same_buffer;  // the storage got the request body's own bytes
};

// Copies each char into a byte, so text can be compared with what the fake storage reports.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A raw body large enough to live on the heap, with every byte value in it.
std::string raw_document() {
  // At 256 KiB the text cannot fit in a small-string buffer, and the raw case relies on moving the
  // string keeping this allocation.
  std::string text(256 * 1024, '\0');
  // Values run 0 to 250 and repeat, so the text holds NUL and bytes above 127. The pattern is
  // fixed, so the second call in kCases rebuilds exactly the same expected bytes.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

// Each instance runs the one test below with a row of kCases.
class DocumentUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(DocumentUpload, StoresTheBytesAsSent) {
  const UploadCase& c = GetParam();
  const domain::OrgId org = domain::OrgId::new_id();
  const domain::KnowledgeSpace space{.id = domain::KnowledgeSpaceId::new_id(),
                                     .organization_id = org,
                                     .name = "docs"};
  auto spaces = std::make_shared<testing_support::FakeKnowledgeSpaceRepo>();
  spaces->add(space);
  auto storage = std::make_shared<testing_support::FakeDocumentStorage>();
  auto state = std::make_shared<AppState>();
  state->knowledge_spaces = spaces;
  state->documents = std::make_shared<testing_support::FakeDocumentRepo>();
  state->document_storage = storage;
  state->auth.audit_sink = std::make_shared<testing_support::FakeAuditLogRepo>();

  // The handler is called without routing, so the space_id path parameter is set by hand to match
  // the URL; title comes from the query string.
  HttpRequest req("POST", "/v1/admin/knowledge-spaces/" + space.id.str() + "/documents?title=t");
  req.set_path_params({{"space_id", space.id.str()}});
  req.headers().set("content-type", c.content_type);
  // No middleware runs, so the correlation id and the authenticated user are inserted as
  // extensions directly; the user's organization matches the space's.
  req.extensions().insert(RequestCorrelationId{"upload-1"});
  req.extensions().insert(AuthenticatedUser{domain::UserId::new_id(), org, "admin@example.test",
                                            domain::Role::Admin});
  std::string body = c.body;
  // Taken before the move: in the raw case the handler must hand storage this same buffer, and the
  // last check compares addresses.
  const auto* sent = reinterpret_cast<const std::uint8_t*>(body.data());
  req.set_body(std::move(body));

  const HttpResponse res = testing_support::run_blocking(upload_document(state, std::move(req)));
  // On any other status the body is printed to show the error.
  ASSERT_EQ(res.status, 201U) << std::get<std::string>(res.body);
  const auto answer = boost::json::parse(std::get<std::string>(res.body)).as_object();
  const std::string id(answer.at("id").as_string());
  // Storage is looked up by the space id and the document id the answer returned.
  EXPECT_EQ(storage->stored(space.id.str(), id), c.stored);
  EXPECT_EQ(answer.at("size_bytes").as_int64(), static_cast<std::int64_t>(c.stored.size()));
  // True only when storage received the request's own buffer, false when the handler built new
  // bytes.
  EXPECT_EQ(storage->last_put_data() == sent, c.same_buffer);
}

// The JSON form's bytes array spells hola, so storage gets four bytes rebuilt from numbers and
// never the request buffer.
const std::vector<UploadCase> kCases = {
    {"RawBody", "text/plain", raw_document(), bytes_of(raw_document()), true},
    {"JsonForm", "application/json",
     R"({"title":"t","mime_type":"text/plain","bytes":[104,111,108,97]})", bytes_of("hola"),
     false},
};

// Each instance is named after its row's name field, so failures read RawBody or JsonForm.
INSTANTIATE_TEST_SUITE_P(All, DocumentUpload, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace document_upload_test
}  // namespace kestro::api
