// Every record the engine writes reads back equal from its own text, and a text already in the
// written form is written back byte for byte; the records written only as values (a location
// proof, a trust-grant payload) read back equal from those values.
#include <gtest/gtest.h>

#include <string>

#include "codec/record_values.h"
#include "codec/writers.h"
#include "federation/records/accord_json.h"
#include "federation/records/attestation_json.h"
#include "federation/records/group_json.h"
#include "federation/records/group_member_json.h"
#include "federation/records/key_record_json.h"
#include "federation/records/occurrence_json.h"
#include "federation/records/organization_json.h"
#include "federation/records/revocation_json.h"
#include "federation/records/trust_grant_json.h"
#include "records_test_util.h"

namespace {

using namespace records_test;
namespace codec = rodad::codec;

// A JSON value in the form decoding holds it: keys sorted, each once.
json::Value held(std::string_view text) {
  // tree() has already parsed the text, so the value goes in with Origin::tree. Fixtures pass
  // through here because the round trip compares them with a decoded record: an envelope built
  // straight from {"z":[],"a":{}} could differ from the decoder's sorted form although nothing was
  // lost.
  auto v = read_held_value(tree(text), json::Origin::tree);
  EXPECT_TRUE(v.has_value());
  return v.value_or(json::Value());
}

// The four instants carry zero, one, six and nine fraction digits. T_US would become a tenth of a
// second if its leading zeros were dropped, and T_NS is no whole number of microseconds, so a
// writer or reader that cut to microseconds would break the comparison.
const auto T_S = at("2026-06-23T03:16:34Z");
const auto T_MS = at("2026-06-23T03:16:34.5Z");
const auto T_US = at("2026-06-23T03:16:34.000001Z");
const auto T_NS = at("2026-06-23T03:16:34.499535577Z");

// Encodes, decodes, compares the records, then encodes the decoded record again. The second text
// must match the first, which catches a written form that drifts even where the records compare
// equal. The function returns void because ASSERT_TRUE needs it; a failed decode leaves this
// helper before the empty result is dereferenced, and the calling test goes on with its next
// record.
template <class R>
void expect_round_trip(const R& record) {
  const std::string text = encode_json(record);
  auto back = decode_json<R>(text);
  ASSERT_TRUE(back.has_value()) << text << "\n  -> " << back.error().to_string();
  EXPECT_TRUE(*back == record) << text;
  EXPECT_EQ(encode_json(*back), text);
}

// Fields not assigned here keep their defaults, and reading the text back must restore those
// defaults. full_key starts from this record and fills in more, so the pair covers both the absent
// and the present form.
codec::KeyRecord minimal_key() {
  codec::KeyRecord r;
  r.key_id = "k";
  r.pubkey_ed25519_base64 = "AA==";
  r.algorithm = "hybrid";
  r.identity_type = "agent";
  r.identity_ref = "";
  r.valid_from = T_S;
  r.registration_envelope = held("{}");
  r.scrub_signature_classical = "s";
  r.scrub_key_id = "k";
  r.scrub_timestamp = T_S;
  return r;
}

codec::KeyRecord full_key() {
  codec::KeyRecord r = minimal_key();
  r.pubkey_ml_dsa_65_base64 = "TUw=";
  r.identity_type = "steward,canonical";
  // The bytes C3 A9 are one UTF-8 character, followed by a newline and quotation marks, so
  // non-ASCII text must survive next to characters that JSON has to escape.
  r.identity_ref = "ref/\xC3\xA9\n\"q\"";
  r.valid_until = T_NS;
  r.registration_envelope = held(R"({"purpose":"x","n":[1.50,-0,1E+2,{"b":true,"a":null}],"k":"\u0000\u007f"})");
  r.original_content_hash = "00ff";
  r.scrub_signature_pqc = "cHE=";
  r.scrub_timestamp = T_MS;
  r.pqc_completed_at = T_US;
  r.vazariv_row_hash = "abc";
  // The empty second role must come back as an element: two roles in, two roles out.
  r.roles = {"infra:attest", ""};
  r.attestation_evidence = held(R"({"platform_attestation":"Tpm"})");
  r.consent_role = "peer";
  // The second entry lacks its third part, so an absent optional is also tried inside a list
  // element, not just at the top of the record.
  r.additional_scrubs = {{"a", "b", "c"}, {"d", "e", std::nullopt}};
  return r;
}

codec::Attestation minimal_attestation() {
  codec::Attestation a;
  a.attestation_id = "id";
  a.attesting_key_id = "p";
  a.attested_key_id = "p";
  a.attestation_type = "withdraws";
  a.asserted_at = T_S;
  // A default-constructed JSON value stands where the full record has an object, so the reader
  // must not insist on an object here.
  a.attestation_envelope = json::Value();
  a.scrub_signature_classical = "c";
  a.scrub_key_id = "p";
  a.scrub_timestamp = T_S;
  return a;
}

codec::Attestation full_attestation() {
  codec::Attestation a = minimal_attestation();
  // 0.1 has no exact binary form, so the text needs enough digits to lead back to the same double.
  a.weight = 0.1;
  a.expires_at = T_NS;
  a.attestation_envelope = held(R"({"dimension":"d","v":[1,2]})");
  a.scrub_signature_pqc = "q";
  a.pqc_completed_at = T_MS;
  a.subject_key_ids = {"s1", "sha256:ab"};
  a.withdraws_admission_rule = 4;
  a.cohort_scope = "biosphere";
  a.tier = "local";
  a.promoted_at = T_US;
  return a;
}

codec::Revocation minimal_revocation() {
  codec::Revocation r;
  r.revocation_id = "00000000-0000-4000-8000-000000000001";
  r.revoked_key_id = "b";
  r.revoking_key_id = "a";
  r.revoked_at = T_S;
  r.effective_at = T_S;
  r.revocation_envelope = held(R"("text")");
  r.scrub_signature_classical = "c";
  r.scrub_key_id = "a";
  r.scrub_timestamp = T_S;
  return r;
}

codec::Revocation full_revocation() {
  codec::Revocation r = minimal_revocation();
  r.reason = "";
  r.effective_at = T_NS;
  r.revocation_envelope = held(R"({"z":[],"a":{}})");
  r.scrub_signature_pqc = "q";
  r.pqc_completed_at = T_US;
  r.observed_region = "apac";
  r.vazariv_row_hash = "h";
  return r;
}

codec::Family family(bool full) {
  codec::Family f;
  f.family_key_id = "f";
  f.family_name = full ? "Fam\xC3\xADlia" : "";
  f.founded_at = full ? T_NS : T_S;
  f.consensus_protocol = "founder_only";
  if (full) {
    // The list holds m1 twice and is not sorted, so the codec must neither merge nor reorder
    // members. An absent role (m2) and an empty role (the second m1) are different values and must
    // stay different.
    f.members = {{"m1", T_MS, "founder"}, {"m2", T_S, std::nullopt}, {"m1", T_US, ""}};
    f.consensus_protocol_entrenched = true;
    f.vazariv_row_hash = "h";
  }
  return f;
}

codec::Community community(bool full) {
  codec::Community c;
  c.community_key_id = "c";
  c.community_name = "C";
  c.founded_at = T_S;
  c.consensus_protocol = "custom:x";
  if (full) {
    c.members = {{"m", T_NS, "moderator"}};
    c.policy_blob = held(R"({"cohort_subkind":"geographic","max":1e3})");
  }
  return c;
}

codec::Organization organization(bool full) {
  codec::Organization o;
  o.attestation_id = "a";
  o.org_id = "o";
  o.name = "N";
  o.org_type = "internal";
  o.status = "active";
  o.asserted_at = T_S;
  o.attesting_key_id = "k";
  // The envelope is a JSON null here, an object in the full record and an empty array in
  // membership(), so the field accepts more than objects and null must be kept as a value.
  o.signed_envelope = held("null");
  o.ed25519_signature_base64 = "e";
  if (full) {
    o.parent_org_id = "p";
    o.partner_id = "q";
    o.valid_until = T_NS;
    o.signed_envelope = held(R"({"b":1.50,"a":"x"})");
    o.mldsa65_signature_base64 = "m";
    o.withdrawn_at = T_MS;
    o.vazariv_row_hash = "h";
  }
  return o;
}

codec::OrgMembership membership(bool full) {
  codec::OrgMembership m;
  m.attestation_id = "a";
  m.user_id = "u";
  m.org_id = "o";
  m.role = "viewer";
  m.status = "deactivated";
  m.asserted_at = T_S;
  m.attesting_key_id = "k";
  m.signed_envelope = held("[]");
  m.ed25519_signature_base64 = "e";
  if (full) {
    m.valid_until = T_US;
    m.mldsa65_signature_base64 = "m";
    m.withdrawn_at = T_NS;
    m.vazariv_row_hash = "h";
  }
  return m;
}

codec::PartnerRecord partner(bool full) {
  codec::PartnerRecord p;
  p.attestation_id = "a";
  p.license_id = "l";
  p.partner_id = "p";
  p.org_id = "o";
  p.license_type = "t";
  p.max_autonomy_tier = "A0";
  p.status = "active";
  p.issued_at = T_S;
  p.expires_at = T_S;
  p.asserted_at = T_S;
  p.signed_envelope = held("{}");
  if (full) {
    p.requires_supervisor = true;
    // 4294967295 is the largest unsigned 32-bit number; a signed 32-bit step on the way would not
    // hold it.
    p.deployment_limit = 4294967295u;
    p.offline_grace_hours = 72;
    // This is 2^64 - 1. A double would round it to 2^64, so the number must be written and read as
    // an integer.
    p.revision = 18446744073709551615u;
    p.expires_at = T_NS;
    p.signed_envelope = held(R"({"capabilities_granted":["a","b"]})");
    p.withdrawn_at = T_MS;
    p.vazariv_row_hash = "h";
  }
  return p;
}

codec::IdentityOccurrence occurrence(bool full) {
  codec::IdentityOccurrence o;
  o.identity_key_id = "i";
  o.occurrence_key_id = "o";
  o.device_class = "server";
  o.asserted_at = T_S;
  if (full) {
    o.hardware_attestation = "aHc=";
    o.valid_until = T_NS;
    o.encryption_pubkeys = codec::EncryptionPubkeys{"x", "k"};
    // The last list is deliberately out of alphabetical order; sorting it on the way would break
    // equality.
    o.transport_binding = codec::OccurrenceTransportBinding{"rx", "re", "d", "nuvra", {"b", "a"}};
    o.vazariv_row_hash = "h";
  }
  return o;
}

codec::LocationProof location_proof(bool full) {
  codec::LocationProof p;
  p.subject_key_id = "s";
  p.cell_id = "872a1072bffffff";
  // 0 and 255 are the two ends of an unsigned byte's range.
  p.cell_resolution = full ? 255 : 0;
  p.asserted_at = T_S;
  if (full) {
    p.valid_until = T_NS;
    // A zero byte and a byte above 127 show that the evidence is carried as binary data and not as
    // text.
    p.attestation_evidence = rodad::crypto::Bytes{0, 1, 255};
    p.withdrawn_at = T_MS;
    p.vazariv_row_hash = "h";
  }
  return p;
}

codec::AccordProposal proposal() {
  // The time is plain text in this record, so its +00:00 must come back as written and not be
  // turned into Z.
  return {"f", codec::AccordAction::resume, "n", "2026-05-01T00:00:00+00:00", "d", "p"};
}

TEST(RoundTrip, KeyRecords) {
  expect_round_trip(minimal_key());
  expect_round_trip(full_key());
  // The wrapper's text is put together by hand around the encoded record, so this checks that the
  // inner record decodes the same below another object as it does at the top.
  const auto wrapped = decode_json<SignedKeyRecord>(R"({"record":)" + encode_json(full_key()) + "}");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->record, full_key());
}

