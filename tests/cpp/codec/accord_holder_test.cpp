// The accord-holder evidence gate: presence, the policy's hardware types, the fields each platform
// must carry, freshness, the order of those checks, and the evidence readers' error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "codec/accord_holder.h"
#include "fixtures.h"

namespace {

using namespace codec_test;
using rodad::json::Value;
using namespace std::chrono_literals;

// Feeds JSON evidence to check_accord_holder_attestation and compares the exact error text or code
// that comes back. The usual path wraps a platform object with evidence_json, turns the text into
// a Value with parsed, and calls the gate either directly or through check, which supplies a fixed
// key id. This instant is also the default capture time in evidence_json, so such evidence has an
// age of zero and staleness appears just where a test moves the clock or the capture time. The
// last test bypasses the gate and reads platform objects alone.
const Instant NOW = at("2024-01-02T03:04:05Z");
// Shared read-only by the tests that need the standard rules: a list of twelve accepted hardware
// types and a maximum age of 86400 seconds, both visible in the expected messages below.
const HardwareAttestationPolicy POLICY = HardwareAttestationPolicy::default_policy();

// The platform text is spliced in unquoted, so a caller can pass an object, a bare string or any
// other JSON shape. The capture time is put between quotes, which is why the case with a numeric
// nonce_captured_at has to spell out its whole document.
std::string evidence_json(std::string_view platform, std::string_view captured = "2024-01-02T03:04:05Z") {
  return R"({"platform_attestation":)" + std::string(platform) + R"(,"nonce_captured_at":")" + std::string(captured) +
         "\"}";
}

// Fills what the gate asks of a TPM, with one-element byte arrays as the shortest non-empty
// values. Tests of freshness and of the empty policy need this, because a missing field would be
// reported before staleness. With discrete true it counts as TpmDiscrete.
const std::string COMPLETE_TPM =
    R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":{"quoted":[1],"signature":[2],)"
    R"("pcr_selection":[3],"qualifying_data":[4],"pcr_values":[{"index":0,"digest":[5]}],"timestamp":1},)"
    R"("ek_cert":[6],"ak_public_key":[7]}})";

// The error's message, or "" when the check passed.
std::string check(const std::optional<Value>& evidence, Instant now = NOW) {
  // The key id "k-1" is fixed because the messages for absent, null and malformed evidence quote
  // it. Just the text survives this helper, so tests that need the error code call the gate
  // themselves.
  auto r = check_accord_holder_attestation(POLICY, "k-1", evidence, now);
  return r ? "" : r.error().message();
}
// Text passed here must be valid JSON, since parsed records a test failure otherwise. The word
// null becomes a JSON null Value, which is different from passing std::nullopt to the overload
// above.
std::string check(std::string_view evidence, Instant now = NOW) { return check(parsed(evidence), now); }

// Three ways of having no usable evidence share one sentence and differ in its ending: no value at
// all, a JSON null, and a value of the wrong shape.
TEST(AccordHolderCheck, AbsentNullAndMalformedEvidence) {
  EXPECT_EQ(check(std::nullopt),
            R"(accord_holder row requires non-null attestation_evidence (key_id="k-1"): missing)");
  EXPECT_EQ(check("null"), R"(accord_holder row requires non-null attestation_evidence (key_id="k-1"): null)");
  // A JSON string parses well but is no evidence object, so this reaches the evidence reader and
  // its complaint follows "malformed: ".
  EXPECT_EQ(check(R"("tpm")"),
            R"(accord_holder row requires non-null attestation_evidence (key_id="k-1"): malformed: invalid type: )"
            R"(string "tpm", expected struct AttestationEvidence)");
  auto r = check_accord_holder_attestation(POLICY, "k-1", std::nullopt, NOW);
  EXPECT_EQ(r.error().code(), "federation_accord_holder_requires_attestation_evidence");
}

