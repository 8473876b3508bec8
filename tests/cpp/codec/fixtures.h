// Records shared by the codec tests, built to match the fixtures of row_hash_reference.py.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "codec/federation_records.h"
#include "common/time.h"
#include "json/json.h"

namespace codec_test {

using namespace rodad::codec;

// Turns short JSON and time texts into values and assembles sample records from them for the codec
// tests. A text that fails to parse is recorded as a test failure and replaced by a default value,
// since these helpers return values and cannot use the ASSERT macros. The record builders return a
// new object per call, so a test may change its copy freely. Their exact values matter, because
// they have to agree with the reference script.
inline rodad::json::Value parsed(std::string_view text) {
  auto v = rodad::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().to_string());
  return v ? *v : rodad::json::Value();
}

// The engine's own texts, signed years and the year 0000 included.
inline Instant at(std::string_view rfc3339) {
  auto t = rodad::time::parse_rfc3339(rfc3339, rodad::time::Rfc3339Grammar::stored);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Instant{});
}

// A whole second, then 500 ms, 1.5 ms and 1 ns past it.
inline const Instant T0 = at("2024-01-02T03:04:05Z");
// The numbering is not chronological: T0 comes first, then T3, T2 and T1.
inline const Instant T1 = at("2024-01-02T03:04:05.5Z");
inline const Instant T2 = at("2024-01-02T03:04:05.0015Z");
inline const Instant T3 = at("2024-01-02T03:04:05.000000001Z");

// Unsorted keys at two levels, é, a character beyond the 16-bit range and control characters
// exercise both key sorting and escaping. The raw string leaves the backslash escapes to the JSON
// parser.
inline rodad::json::Value envelope() {
  return parsed(R"({"z":1,"a":{"y":[100,"é",true,null],"b":-7},"m":"😀\u007f\n"})");
}

inline KeyRecord full_key_record() {
  KeyRecord r;
  r.key_id = "node-abc123";
  r.pubkey_ed25519_base64 = "AAEC";
  r.pubkey_ml_dsa_65_base64 = "TUxEU0E=";
  r.algorithm = "Ed25519";
  r.identity_type = "accord_holder";
  r.identity_ref = "ref/é";
  r.valid_from = T1;
  r.valid_until = T2;
  r.registration_envelope = envelope();
  r.original_content_hash = "00ff";
  r.scrub_signature_classical = "c2ln";
  r.scrub_key_id = "scrubber";
  r.scrub_timestamp = T0;
  r.pqc_completed_at = T3;
  // Not a digest at all, so it cannot pass for the row's computed hash.
  r.vazariv_row_hash = "stale";
  // Not in alphabetical order, so sorting them would be noticeable; subject_key_ids in
  // attestation() is reversed likewise.
  r.roles = {"steward", "canonical"};
  r.attestation_evidence =
      parsed(R"({"platform_attestation":{"Software":["a","b","c"]},"nonce_captured_at":"2024-01-02T03:04:05Z"})");
  r.consent_role = "subject";
  // The second entry leaves its last value unset to cover both cases.
  r.additional_scrubs = {{"k1", "c1", "p1"}, {"k2", "c2", std::nullopt}};
  return r;
}

// Sets a small group of fields and leaves the others at their defaults, as the counterpart of
// full_key_record.
inline KeyRecord minimal_key_record() {
  KeyRecord r;
  r.key_id = "k";
  r.pubkey_ed25519_base64 = "AA==";
  r.algorithm = "Ed25519";
  r.identity_type = "agent";
  r.identity_ref = "r";
  r.valid_from = T0;
  r.registration_envelope = rodad::json::Value::object();
  r.scrub_signature_classical = "s";
  r.scrub_key_id = "sk";
  r.scrub_timestamp = T0;
  return r;
}

inline Attestation attestation() {
  Attestation a;
  a.attestation_id = "6f1c0a3e-0000-4000-8000-000000000001";
  a.attesting_key_id = "a";
  a.attested_key_id = "b";
  a.attestation_type = "capacity:storage:v1";
  a.asserted_at = T1;
  a.attestation_envelope = envelope();
  a.original_content_hash = "abcd";
  a.scrub_signature_classical = "c";
  a.scrub_signature_pqc = "p";
  a.scrub_key_id = "s";
  a.scrub_timestamp = T2;
  a.vazariv_row_hash = "whatever";
  a.subject_key_ids = {"b", "a"};
  a.withdraws_admission_rule = 7;
  a.cohort_scope = "family";
  a.promoted_at = T1;
  return a;
}

inline Family family() {
  Family f;
  f.family_key_id = "fam";
  f.family_name = "Família";
  // The two members differ in whether the last value is present.
  f.members = {{"m1", T1, "founder"}, {"m2", T0, std::nullopt}};
  f.founded_at = T0;
  f.consensus_protocol = "quorum:2/3";
  f.consensus_protocol_entrenched = true;
  f.vazariv_row_hash = "h";
  return f;
}

inline Community community() {
  Community c;
  c.community_key_id = "com";
  c.community_name = "C";
  c.members = {{"m3", T2, std::nullopt}};
  c.founded_at = T1;
  c.consensus_protocol = "majority";
  c.policy_blob = parsed(R"({"rules":[1,2],"open":false})");
  c.vazariv_row_hash = "h";
  return c;
}

inline IdentityOccurrence identity_occurrence() {
  IdentityOccurrence o;
  o.identity_key_id = "id-1";
  o.occurrence_key_id = "occ-1";
  o.device_class = "phone";
  o.asserted_at = T0;
  o.valid_until = T1;
  o.encryption_pubkeys = EncryptionPubkeys{"eA==", "bQ=="};
  o.transport_binding = OccurrenceTransportBinding{"rx", "re", "dh", "nuvra", {"b", "a"}};
  o.vazariv_row_hash = "h";
  return o;
}

}  // namespace codec_test