TEST(RoundTrip, AttestationsAndCursors) {
  expect_round_trip(minimal_attestation());
  expect_round_trip(full_attestation());
  expect_round_trip(AttestationCursor{"v1", T_NS, "a"});
  // The wrapper is given as an array of one element in place of an object, so its single field is
  // taken by position.
  const auto wrapped = decode_json<SignedAttestation>("[" + encode_json(full_attestation()) + "]");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->attestation, full_attestation());
}

TEST(RoundTrip, Revocations) {
  expect_round_trip(minimal_revocation());
  expect_round_trip(full_revocation());
  const auto wrapped = decode_json<SignedRevocation>(R"({"revocation":)" + encode_json(full_revocation()) + "}");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->revocation, full_revocation());
}

TEST(RoundTrip, GroupsAndRosters) {
  for (const bool full : {false, true}) {
    expect_round_trip(family(full));
    expect_round_trip(community(full));
  }
  const auto wrapped = decode_json<SignedCommunity>(R"({"community":)" + encode_json(community(true)) + "}");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->community, community(true));
  json::Writer w;
  codec::write_roster_members_json(w, family(true).members);
  // The member list is written on its own, once as text and once as a value. Both must return the
  // full family's list with its repeated m1 and its absent role, whichever RosterRecord the reader
  // is given.
  EXPECT_EQ(roster_members_from_json(w.str(), RosterRecord::roster_member), family(true).members);
  EXPECT_EQ(decode_roster_members(codec::roster_members_to_value(family(true).members), json::Origin::tree,
                                  RosterRecord::family_member),
            family(true).members);
}

