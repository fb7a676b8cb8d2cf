// The signed catalog: our Ed25519 and SHA-256 against published vectors; the built-in document
// signed, verified and parsed on every fetch; a changed byte of document or signature refused
// before any parsing; the signature text's form; the document-level payload errors; and the
// entry readers' rules, member by member.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "infra/catalog_sync/catalog_entries.hpp"
#include "infra/catalog_sync/ed25519.hpp"
#include "infra/catalog_sync/offline_catalog_source.hpp"
#include "support/run_blocking.hpp"

namespace kestro::infra {
namespace offline_catalog_source_test {
namespace {

using app::CuratedCatalogError;

// Reads two characters at a time, so a trailing odd character is dropped; std::stoi throws on a
// pair that is not hex.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A length mismatch is reported through EXPECT_EQ but still yields an array, zero-filled or cut to
// N, so the caller's later comparisons fail instead of reading out of range.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// RFC 8032, section 7.1, tests 1 to 3.
TEST(Ed25519, ReproducesThePublishedTestVectors) {
  struct Vector {
    std::string name;
    std::string seed;
    std::string public_key;
    std::string message;
    std::string signature;
  };
  const std::vector<Vector> vectors = {
      {"Test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"Test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"Test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  // Signs from the seed alone and checks both the derived public key and the signature, then
  // verifies the result and a copy with one bit flipped.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto seed = array_from_hex<32>(v.seed);
    const auto message_bytes = from_hex(v.message);
    // The message goes through std::string because ed25519_sign takes text; bytes are copied
    // unchanged, including the empty message of the first vector.
    const std::string message(message_bytes.begin(), message_bytes.end());
    auto signed_message = ed25519_sign(seed, message);
    ASSERT_TRUE(signed_message.has_value()) << signed_message.error();
    EXPECT_EQ(signed_message->public_key, array_from_hex<32>(v.public_key));
    EXPECT_EQ(signed_message->signature, array_from_hex<64>(v.signature));

    // value_or(false) makes a verification error count as a failed check, just as value_or(true)
    // below makes an error fail the "must be invalid" check.
    auto valid = ed25519_verify(signed_message->public_key, message, signed_message->signature);
    EXPECT_EQ(valid.value_or(false), true);
    // Flipping the low bit of byte 10 changes the signature by one bit; verification of the
    // unchanged message must then return false.
    auto flipped = signed_message->signature;
    flipped[10] ^= 0x01;
    auto invalid = ed25519_verify(signed_message->public_key, message, flipped);
    EXPECT_EQ(invalid.value_or(true), false);
  }
}

// value_or("") turns a hashing error into a mismatch; the empty input checks that zero bytes still
// produce a full digest.
TEST(Sha256Hex, WritesLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc").value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("").value_or(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Runs the awaitable fetch through run_blocking so the tests can compare its result directly.
app::CuratedCatalogSource::FetchResult fetch(OfflineCatalogSource& source) {
  return testing_support::run_blocking(source.fetch());
}

// The built-in document is signed by sign_offline_catalog and verified and parsed on every fetch;
// the snapshot carries document, signature and hash together.
TEST(OfflineCatalogSource, ServesTheBuiltInCatalogInDocumentOrder) {
  auto source = sign_offline_catalog();
  ASSERT_TRUE(source.has_value()) << source.error();
  auto snapshot = fetch(**source);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().display();

  EXPECT_EQ(snapshot->version, "2026.05.1");
  EXPECT_EQ(snapshot->catalog.version, "2026.05.1");
  EXPECT_EQ(snapshot->source_url, "offline://fixture");
  // 64 signature bytes in unpadded base64 need ceil(64 * 4 / 3) = 86 characters.
  EXPECT_EQ(snapshot->signature.size(), 86U);
  EXPECT_EQ(snapshot->signature, (*source)->signature());
  // payload_hash must be the SHA-256 hex of exactly the built-in document text, byte for byte; any
  // reformatting would change it.
  EXPECT_EQ(snapshot->payload_hash, sha256_hex(builtin_catalog_document()).value_or("?"));

  const auto& providers = snapshot->catalog.providers;
  ASSERT_EQ(providers.size(), 2U);
  EXPECT_EQ(providers[0].external_id, "openai");
  EXPECT_EQ(providers[0].display_name, "OpenAI");
  EXPECT_EQ(providers[1].external_id, "anthropic");
  EXPECT_EQ(providers[1].display_name, "Anthropic");
  // Every built-in provider uses API-key authentication and an https default URL, has a homepage
  // and leaves privacy_notes unset.
  for (const auto& p : providers) {
    EXPECT_EQ(p.auth_type, "api_key");
    EXPECT_TRUE(p.base_url_default.starts_with("https://"));
    EXPECT_TRUE(p.homepage_url.has_value());
    EXPECT_EQ(p.privacy_notes, std::nullopt);
  }

  // Expected values of one model; the order of the rows is the document order, compared by index
  // below.
  struct ModelRow {
    std::string provider, name, display;
    std::vector<std::string> capabilities;
    std::uint32_t context, output;
    double input, out_price;
    std::string tokenizer, tier;
  };
  const std::vector<ModelRow> expected = {
      {"openai", "gpt-4o", "GPT-4o", {"text", "vision", "tools"}, 128000, 4096, 0.005, 0.015,
       "cl100k_base", "balanced"},
      {"openai", "gpt-4o-mini", "GPT-4o Mini", {"text", "tools"}, 128000, 16384, 0.00015, 0.0006,
       "cl100k_base", "fast"},
      {"anthropic", "claude-sonnet-4-5", "Claude Sonnet 4.5", {"text", "vision", "tools"}, 200000,
       8192, 0.003, 0.015, "anthropic", "balanced"},
      {"anthropic", "claude-haiku-3-5", "Claude Haiku 3.5", {"text", "tools"}, 200000, 8192,
       0.0008, 0.004, "anthropic", "fast"},
  };
  const auto& models = snapshot->catalog.models;
  ASSERT_EQ(models.size(), expected.size());
  // Comparison by index means a reordered catalog fails even with the same members; SCOPED_TRACE
  // names the model at fault.
  for (std::size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& m = models[i];
    EXPECT_EQ(m.provider_external_id, expected[i].provider);
    EXPECT_EQ(m.external_name, expected[i].name);
    EXPECT_EQ(m.display_name, expected[i].display);
    EXPECT_EQ(m.capabilities, expected[i].capabilities);
    EXPECT_EQ(m.context_window, expected[i].context);
    EXPECT_EQ(m.max_output_tokens, expected[i].output);
    // Prices are compared with EXPECT_EQ, exactly and not within a tolerance.
    EXPECT_EQ(m.pricing_input, expected[i].input);
    EXPECT_EQ(m.pricing_output, expected[i].out_price);
    EXPECT_EQ(m.pricing_input_cached, std::nullopt);
    EXPECT_EQ(m.tokenizer, expected[i].tokenizer);
    EXPECT_EQ(m.default_tier, expected[i].tier);
    EXPECT_EQ(m.status, "active");
    EXPECT_EQ(m.homepage_url, std::nullopt);
    EXPECT_EQ(m.docs_url, std::nullopt);
  }

  // Deterministic signatures: the same bytes every fetch and every signing.
  EXPECT_EQ(fetch(**source), snapshot);
  // A second signing of the same document must reproduce the same signature, not just a valid one.
  auto resigned = sign_offline_catalog();
  ASSERT_TRUE(resigned.has_value());
  EXPECT_EQ((*resigned)->signature(), (*source)->signature());
}

// The document must be compact JSON: a known beginning and end, a JSON object overall, and no
// blank outside a string.
TEST(OfflineCatalogSource, BuiltInDocumentIsCompactJson) {
  const std::string_view doc = builtin_catalog_document();
  EXPECT_TRUE(doc.starts_with(R"({"version":"2026.05.1","providers":[{"external_id":"openai",)"));
  EXPECT_TRUE(doc.ends_with(R"("homepage_url":null,"docs_url":null}]})"));
  EXPECT_TRUE(boost::json::parse(doc).is_object());
  // No white space between tokens: every blank stands inside a string.
  bool in_string = false;
  bool escaped = false;
  for (char c : doc) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // The opening quote itself is not white space, so checking it after setting in_string is
    // harmless; every other character reaching the check lies between tokens.
    if (c == '"') in_string = true;
    EXPECT_FALSE(c == ' ' || c == '\n' || c == '\t' || c == '\r');
  }
}

// A changed byte anywhere in the document or the kept signature is refused before parsing.
TEST(OfflineCatalogSource, RefusesAChangedByteOfDocumentOrSignatureBeforeParsing) {
  // The tampered sources reuse the genuine signature and public key, so only the changed byte can
  // make verification fail.
  auto source = sign_offline_catalog();
  ASSERT_TRUE(source.has_value());
  const std::string doc((*source)->document());
  const std::string sig((*source)->signature());
  const auto key = (*source)->public_key();

  // Positions cover the first byte, one inside the opening text, the middle and the last byte.
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, doc.size() / 2, doc.size() - 1}) {
    SCOPED_TRACE("document byte " + std::to_string(at));
    std::string changed = doc;
    changed[at] = changed[at] == '#' ? '$' : '#';  // also breaks the JSON: no parse happens
    OfflineCatalogSource tampered(changed, sig, key);
    auto result = fetch(tampered);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CuratedCatalogError::invalid_signature());
  }
  // Each changed character switches between 'A' and 'B', so it always differs from the original
  // and stays inside the base64 alphabet.
  for (std::size_t at : {std::size_t{0}, std::size_t{40}, sig.size() - 2}) {
    SCOPED_TRACE("signature character " + std::to_string(at));
    std::string changed = sig;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    OfflineCatalogSource tampered(doc, changed, key);
    auto result = fetch(tampered);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CuratedCatalogError::invalid_signature());
  }
  // An empty document with the genuine signature is also refused as an invalid signature from
  // fetch, not as a payload error.
  OfflineCatalogSource empty("", sig, key);
  EXPECT_EQ(fetch(empty).error(), CuratedCatalogError::invalid_signature());
}