// The texts are compared whole, so a change of wording in any reader shows up here. An evidence
// struct may come as an object or as an array of its fields in order, and the cases cover errors
// of both forms.
TEST(AccordHolderCheck, ReaderTextsInsideMalformed) {
  struct Case {
    std::string evidence;
    std::string reason;
  };
  // Length errors give the number of elements found: the quote array below holds five of six,
  // hence "invalid length 5". Numbers are refused just outside their range: 256 does not fit a
  // byte, 4294967296 is one above the largest 32-bit unsigned value, and -1 is no unsigned
  // timestamp. Byte strings must be arrays of numbers, so the text "AAEC" is refused. The
  // duplicate-field case relies on the parsed Value keeping both members. An empty object and one
  // with two keys give the same text, as a variant needs exactly one key.
  const Case cases[] = {
      {R"({"nonce_captured_at":"2024-01-02T03:04:05Z"})", "missing field `platform_attestation`"},
      {R"({"platform_attestation":{"Software":["a","b","c"]},"platform_attestation":{"Ios":[true,null,null]},)"
       R"("nonce_captured_at":"2024-01-02T03:04:05Z"})",
       "duplicate field `platform_attestation`"},
      {R"([{"Software":["a","b","c"]},"2024-01-02T03:04:05Z",1])", "invalid length 3, expected fewer elements in array"},
      {R"([{"Software":["a","b","c"]}])", "invalid length 1, expected struct AttestationEvidence with 2 elements"},
      {evidence_json(R"({"tpm":{}})"),
       "unknown variant `tpm`, expected one of `Android`, `Ios`, `Tpm`, `Software`, `ExternalSecureElement`"},
      {evidence_json(R"("Tpm")"), "invalid type: unit variant, expected newtype variant"},
      {evidence_json("{}"), "invalid value: map, expected map with a single key"},
      {evidence_json(R"({"Tpm":{},"Ios":{}})"), "invalid value: map, expected map with a single key"},
      {evidence_json(R"({"Tpm":null})"), "invalid type: null, expected struct TpmAttestation"},
      {evidence_json(R"({"Software":["pbkdf2","file"]})"),
       "invalid length 2, expected struct SoftwareAttestation with 3 elements"},
      {evidence_json(R"({"Android":[[[1]]]})"), "invalid length 1, expected struct AndroidAttestation with 3 elements"},
      {evidence_json(R"({"Android":{"key_attestation_chain":[[256]],"strongbox_backed":true}})"), "invalid number"},
      {evidence_json(R"({"Android":{"key_attestation_chain":"AAEC","strongbox_backed":true}})"),
       "invalid type: string \"AAEC\", expected a sequence"},
      {evidence_json(R"({"Android":{"key_attestation_chain":[],"play_integrity_token":5,"strongbox_backed":true}})"),
       "invalid type: number, expected a string"},
      {evidence_json(R"({"ExternalSecureElement":{"hardware_class":"h","attestation_cert_der":[1],)"
                     R"("attestation_chain_der":[[1]],"serial":4294967296,"fips_certified":true,"touch_always":true}})"),
       "invalid number"},
      {evidence_json(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"X","discrete":true,"quote":{"quoted":[],)"
                     R"("signature":[],"pcr_selection":[],"qualifying_data":[],"timestamp":-1}}})"),
       "invalid number"},
      {evidence_json(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"X","discrete":true,"quote":[[],[],[],[],null]}})"),
       "invalid length 5, expected struct TpmQuoteData with 6 elements"},
      {evidence_json(R"({"Software":["a","b","c"]})", "2024-01-02"), "premature end of input"},
      {R"({"platform_attestation":{"Software":["a","b","c"]},"nonce_captured_at":5})",
       "invalid type: number, expected an RFC 3339 formatted date and time string"},
  };
  // The evidence is printed on a mismatch because the cases have no names of their own.
  for (const auto& c : cases)
    EXPECT_EQ(check(c.evidence),
              R"(accord_holder row requires non-null attestation_evidence (key_id="k-1"): malformed: )" + c.reason)
        << c.evidence;
}