TEST(RoundTrip, OrganisationsMembershipsPartners) {
  for (const bool full : {false, true}) {
    expect_round_trip(organization(full));
    expect_round_trip(membership(full));
    expect_round_trip(partner(full));
  }
  // One record carries two entries, the first without its third part; the next has an empty list
  // and zero. Decoding sets no minimum for either.
  expect_round_trip(SignedPartnerRecord{partner(true), {{"m", "e", std::nullopt}, {"n", "f", "g"}}, 2});
  expect_round_trip(SignedPartnerRecord{partner(false), {}, 0});
  // The full record comes first and the minimal one second, so a field left over from one element
  // would show in the next. The expected vector below is in parentheses because the macro would
  // otherwise split it at its commas.
  const auto list = decode_json_list<codec::Organization>(
      encode_json_list(std::vector<codec::Organization>{organization(true), organization(false)}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<codec::Organization>{organization(true), organization(false)}));
}

TEST(RoundTrip, OccurrencesAndLocationProofs) {
  for (const bool full : {false, true}) {
    expect_round_trip(occurrence(full));
    expect_round_trip(codec::SignedIdentityOccurrence{occurrence(full), "i", held(R"({"b":[1],"a":"x"})"),
                                                      {"e", full ? std::optional<std::string>("m") : std::nullopt}});
    const auto proof = location_proof(full);
    EXPECT_EQ(decode<codec::LocationProof>(codec::location_proof_to_value(proof), json::Origin::tree), proof);
  }
  expect_round_trip(codec::OccurrenceTransportBinding{"x", "e", "d", "a", {}});
  // value() throws if the binding is absent, so a changed fixture fails here instead of comparing
  // nothing.
  const auto binding = occurrence(true).transport_binding.value();
  EXPECT_EQ(decode<codec::OccurrenceTransportBinding>(codec::occurrence_transport_binding_to_value(binding),
                                                      json::Origin::tree),
            binding);
}

