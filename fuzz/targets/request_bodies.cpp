// Every request body family decoded into its body type, as the routes decode them. The first
// byte picks the family; the rest is the body. A body type either reads or refuses: nothing
// escapes, nothing reads out of bounds, and a refusal always says why.

#include <tuple>

#include "api/dto/auth_requests.hpp"
#include "api/dto/budget_requests.hpp"
#include "api/dto/gateway_requests.hpp"
#include "api/dto/org_requests.hpp"
#include "api/dto/provider_requests.hpp"
#include "api/dto/settings_requests.hpp"
#include "api/json/body.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kestro::api;

using Families = std::tuple<
    LoginRequestDto, RefreshRequestDto, MfaEnrollmentRequestDto, MfaCodeRequestDto,
    MfaChallengeRequestDto, PutFinancialCapRequestDto, CreateBudgetRequestDto,
    UpdateBudgetRequestDto, ChatCompletionRequestDto, EmbeddingRequestDto,
    CostEstimateRequestDto, FeedbackRequestDto, CreateConversationRequestDto,
    AppendMessageRequestDto, UpdateOrganizationRequestDto, CreateUserRequestDto,
    UpdateUserRequestDto, CreateCapabilityOverrideRequestDto, CreateApiKeyRequestDto,
    UpdateApiKeyRequestDto, CreateProviderRequestDto, UpdateProviderRequestDto,
    CreateCredentialRequestDto, UpdateCredentialRequestDto, CreateModelRequestDto,
    UpdateModelRequestDto, UpsertModelPreferencesRequestDto, DecideProposalRequestDto,
    PutSecurityPolicyRequestDto, CreateSecurityRuleRequestDto, UpdateSystemConfigRequestDto,
    CreateWebhookRequestDto, UpdateWebhookRequestDto, CreateKnowledgeSpaceRequestDto,
    UpdateKnowledgeSpaceRequestDto, RetrievalTestRequestDto, UploadDocumentRequestDto>;

// True when the body was read, or refused with a reason.
template <typename T>
bool decode_one(std::string_view body) {
  auto read = json::decode<T>(body);
  return read.has_value() || !read.error().detail.empty();
}

template <std::size_t... I>
bool decode_family(std::size_t which, std::string_view body, std::index_sequence<I...>) {
  bool answered = false;
  ((which == I ? (answered = decode_one<std::tuple_element_t<I, Families>>(body), 0) : 0), ...);
  return answered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = std::tuple_size_v<Families>;
  const std::string_view body = kestro::fuzz::as_text(data + 1, size - 1);
  kestro::fuzz::check(decode_family(data[0] % kCount, body, std::make_index_sequence<kCount>()),
                      "a refused body says why");
  return 0;
}