// The signature text is trimmed of surrounding white space and must be URL-safe unpadded base64 of
// exactly 64 bytes; any other form verifies as false rather than as an error.
TEST(VerifyCatalogSignature, TakesTrimmedUnpaddedBase64UrlOfSixtyFourBytes) {
  auto source = sign_offline_catalog();
  ASSERT_TRUE(source.has_value());
  const std::string doc((*source)->document());
  const std::string sig((*source)->signature());
  const auto key = (*source)->public_key();
  auto raw = common::base64_decode(sig, common::Base64Variant::UrlSafeUnpadded);
  ASSERT_TRUE(raw.has_value());

  struct Case {
    std::string name;
    std::string signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"AsKept", sig, true},
      {"SurroundingWhiteSpace", " \t" + sig + "\n ", true},
      {"Padded", common::base64_encode(*raw, common::Base64Variant::UrlSafePadded), false},
      {"StandardAlphabet", common::base64_encode(*raw, common::Base64Variant::StandardPadded),
       false},
      {"WhiteSpaceInside", sig.substr(0, 40) + " " + sig.substr(40), false},
      {"SixtyThreeBytes",
       common::base64_encode(std::span(*raw).first(63), common::Base64Variant::UrlSafeUnpadded),
       false},
      {"Empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = verify_catalog_signature(key, doc, c.signature);
    // Every malformed signature still gives a value, false; only the empty document below produces
    // an error.
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    EXPECT_EQ(*verdict, c.valid);
  }
  // An empty document is refused before any signature check, with an error message instead of a
  // false verdict.
  auto empty = verify_catalog_signature(key, "", sig);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "payload canónico vacío");
}