TEST(RoundTrip, TrustGrantPayloads) {
  for (const auto expires : {std::optional<codec::Instant>(), std::optional<codec::Instant>(T_NS)}) {
    const TrustGrantPayload p{"k2", codec::TrustPurpose::contribution, "*", expires, "revocation"};
    EXPECT_EQ(decode<TrustGrantPayload>(trust_grant_payload_to_value(p), json::Origin::tree), p);
  }
}

TEST(RoundTrip, AccordRecords) {
  expect_round_trip(proposal());
  expect_round_trip(codec::AccordParticipation{"f", "d", "m", codec::AccordVote::no, "w", "s", {"m", "e", "q"}});
  // The largest 64-bit count stands beside 0 and 1, and the list b, a is unsorted, so rounding,
  // sorting or exchanged counts would each break equality.
  expect_round_trip(codec::AccordDecision{proposal(), {"b", "a"}, 18446744073709551615u, 0, 1, true});
  expect_round_trip(codec::AccordDecision{proposal(), {}, 0, 0, 0, false});
  // The counts 1, 2 and 3 all differ, so two exchanged fields cannot pass unnoticed.
  EXPECT_EQ(accord_decision_from_value(codec::write_accord_decision_json(codec::AccordDecision{proposal(), {"x"}, 1, 2, 3, true})),
            (codec::AccordDecision{proposal(), {"x"}, 1, 2, 3, true}));
}

}  // namespace
