// Canonical bytes of audit entries and of the two trace signing forms, the component value and
// the token vocabularies they share. Expected texts were checked against CPython's json.dumps with
// sort_keys, compact separators and ensure_ascii.
#include <gtest/gtest.h>

#include "codec/canonical_bytes.h"
#include "crypto/encoding.h"
#include "crypto/hash.h"
#include "fixtures.h"
#include "json/canonical.h"
#include "json/writer.h"

namespace {

using namespace codec_test;
using rodad::json::Value;

// Builds audit entries and traces in memory, writes them in their signing forms and compares the
// bytes with literal text, since a signature or hash covers exact bytes and a single changed
// character would break it. Each builder returns a fresh object, so a test can alter one field and
// see which form reacts. Audit entries have one form, in which entry_hash may be empty or filled.
// Traces have a nine-member form that keeps empty values and a two-member form that passes
// component data through strip_empty_values.
AuditEntry entry() {
  AuditEntry e;
  e.entry_id = "e-1";
  // Negative on purpose: the number is signed and is written as -3.
  e.sequence_number = -3;
  e.tenant_id = "t";
  e.actor_id = "aé";
  e.action_type = "grant";
  e.subject_kind = "key";
  e.subject_id = "k";
  // The bytes 00 01 02 become the base64 text "AAEC" in the expected output.
  e.prev_hash = {0, 1, 2};
  // Half a second past the whole second, which is written with three fractional digits as
  // "05.500Z".
  e.recorded_at = T1;
  e.signature = "sig-text";
  return e;
}

// One function serves both steps: the caller empties entry_hash for the text to be hashed and
// leaves it filled for the text to be signed.
TEST(AuditEntryCanonicalBytes, HashedWithEntryHashEmptiedSignedWithItInPlace) {
  AuditEntry hashed = entry();
  hashed.entry_hash = {};
  EXPECT_EQ(audit_entry_canonical_bytes(hashed),
            R"({"action_type":"grant","actor_id":"a\u00e9","entry_hash":"","entry_id":"e-1","payload":{},)"
            R"("prev_hash":"AAEC","recorded_at":"2024-01-02T03:04:05.500Z","sequence_number":-3,"subject_id":"k",)"
            R"("subject_kind":"key","tenant_id":"t"})");
  AuditEntry signed_entry = entry();
  // The single byte FF gives "/w==": its first six bits are 63, the character /, and the last two
  // padded with zeros are 48, the character w.
  signed_entry.entry_hash = {0xFF};
  const std::string a = audit_entry_canonical_bytes(hashed);
  const std::string b = audit_entry_canonical_bytes(signed_entry);
  // The two forms differ only in the text of `entry_hash`.
  std::string expected = a;
  // 15 is the length of "entry_hash":"" with its quotes: 12 for the name, 1 for the colon and 2
  // for the empty value. If the text were absent, replace would throw instead of changing another
  // place.
  expected.replace(a.find(R"("entry_hash":"")"), 15, R"("entry_hash":"/w==")");
  EXPECT_EQ(b, expected);
}

TEST(AuditEntryCanonicalBytes, SignatureNeverEntersAndPayloadIsWrittenCanonically) {
  AuditEntry e = entry();
  // The value equals the member's name, so one search of the bytes finds a leak of either.
  e.signature = "signature";
  // The keys arrive out of order and come out sorted, while 1E+2 and -0 keep their spelling.
  // Reformatting numbers would change the signed bytes.
  e.payload = parsed(R"({"z":[1E+2,-0],"a":"é"})");
  const std::string bytes = audit_entry_canonical_bytes(e);
  EXPECT_EQ(bytes.find("signature"), std::string::npos);
  EXPECT_NE(bytes.find(R"("payload":{"a":"\u00e9","z":[1E+2,-0]})"), std::string::npos) << bytes;
  // The value itself keeps the signature; only the signing form leaves it out.
  EXPECT_EQ(audit_entry_to_value(e).find("signature")->as_string(), "signature");
}

// Two components chosen to differ: the first has its own agent hash and no data, the second has
// data full of empty values and no agent hash. The task id stays unset and shows as null in the
// nine-member form.
CompleteTrace trace() {
  CompleteTrace t;
  t.trace_id = "tr";
  t.thought_id = "th";
  t.agent_id_hash = "ah";
  t.started_at = "s";
  t.completed_at = "c";
  t.trace_level = TraceLevel::full_traces;
  t.trace_schema_version = TraceSchemaVersion::from_text("2.7.0");
  TraceComponent first;
  first.component_type = TraceComponentType::deferral_routed;
  first.event_type = TraceEventType::LLM_CALL;
  // Timestamps in a trace are plain text. The +02:00 offset is copied as it stands and not
  // converted to UTC, and the second component's "ts" is accepted too.
  first.timestamp = "2024-01-02T03:04:05+02:00";
  first.agent_id_hash = "c-ah";
  TraceComponent second;
  second.component_type = TraceComponentType::unknown;
  second.event_type = TraceEventType::UNKNOWN;
  second.timestamp = "ts";
  // One member for each stripping rule. In the two-member form n, s and a disappear, a because its
  // null and {} go first and leave it empty; z and f stay, as 0 and false are values; nested keeps
  // just y, reduced to [1].
  second.data = parsed(R"({"n":null,"s":"","a":[null,{}],"z":0,"f":false,"nested":{"x":"","y":[1,""]}})");
  t.components = {first, second};
  return t;
}

// The components differ between the forms: the nine-member one always writes data and leaves out
// the component's agent hash, while the two-member one includes that hash and drops data that is
// empty.
TEST(TraceCanonicalDigest, BothFormsByteForByte) {
  const auto d = trace_canonical_digest(trace());
  EXPECT_EQ(d.nine_member_bytes,
            R"({"agent_id_hash":"ah","completed_at":"c","components":[{"component_type":"deferral_routed","data":{},)"
            R"("event_type":"LLM_CALL","timestamp":"2024-01-02T03:04:05+02:00"},{"component_type":"unknown",)"
            R"("data":{"a":[null,{}],"f":false,"n":null,"nested":{"x":"","y":[1,""]},"s":"","z":0},)"
            R"("event_type":"UNKNOWN","timestamp":"ts"}],"started_at":"s","task_id":null,"thought_id":"th",)"
            R"("trace_id":"tr","trace_level":"full_traces","trace_schema_version":"2.7.0"})");
  EXPECT_EQ(d.nine_member_sha256, "afd1f9784e14fde097db90b970406831d086c4e4e5897ae37f27de0307fff3ed");
  EXPECT_EQ(d.two_member_bytes,
            R"({"components":[{"agent_id_hash":"c-ah","component_type":"deferral_routed","event_type":"LLM_CALL",)"
            R"("timestamp":"2024-01-02T03:04:05+02:00"},{"component_type":"unknown","data":{"f":false,)"
            R"("nested":{"y":[1]},"z":0},"event_type":"UNKNOWN","timestamp":"ts"}],"trace_level":"full_traces"})");
  EXPECT_EQ(d.two_member_sha256, "02eb8c58cc85290c0d4f7afd7d21b4eeeb72a18dc730b0bfd2a0270e23cdde97");
  // Ties each digest to the bytes returned beside it, so the pair cannot come from two different
  // texts.
  for (const auto& [bytes, hex] : {std::pair{d.nine_member_bytes, d.nine_member_sha256},
                                   std::pair{d.two_member_bytes, d.two_member_sha256}})
    EXPECT_EQ(rodad::crypto::hex_encode(rodad::crypto::sha256(rodad::crypto::as_bytes(bytes))), hex);
}

// Changing the trace id, start time or schema version leaves the two-member form equal, since it
// has no place for them; the nine-member form changes.
TEST(TraceSigningValues, LegacyFormCoversOnlyComponentsAndLevel) {
  CompleteTrace a = trace();
  CompleteTrace b = trace();
  b.trace_id = "another";
  b.started_at = "later";
  b.trace_schema_version = TraceSchemaVersion::from_text("2.7.legacy");
  EXPECT_EQ(trace_component_signing_value(a), trace_component_signing_value(b));
  EXPECT_NE(trace_signing_value(a), trace_signing_value(b));

  // A component whose data holds only nulls and empty strings loses `data`; an empty agent hash
  // goes too; the emptied component itself stays in the list.
  CompleteTrace c;
  TraceComponent only_empty;
  only_empty.timestamp = "t";
  // Set but empty, which is not the same as unset; the two-member form drops it in both cases.
  only_empty.agent_id_hash = "";
  only_empty.data = parsed(R"({"a":null,"b":""})");
  c.components = {only_empty};
  // The types and the level were never assigned, so this also fixes the defaults: unknown, UNKNOWN
  // and generic.
  EXPECT_EQ(rodad::json::canonical_json(trace_component_signing_value(c)),
            R"({"components":[{"component_type":"unknown","event_type":"UNKNOWN","timestamp":"t"}],)"
            R"("trace_level":"generic"})");
  // The nine-member form keeps the null member and an empty data object.
  CompleteTrace d = c;
  d.components[0].data = parsed(R"({"a":null})");
  // A distinctive text, so that the search at the end can show that it is absent from the
  // nine-member form.
  d.components[0].agent_id_hash = "component-hash";
  d.task_id = "task";
  const std::string nine = rodad::json::canonical_json(trace_signing_value(d));
  EXPECT_NE(nine.find(R"("data":{"a":null})"), std::string::npos) << nine;
  EXPECT_NE(nine.find(R"("task_id":"task")"), std::string::npos);
  EXPECT_EQ(nine.find("component-hash"), std::string::npos) << "a component's hash is not covered";
}

// An empty components list stays in the two-member form too, although strip_empty_values would
// remove an empty list held as a member.
TEST(TraceSigningValues, NoComponentsGiveAnEmptyListInBothForms) {
  CompleteTrace t;
  t.trace_level = TraceLevel::detailed;
  EXPECT_EQ(rodad::json::canonical_json(trace_component_signing_value(t)),
            R"({"components":[],"trace_level":"detailed"})");
  EXPECT_NE(rodad::json::canonical_json(trace_signing_value(t)).find(R"("components":[])"), std::string::npos);
}

// Nulls, empty strings, empty lists and empty objects are removed from their container. Working
// from the children upwards lets a container that becomes empty go as well.
TEST(StripEmptyValues, ChildrenFirstKeepsFalseAndZero) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // In the second case x loses its [] and {} and is dropped, the object around it is then empty
  // and goes, as do "" and [null], which leaves [1]. Removing list elements moves the later ones
  // forward.
  const Case cases[] = {
      {R"({"a":"","b":[null,{}],"c":0,"d":false})", R"({"c":0,"d":false})"},
      {R"([{"x":[[],{}]},"",1,[null]])", "[1]"},
      {R"({"a":{"b":{"c":null}},"e":"x"})", R"({"e":"x"})"},
      {R"("")", R"("")"},  // a bare value is never removed from itself
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    Value v = parsed(c.input);
    // Changes the value in place, so the test parses a fresh one for each case.
    strip_empty_values(v);
    EXPECT_EQ(rodad::json::canonical_json(v), c.expected) << c.input;
  }
}