// A fixed seed, so the test documents below are signed the same way on every run.
constexpr std::array<std::uint8_t, 32> kTestSeed{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Each document is signed with kTestSeed before fetching, so the signature check passes and every
// failure comes from reading the payload.
TEST(OfflineCatalogSource, ReportsDocumentFaultsAsInvalidPayload) {
  const std::string kProvider =
      R"({"external_id":"p","display_name":"P","auth_type":"api_key","base_url_default":"u"})";
  const std::string kModel =
      R"({"provider_external_id":"p","external_name":"m","display_name":"M",)"
      R"("default_tier":"fast","status":"active"})";
  struct Case {
    std::string name;
    std::string document;
    std::string detail;  // "" for a valid document
  };
  // Rules shown by the rows: a non-object or a non-string version reports the version as missing,
  // providers are read before models, and an entry that is not an object reports its first
  // required member.
  const std::vector<Case> cases = {
      {"Valid", R"({"version":"1","providers":[)" + kProvider + R"(],"models":[)" + kModel + "]}",
       ""},
      {"EmptyArrays", R"({"version":"1","providers":[],"models":[]})", ""},
      {"NotJson", "{\"version\":\n  nope}", "at line 2 column 3"},
      {"NotAnObject", "[1]", "campo 'version' ausente"},
      {"NoVersion", R"({"providers":[],"models":[]})", "campo 'version' ausente"},
      {"VersionNotText", R"({"version":1,"providers":[],"models":[]})", "campo 'version' ausente"},
      {"NoProviders", R"({"version":"1","models":[]})", "campo 'providers' ausente o no es array"},
      {"ProvidersObject", R"({"version":"1","providers":{},"models":[]})",
       "campo 'providers' ausente o no es array"},
      {"NoModels", R"({"version":"1","providers":[]})", "campo 'models' ausente o no es array"},
      {"ProviderWithoutAuthType",
       R"({"version":"1","providers":[{"external_id":"p","display_name":"P"}],"models":[]})",
       "campo 'auth_type' ausente o no es string"},
      {"ProviderNotAnObject", R"({"version":"1","providers":["p"],"models":[]})",
       "campo 'external_id' ausente o no es string"},
      {"ModelWithoutTier",
       R"({"version":"1","providers":[],"models":[{"provider_external_id":"p",)"
       R"("external_name":"m","display_name":"M","status":"active"}]})",
       "campo 'default_tier' ausente o no es string"},
      {"BadProviderBeforeBadModel",
       R"({"version":"1","providers":[{}],"models":[{}]})",
       "campo 'external_id' ausente o no es string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = sign_catalog_document(c.document, kTestSeed);
    ASSERT_TRUE(source.has_value());
    auto result = fetch(**source);
    if (c.detail.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CuratedCatalogError::Kind::InvalidPayload);
    if (c.name == "NotJson") {
      EXPECT_TRUE(result.error().detail.ends_with(c.detail)) << result.error().detail;
    } else {
      EXPECT_EQ(result.error().detail, c.detail);
    }
  }
}

// ---- Entry readers ----

boost::json::value json_of(std::string_view text) { return boost::json::parse(text); }

// Starts from an entry with the five required members and appends extra after a comma; on a parse
// failure it reports the error and returns a default entry, so the caller's comparison fails
// instead of the test crashing.
CatalogModelEntry model_with(std::string_view extra) {
  std::string text =
      R"({"provider_external_id":"p","external_name":"m","display_name":"M",)"
      R"("default_tier":"fast","status":"active")";
  if (!extra.empty()) text += "," + std::string(extra);
  text += "}";
  auto entry = parse_catalog_model(json_of(text));
  EXPECT_TRUE(entry.has_value()) << entry.error();
  return entry.value_or(CatalogModelEntry{});
}

// Counts must be JSON integers in 0..4294967295: 4294967296 is refused rather than cut to 0,
// 4294967297 rather than cut to 1, and 128000.0 is refused although its value is whole.
TEST(ParseCatalogModel, ReadsCountsOnlyFromNonNegativeIntegersThatFit) {
  struct Case {
    std::string name;
    std::string value;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"Integer", "128000", 128000},
      {"Zero", "0", 0},
      {"LargestCount", "4294967295", 4294967295U},
      {"JustAboveRange", "4294967296", std::nullopt},
      {"LowBitsWouldBeOne", "4294967297", std::nullopt},
      {"BeyondInt64", "18446744073709551615", std::nullopt},
      {"Fraction", "128000.0", std::nullopt},
      {"RealFraction", "12.5", std::nullopt},
      {"Exponent", "1e5", std::nullopt},
      {"Negative", "-1", std::nullopt},
      {"Text", "\"128000\"", std::nullopt},
      {"Null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // context_window and max_output_tokens follow the same rules, so each row is tried on both.
    EXPECT_EQ(model_with(R"("context_window":)" + c.value).context_window, c.expected);
    EXPECT_EQ(model_with(R"("max_output_tokens":)" + c.value).max_output_tokens, c.expected);
  }
  // An absent count is left unset, not zero.
  EXPECT_EQ(model_with("").context_window, std::nullopt);
}

// Optional members never fail the entry: a value of the wrong type leaves the member unset, while
// any JSON number, even a negative or an integer (3 becomes 3.0), is taken as a price.
TEST(ParseCatalogModel, ReadsOptionalMembersWithoutFailing) {
  EXPECT_EQ(model_with(R"("pricing_input":3)").pricing_input, 3.0);
  EXPECT_EQ(model_with(R"("pricing_input":-2)").pricing_input, -2.0);
  EXPECT_EQ(model_with(R"("pricing_output":1.5e-3)").pricing_output, 0.0015);
  EXPECT_EQ(model_with(R"("pricing_input":"3")").pricing_input, std::nullopt);
  EXPECT_EQ(model_with(R"("pricing_input_cached":null)").pricing_input_cached, std::nullopt);

  // docs_url_x is an unknown key, so docs_url stays unset; tokenizer null and homepage_url 7 are
  // wrong types and are dropped.
  const auto optional_texts =
      model_with(R"("tokenizer":null,"homepage_url":7,"docs_url_x":"d")");
  EXPECT_EQ(optional_texts.tokenizer, std::nullopt);
  EXPECT_EQ(optional_texts.homepage_url, std::nullopt);
  EXPECT_EQ(optional_texts.docs_url, std::nullopt);
  EXPECT_EQ(model_with(R"("docs_url":"https://d")").docs_url, "https://d");

  // Capabilities keep only the string elements, in order; a non-array value or an absent member
  // gives an empty list.
  EXPECT_EQ(model_with(R"("capabilities":["text",1,null,"tools",{}])").capabilities,
            (std::vector<std::string>{"text", "tools"}));
  EXPECT_TRUE(model_with(R"("capabilities":"text")").capabilities.empty());
  EXPECT_TRUE(model_with("").capabilities.empty());

  // Unknown date members are ignored: the entry equals one built without them.
  EXPECT_EQ(model_with(R"("deprecation_date":"2027-01-01","retirement_date":"2028-01-01")"),
            model_with(""));
  // Required text members only need to be present and strings; an empty display name is accepted.
  auto empty_name = parse_catalog_model(json_of(
      R"({"provider_external_id":"p","external_name":"m","display_name":"",)"
      R"("default_tier":"fast","status":"active"})"));
  ASSERT_TRUE(empty_name.has_value());
  EXPECT_EQ(empty_name->display_name, "");
}

// Required members are checked in a fixed order and only the first failure is reported: with
// external_name and status both missing, external_name is named.
TEST(ParseCatalogModel, ReportsTheFirstMissingRequiredMember) {
  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ExternalNameAndStatusMissing",
       R"({"provider_external_id":"p","display_name":"M","default_tier":"fast"})",
       "campo 'external_name' ausente o no es string"},
      {"ProviderNull",
       R"({"provider_external_id":null,"external_name":"m","display_name":"M",)"
       R"("default_tier":"fast","status":"active"})",
       "campo 'provider_external_id' ausente o no es string"},
      {"StatusNumber",
       R"({"provider_external_id":"p","external_name":"m","display_name":"M",)"
       R"("default_tier":"fast","status":1})",
       "campo 'status' ausente o no es string"},
      {"KeysAreCaseSensitive",
       R"({"Provider_external_id":"p","external_name":"m","display_name":"M",)"
       R"("default_tier":"fast","status":"active"})",
       "campo 'provider_external_id' ausente o no es string"},
      {"NotAnObject", R"(["p"])", "campo 'provider_external_id' ausente o no es string"},
      {"Null", "null", "campo 'provider_external_id' ausente o no es string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = parse_catalog_model(json_of(c.entry));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error(), c.error);
  }
}

// Unknown members such as extra are ignored, an empty display name is accepted and a null
// privacy_notes is left unset.
TEST(ParseCatalogProvider, ReadsRequiredAndOptionalMembers) {
  auto full = parse_catalog_provider(json_of(
      R"({"external_id":"p","display_name":"","auth_type":"api_key","base_url_default":"u",)"
      R"("homepage_url":"h","privacy_notes":null,"extra":1})"));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full, (CatalogProviderEntry{.external_id = "p",
                                         .display_name = "",
                                         .auth_type = "api_key",
                                         .base_url_default = "u",
                                         .homepage_url = "h",
                                         .privacy_notes = std::nullopt}));

  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  // With display_name and auth_type both missing, display_name is reported first; a non-object
  // entry names external_id.
  const std::vector<Case> cases = {
      {"BaseUrlNull",
       R"({"external_id":"p","display_name":"P","auth_type":"a","base_url_default":null})",
       "campo 'base_url_default' ausente o no es string"},
      {"DisplayNameAndAuthMissing", R"({"external_id":"p"})",
       "campo 'display_name' ausente o no es string"},
      {"NotAnObject", R"("p")", "campo 'external_id' ausente o no es string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = parse_catalog_provider(json_of(c.entry));
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error(), c.error);
  }
}

}  // namespace
}  // namespace offline_catalog_source_test
}  // namespace kestro::infra