// The Software evidence is well-formed and fresh, so the policy's type list is what stops it. The
// accepted types are printed in alphabetical order, which keeps the message stable.
TEST(AccordHolderCheck, SoftwareIsNotAcceptedByTheDefaultPolicy) {
  auto r = check_accord_holder_attestation(POLICY, "k-1", parsed(evidence_json(R"({"Software":["a","b","c"]})")), NOW);
  // Stops the test here if the gate lets the evidence through, as there would be no error to read
  // below.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "federation_hardware_type_not_accepted");
  EXPECT_EQ(r.error().message(),
            R"(accord_holder hardware_type "SoftwareOnly" not accepted by policy (accepted=["AndroidKeystore", )"
            R"("AndroidStrongbox", "AwsCloudHsm", "AzureHsm", "ExternalSecureElement", "GcpCloudHsm", "IntelSgx", )"
            R"("IosSecureEnclave", "MacOsSecureEnclave", "TpmDiscrete", "TpmFirmware", "YubiHsm"]))");
  // A default-constructed policy accepts no type, so even the complete TPM evidence is refused and
  // the list prints as [].
  HardwareAttestationPolicy none;
  auto empty = check_accord_holder_attestation(none, "k", parsed(evidence_json(COMPLETE_TPM)), NOW);
  EXPECT_EQ(empty.error().message(), R"(accord_holder hardware_type "TpmDiscrete" not accepted by policy (accepted=[]))");
}

// The missing fields are listed together rather than one per call, and their order in the message
// is fixed by the gate.
TEST(AccordHolderCheck, MissingFieldsPerPlatformInTheirOrder) {
  struct Case {
    std::string platform;
    std::string expected;
  };
  // That order need not follow the JSON: manufacturer comes second in the TPM object but last in
  // the message. An absent, null or empty pcr_values list counts as missing, while the empty byte
  // arrays beside it in the quote are not listed. The booleans work in two ways: discrete and
  // strongbox_backed choose the hardware type, whereas a false secure_enclave is itself reported
  // as missing. False fips_certified and touch_always are not reported.
  const Case cases[] = {
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"","discrete":false}})",
       R"((hardware_type="TpmFirmware", missing=["quote", "ek_cert", "ak_public_key", "manufacturer"]))"},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":{"quoted":[],"signature":[],)"
       R"("pcr_selection":[],"qualifying_data":[],"pcr_values":[],"timestamp":0},"ek_cert":[1],"ak_public_key":[2]}})",
       R"((hardware_type="TpmDiscrete", missing=["pcr_values"]))"},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":true,"quote":[[],[],[],[],null,0],)"
       R"("ek_cert":[1],"ak_public_key":[2]}})",
       R"((hardware_type="TpmDiscrete", missing=["pcr_values"]))"},
      {R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})",
       R"((hardware_type="AndroidKeystore", missing=["key_attestation_chain", "play_integrity_token"]))"},
      {R"({"Android":[[],null,true]})",
       R"((hardware_type="AndroidStrongbox", missing=["key_attestation_chain", "play_integrity_token"]))"},
      {R"({"Ios":{"secure_enclave":false,"app_attest":[1],"device_check_token":[2]}})",
       R"((hardware_type="IosSecureEnclave", missing=["secure_enclave"]))"},
      {R"({"ExternalSecureElement":{"hardware_class":"","attestation_cert_der":[],"attestation_chain_der":[],)"
       R"("fips_certified":false,"touch_always":false}})",
       R"((hardware_type="ExternalSecureElement", missing=["hardware_class", "attestation_cert_der", )"
       R"("attestation_chain_der"]))"},
  };
  for (const auto& c : cases) {
    // The key id does not appear in this message, unlike in the one for absent evidence.
    auto r = check_accord_holder_attestation(POLICY, "k", parsed(evidence_json(c.platform)), NOW);
    ASSERT_FALSE(r.has_value()) << c.platform;
    EXPECT_EQ(r.error().code(), "federation_attestation_evidence_incomplete");
    EXPECT_EQ(r.error().message(), "accord_holder attestation_evidence incomplete " + c.expected);
  }
}