TEST(TraceComponentValue, MembersInTableOrderWithDataCopied) {
  TraceComponent c;
  c.component_type = TraceComponentType::observation;
  c.event_type = TraceEventType::THOUGHT_START;
  // A space in place of the T is kept, as the timestamp is not parsed here.
  c.timestamp = "2024-01-02 03:04:05";
  rodad::json::Writer w;
  // Written with the plain Writer, not canonical_json, so the order seen is that of the value
  // itself.
  w.value(trace_component_to_value(c));
  EXPECT_EQ(w.str(),
            R"({"component_type":"observation","data":{},"event_type":"THOUGHT_START","timestamp":"2024-01-02 03:04:05"})");
  // The member was absent above while the hash was unset; once set, it appears.
  c.agent_id_hash = "h";
  EXPECT_EQ(trace_component_to_value(c).find("agent_id_hash")->as_string(), "h");
}

// Component and event tokens are part of the signed trace bytes, so a changed spelling would alter
// the bytes of existing traces.
TEST(TokenVocabularies, EveryVariantHasItsToken) {
  const std::pair<TraceComponentType, const char*> components[] = {
      {TraceComponentType::observation, "observation"}, {TraceComponentType::context, "context"},
      {TraceComponentType::rationale, "rationale"},     {TraceComponentType::conscience, "conscience"},
      {TraceComponentType::action, "action"},           {TraceComponentType::verb_second_pass, "verb_second_pass"},
      {TraceComponentType::llm_call, "llm_call"},       {TraceComponentType::deferral_routed, "deferral_routed"},
      {TraceComponentType::unknown, "unknown"}};
  for (const auto& [t, name] : components) EXPECT_EQ(component_type_to_value(t).as_string(), name);
  const std::pair<TraceEventType, const char*> events[] = {
      {TraceEventType::THOUGHT_START, "THOUGHT_START"},
      {TraceEventType::SNAPSHOT_AND_CONTEXT, "SNAPSHOT_AND_CONTEXT"},
      {TraceEventType::DMA_RESULTS, "DMA_RESULTS"},
      {TraceEventType::IDMA_RESULT, "IDMA_RESULT"},
      {TraceEventType::ASPDMA_RESULT, "ASPDMA_RESULT"},
      {TraceEventType::TSASPDMA_RESULT, "TSASPDMA_RESULT"},
      {TraceEventType::VERB_SECOND_PASS_RESULT, "VERB_SECOND_PASS_RESULT"},
      {TraceEventType::CONSCIENCE_RESULT, "CONSCIENCE_RESULT"},
      {TraceEventType::ACTION_RESULT, "ACTION_RESULT"},
      {TraceEventType::LLM_CALL, "LLM_CALL"},
      {TraceEventType::ROUND_COMPLETE, "ROUND_COMPLETE"},
      {TraceEventType::UNKNOWN, "UNKNOWN"}};
  for (const auto& [t, name] : events) EXPECT_EQ(event_type_to_value(t).as_string(), name);
  const std::pair<SensitivityLevel, const char*> levels[] = {{SensitivityLevel::low, "low"},
                                                             {SensitivityLevel::medium, "medium"},
                                                             {SensitivityLevel::high, "high"},
                                                             {SensitivityLevel::critical, "critical"}};
  // serialize_sensitivity adds both key and value to an object that is already open. The member
  // written before it shows that the comma comes out right, as in
  // {"kind":"secret","sensitivity":"low"}.
  for (const auto& [level, name] : levels) {
    rodad::json::Writer w;
    w.begin_object().key("kind").string("secret");
    serialize_sensitivity(w, level);
    w.end_object();
    EXPECT_EQ(w.str(), std::string(R"({"kind":"secret","sensitivity":")") + name + "\"}");
  }
}

}  // namespace