// Age is the clock minus the capture time, and evidence is stale when that exceeds the maximum.
TEST(AccordHolderCheck, FreshnessBoundIsInclusiveAndFutureCountsAsZero) {
  const std::string tpm = evidence_json(COMPLETE_TPM);
  EXPECT_EQ(check(tpm), "");
  // An age of exactly 86400 s still passes.
  EXPECT_EQ(check(tpm, NOW + 86400s), "");
  // One nanosecond more fails, so the comparison must not round ages to whole seconds first.
  EXPECT_EQ(check(tpm, NOW + 86400s + 1ns),
            "accord_holder attestation_evidence stale (captured_at=2024-01-02 03:04:05 UTC, max_age=86400s)");
  // The clock stands one hour before the capture time; the negative age is treated as zero and not
  // as an error.
  EXPECT_EQ(check(tpm, NOW - 1h), "");
  auto r = check_accord_holder_attestation(POLICY, "k", parsed(tpm), NOW + 86401s);
  EXPECT_EQ(r.error().code(), "federation_attestation_evidence_stale");
}

TEST(AccordHolderCheck, ChecksRunInOrderAndExtraMembersAreIgnored) {
  // Refused type, incomplete and stale: only the type is reported; incomplete and stale: only the
  // missing fields.
  const std::string software_stale = evidence_json(R"({"Software":["a","b","c"]})", "2000-01-01T00:00:00Z");
  EXPECT_EQ(check_accord_holder_attestation(POLICY, "k", parsed(software_stale), NOW).error().code(),
            "federation_hardware_type_not_accepted");
  // The empty manufacturer and the absent quote and keys make it incomplete, and the capture time
  // in 2000 makes it stale as well.
  const std::string tpm_incomplete_stale =
      evidence_json(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"","discrete":true}})", "2000-01-01T00:00:00Z");
  EXPECT_EQ(check_accord_holder_attestation(POLICY, "k", parsed(tpm_incomplete_stale), NOW).error().code(),
            "federation_attestation_evidence_incomplete");
  // 05:04:05 at +02:00 is 03:04:05 UTC, equal to NOW, so the offset must be applied for the age to
  // be zero. Unknown members before and after the known ones do no harm, whereas a surplus array
  // element is an error in the reader test.
  EXPECT_EQ(check(R"({"extra":[1,2],"platform_attestation":)" + COMPLETE_TPM +
                  R"(,"nonce_captured_at":"2024-01-02T05:04:05+02:00","more":{}})"),
            "");
  // The same evidence in array form: the platform first, the capture time second.
  EXPECT_EQ(check(R"([)" + COMPLETE_TPM + R"(,"2024-01-02T03:04:05Z"])"), "");
}

// Calls the reader without a policy, completeness check or clock, so empty key chains are fine
// here.
TEST(PlatformAttestationReader, HardwareTypes) {
  // 4294967295 is the largest 32-bit unsigned value and must be read, one below the number that
  // the reader test refuses.
  const std::pair<std::string, HardwareType> cases[] = {
      {R"({"Android":{"key_attestation_chain":[],"strongbox_backed":true}})", HardwareType::AndroidStrongbox},
      {R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})", HardwareType::AndroidKeystore},
      {R"({"Ios":{"secure_enclave":true}})", HardwareType::IosSecureEnclave},
      {R"({"Tpm":{"tpm_version":"2.0","manufacturer":"X","discrete":true}})", HardwareType::TpmDiscrete},
      {R"({"Software":{"key_derivation":"k","storage":"s","security_warning":"w"}})", HardwareType::SoftwareOnly},
      {R"({"ExternalSecureElement":["h",[1],[[1]],null,4294967295,true,false]})", HardwareType::ExternalSecureElement},
  };
  for (const auto& [json, type] : cases) {
    auto p = platform_attestation_from_value(parsed(json));
    // Must come before the dereference of p below; the error text is read just when the assertion
    // fails.
    ASSERT_TRUE(p.has_value()) << json << ": " << p.error().to_string();
    EXPECT_EQ(hardware_type_of(*p), type) << json;
  }
  auto tpm = platform_attestation_from_value(parsed(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"X","discrete":true}})"));
  // Refers into tpm, which has to stay alive while t is used.
  const auto& t = std::get<TpmAttestation>(*tpm);
  // Fields left out of the JSON read as unset and not as empty values.
  EXPECT_FALSE(t.quote || t.ek_cert || t.ak_public_key);
}

}  // namespace
