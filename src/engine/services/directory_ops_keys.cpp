// The directory operations on keys, revocations, attestations, location proofs, identity
// occurrences, families and communities, and the walks and verification over them. Each reads its
// fields by its table and runs the one directory or admission routine that the Python methods run,
// so a capsule caller and a Python caller get the same records in the same JSON.
#include <fmt/format.h>

#include <array>

#include "codec/vocabulary.h"
#include "codec/wire_records.h"
#include "common/time.h"
#include "engine/services/directory_op_fields.h"
#include "federation/admission/accord_authority.h"
#include "federation/admission/delegation.h"
#include "federation/directory/signed_records.h"
#include "federation/records/attestation_json.h"
#include "federation/records/group_json.h"
#include "federation/records/key_record_json.h"
#include "federation/records/occurrence_json.h"
#include "federation/records/revocation_json.h"
#include "records/record_forms.h"
#include "records/signature_json.h"
#include "verify/hybrid.h"

namespace rodad::engine::services::directory_ops_detail {
namespace {

namespace adm = federation::admission;
using federation::FederationDirectory;
using json::DecodeError;
using json::Field;
using json::Origin;
using json::Value;
using N = codec::DirectoryOpName;

// Gives federation::decode the (value, origin) shape that json::field takes as a reader, so whole
// records and the hybrid policy can stand in a field table beside strings and integers.
template <class T>
std::expected<T, DecodeError> read_record(const Value& v, Origin origin) {
  return federation::decode<T>(v, origin);
}

// Reader for the depth limits: the target is an unsigned 32-bit integer, so a depth lies between 0
// and 4294967295.
std::expected<std::uint32_t, DecodeError> read_u32(const Value& v, Origin origin) {
  return json::read_integer<std::uint32_t>(v, "u32", origin);
}

// A variant whose one field is a key id or another text.
struct TextFields {
  // Holds the value under whichever name text_field was given; the name itself lives only in the
  // table built there.
  std::string text;
};

// A variant whose one field is a signed record.
template <class Signed>
struct RecordFields {
  // The signed wrapper as read. Most puts then hand the directory only the record inside it.
  Signed signed_record;
};

struct ReachableFields {
  std::string root;
  std::string signer_key;
  std::string required_scope;
  std::uint32_t max_depth = 0;
};

struct GraphFields {
  std::string from_key;
  std::uint32_t max_depth = 0;
};

// Input of one verification. The two optionals stay empty when the operation leaves them out;
// every other member is marked required in VERIFY_FIELDS, so a successful read has set it.
struct VerifyFields {
  std::vector<std::uint8_t> canonical_bytes;
  std::string signing_key_id;
  std::string ed25519_sig_b64;
  std::optional<std::string> ml_dsa_65_sig_b64;
  verify::HybridPolicy policy;
  std::optional<errors::LongDuration> row_age;
};

struct SignedRecordsFields {
  codec::SignedRecordKind kind{};
  std::string subject_key_id;
};

// Reads an operation whose single field is a text. The table is built on each call because the
// field name differs by operation ("key_id", "occurrence_key_id", "identity_key_id") while the
// target member stays the same.
std::expected<std::string, DecodeError> text_field(const Value& fields, N op, std::string_view name) {
  const std::array<Field<TextFields>, 1> table{{{name, true, json::field<&TextFields::text, json::read_string>}}};
  auto f = decode_fields<TextFields>(fields, op, table);
  if (!f) return std::unexpected(f.error());
  return std::move(f->text);
}

// The counterpart of text_field for one signed record: `name` is the field the operation text must
// carry, and Signed picks the decoder through read_record.
template <class Signed>
std::expected<Signed, DecodeError> record_field(const Value& fields, N op, std::string_view name) {
  const std::array<Field<RecordFields<Signed>>, 1> table{
      {{name, true, json::field<&RecordFields<Signed>::signed_record, read_record<Signed>>}}};
  auto f = decode_fields<RecordFields<Signed>>(fields, op, table);
  if (!f) return std::unexpected(f.error());
  return std::move(f->signed_record);
}

constexpr Field<ReachableFields> REACHABLE_FIELDS[] = {
    {"root", true, json::field<&ReachableFields::root, json::read_string>},
    {"signer_key", true, json::field<&ReachableFields::signer_key, json::read_string>},
    {"required_scope", true, json::field<&ReachableFields::required_scope, json::read_string>},
    {"max_depth", true, json::field<&ReachableFields::max_depth, read_u32>},
};

constexpr Field<GraphFields> GRAPH_FIELDS[] = {
    {"from_key", true, json::field<&GraphFields::from_key, json::read_string>},
    {"max_depth", true, json::field<&GraphFields::max_depth, read_u32>},
};

// The flag after each name says whether the field must be present. It is false only for the second
// signature and the row age, whose members are optionals and can show the absence.
constexpr Field<VerifyFields> VERIFY_FIELDS[] = {
    {"canonical_bytes", true, json::field<&VerifyFields::canonical_bytes, json::read_bytes>},
    {"signing_key_id", true, json::field<&VerifyFields::signing_key_id, json::read_string>},
    {"ed25519_sig_b64", true, json::field<&VerifyFields::ed25519_sig_b64, json::read_string>},
    {"ml_dsa_65_sig_b64", false,
     json::field<&VerifyFields::ml_dsa_65_sig_b64, json::optional_of<json::read_string>>},
    {"policy", true, json::field<&VerifyFields::policy, read_record<verify::HybridPolicy>>},
    {"row_age", false, json::field<&VerifyFields::row_age, json::optional_of<records::read_duration>>},
};

constexpr Field<SignedRecordsFields> SIGNED_RECORDS_FIELDS[] = {
    {"kind", true, json::field<&SignedRecordsFields::kind, codec::read_enum<codec::SignedRecordKind>>},
    {"subject_key_id", true, json::field<&SignedRecordsFields::subject_key_id, json::read_string>},
};

// {"Kind": <what write puts>}
template <class Write>
std::string tagged(std::string_view kind, Write write) {
  json::Writer w(128);
  w.begin_object().key(kind);
  // `write` must put exactly one value, null included, because the key just written is waiting for
  // it and the object is closed straight after.
  write(w);
  w.end_object();
  return w.take();
}

// Indexed by the numeric value of the walk's verdict, so the order here must follow that enum and
// a new verdict needs its name added in the same place. A verdict of value 2 answers
// {"Reachability":"MissingScope"}.
constexpr std::array<std::string_view, 6> REACHABILITY_NAMES = {
    "Reachable", "RetractedAtRoot", "MissingScope", "SignerUnreached", "SubstrateUnavailable", "NoTrustRoots"};

// A failed verification is a result of the operation, so its "Err" sits inside the tag:
// {"HybridVerify":{"Err":"..."}}. A caller can thus tell it from the top-level {"Err":"..."} of an
// operation that could not be carried out.
std::string hybrid_err(const errors::HybridVerifyError& e) {
  return tagged("HybridVerify", [&](json::Writer& w) { w.begin_object().key("Err").string(e.message()).end_object(); });
}

// Two outcomes are bare strings, as in {"HybridVerify":{"Ok":"HybridVerified"}}; the pending one
// is an object because it carries the row age. Each kind must write a value here, since "Ok" has
// already been written as a key.
std::string hybrid_ok(const verify::HybridVerifyOutcome& outcome) {
  using K = verify::HybridVerifyOutcome::Kind;
  return tagged("HybridVerify", [&](json::Writer& w) {
    w.begin_object().key("Ok");
    switch (outcome.kind) {
      case K::HybridVerified: w.string("HybridVerified"); break;
      case K::Ed25519VerifiedFallback: w.string("Ed25519VerifiedFallback"); break;
      case K::Ed25519VerifiedHybridPending:
        // With an age of 5 seconds the value under "Ok" is
        // {"Ed25519VerifiedHybridPending":{"row_age":{"secs":5,"nanos":0}}}; with no age, row_age
        // is written as null and not left out.
        w.begin_object().key("Ed25519VerifiedHybridPending").begin_object().key("row_age");
        if (outcome.row_age)
          w.begin_object().key("secs").integer(outcome.row_age->secs).key("nanos").integer(outcome.row_age->nanos).end_object();
        else
          w.null();
        // Closes the row_age holder and the variant object; the object holding "Ok" is closed
        // after the switch, for all kinds alike.
        w.end_object().end_object();
        break;
    }
    w.end_object();
  });
}

OpResult verify_hybrid(FederationDirectory& dir, const Value& fields) {
  auto f = decode_fields<VerifyFields>(fields, N::VerifyHybridViaDirectory, VERIFY_FIELDS);
  if (!f) return std::unexpected(f.error());
  // A view into the string held by `f`, which therefore has to live until the verification
  // returns. A signature that was left out stays nullopt and is not turned into an empty text.
  std::optional<std::string_view> ml;
  if (f->ml_dsa_65_sig_b64) ml = *f->ml_dsa_65_sig_b64;
  auto r = federation::verify_hybrid_via_directory(dir, crypto::ByteView(f->canonical_bytes), f->signing_key_id,
                                                   f->ed25519_sig_b64, ml, f->policy, f->row_age);
  // Both endings are returned as result text. The error side of OpResult is used here only for
  // fields that fail to read.
  if (!r) return hybrid_err(r.error());
  return hybrid_ok(*r);
}

// Ignores its argument: a put that succeeds answers the plain unit result.
std::string unit(int) { return unit_result(); }

// A put of one signed record: its wrapper read from the field `name`, then stored by `put`.
template <class Signed, class Put>
OpResult put_signed(const Value& fields, N op, std::string_view name, Put put) {
  // The record is read in full before `put` is called, so a malformed one never reaches the
  // directory.
  auto r = record_field<Signed>(fields, op, name);
  if (!r) return std::unexpected(r.error());
  return result_or_err(put(std::move(*r)), unit);
}

}  // namespace

// Three answers are possible. An empty optional means the operation is not one of these, and the
// caller goes on to the other groups; an engaged one holds either the result text or the error of
// fields that failed to read. Each case must read its fields before it touches `dir`, because
// fields_fault also comes through here merely to check fields and relies on nothing being run.
std::optional<OpResult> dispatch_key_ops(FederationDirectory& dir, codec::DirectoryOpName op, const Value& fields) {
  switch (op) {
    case N::LookupPublicKey: {
      auto key_id = text_field(fields, op, "key_id");
      if (!key_id) return std::unexpected(key_id.error());
      // A key that is not found is no error: it answers {"PublicKey":null}.
      return result_or_err(dir.lookup_public_key(*key_id), [](const std::optional<codec::KeyRecord>& r) {
        return tagged("PublicKey", [&](json::Writer& w) {
          if (r) federation::encode(w, *r);
          else w.null();
        });
      });
    }
    case N::ListAccordHolders: {
      // The operation has no fields, yet the read against an empty table still has to come first,
      // as it is the step at which a fields-only check stops.
      if (auto f = decode_fields<TextFields>(fields, op, {}); !f) return std::unexpected(f.error());
      // Only rows that hold the accord's powers are its holders; a row's own claim is not listed.
      auto rows = dir.list_keys_by_identity_type("accord_holder");
      // A failed listing skips the filter and is reported as it stands by the return below.
      if (rows) {
        std::vector<codec::KeyRecord> holders;
        for (auto& r : *rows) {
          // The check can itself fail, which is different from a "no". Of three rows where the
          // second does not hold the powers, the first and third are listed; if the check on the
          // second fails, the whole operation fails and the first is not reported.
          auto holds = adm::holds_accord_powers(dir, r);
          if (!holds) {
            // This assignment destroys the vector being walked, and `r` with it, so the loop must
            // be left at once.
            rows = std::unexpected(std::move(holds.error()));
            break;
          }
          if (*holds) holders.push_back(std::move(r));
        }
        // Skipped when a check has put an error into `rows`, so that a partial list never replaces
        // it.
        if (rows) *rows = std::move(holders);
      }
      return result_or_err(std::move(rows), [](const std::vector<codec::KeyRecord>& r) {
        return tagged("KeyRecords", [&](json::Writer& w) { federation::encode_list(w, r); });
      });
    }
    case N::PutPublicKey:
      return put_signed<federation::SignedKeyRecord>(fields, op, "record",
                                  [&](federation::SignedKeyRecord s) { return dir.put_public_key(std::move(s.record)); });
    // Takes the same "record" field as PutPublicKey but runs the superseding routine, and answers
    // with the text of its outcome where a put answers with the unit result.
    case N::ApplyReplicatedKeyRecord: {
      auto r = record_field<federation::SignedKeyRecord>(fields, op, "record");
      if (!r) return std::unexpected(r.error());
      return result_or_err(dir.supersede_canonical_record(std::move(r->record)), [](federation::ReplicatedKeyOutcome o) {
        return tagged("ReplicatedKeyOutcome", [&](json::Writer& w) { w.string(federation::outcome_text(o)); });
      });
    }
    case N::PutAttestation:
      return put_signed<federation::SignedAttestation>(fields, op, "attestation",
                                  [&](federation::SignedAttestation s) { return dir.put_attestation(std::move(s.attestation)); });
    case N::PutRevocation:
      return put_signed<federation::SignedRevocation>(fields, op, "revocation",
                                  [&](federation::SignedRevocation s) { return dir.put_revocation(std::move(s.revocation)); });
    case N::PutLocationProof:
      return put_signed<federation::SignedLocationProof>(fields, op, "proof",
                                  [&](federation::SignedLocationProof s) { return dir.put_location_proof(std::move(s.location_proof)); });
    case N::PutIdentityOccurrence:
      // Here the whole signed wrapper is stored, unlike the other puts, which pass on only the
      // record inside.
      return put_signed<codec::SignedIdentityOccurrence>(fields, op, "occurrence",
                                  [&](codec::SignedIdentityOccurrence s) { return dir.put_identity_occurrence(std::move(s)); });
    case N::PutFamily:
      return put_signed<federation::SignedFamily>(fields, op, "family",
                                  [&](federation::SignedFamily s) { return dir.put_family(std::move(s.family)); });
    case N::PutCommunity:
      return put_signed<federation::SignedCommunity>(fields, op, "community",
                                  [&](federation::SignedCommunity s) { return dir.put_community(std::move(s.community)); });
    case N::ReachableUnderScope: {
      auto f = decode_fields<ReachableFields>(fields, op, REACHABLE_FIELDS);
      if (!f) return std::unexpected(f.error());
      // The walk returns a bare verdict with no error side, so once the fields are read this case
      // always answers with one of the names.
      const auto verdict =
          adm::reachable_under_scope_with_reasons(dir, f->root, f->signer_key, f->required_scope, f->max_depth);
      return tagged("Reachability",
                    [&](json::Writer& w) { w.string(REACHABILITY_NAMES[static_cast<size_t>(verdict)]); });
    }
    case N::BuildDelegationGraph: {
      auto f = decode_fields<GraphFields>(fields, op, GRAPH_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(adm::delegates_to_graph_walk(dir, f->from_key, f->max_depth),
                           [](const adm::DelegationGraph& g) {
                             // The graph writer returns finished JSON, hence raw: writing it as a
                             // string would quote it.
                             return tagged("DelegationGraph",
                                           [&](json::Writer& w) { w.raw(adm::write_delegation_graph_json(g)); });
                           });
    }
    case N::VerifyHybridViaDirectory: return verify_hybrid(dir, fields);
    case N::LookupIdentityForOccurrence: {
      auto key = text_field(fields, op, "occurrence_key_id");
      if (!key) return std::unexpected(key.error());
      return result_or_err(dir.lookup_identity_for_occurrence(*key),
                           [](const std::optional<codec::IdentityOccurrence>& row) {
                             return tagged("IdentityOccurrence", [&](json::Writer& w) {
                               if (row) federation::encode(w, *row);
                               else w.null();
                             });
                           });
    }
    case N::ListSignedIdentityOccurrencesFor: {
      auto key = text_field(fields, op, "identity_key_id");
      if (!key) return std::unexpected(key.error());
      return result_or_err(dir.list_signed_identity_occurrences_for(*key),
                           [](const std::vector<codec::SignedIdentityOccurrence>& rows) {
                             return tagged("SignedIdentityOccurrences",
                                           [&](json::Writer& w) { federation::encode_list(w, rows); });
                           });
    }
    case N::ListSignedRecords: {
      auto f = decode_fields<SignedRecordsFields>(fields, op, SIGNED_RECORDS_FIELDS);
      if (!f) return std::unexpected(f.error());
      return result_or_err(federation::list_signed_records(dir, f->kind, f->subject_key_id),
                           [](const codec::ReplicatedRecordValues& rows) {
                             return tagged("SignedReplicatedRecords", [&](json::Writer& w) {
                               w.begin_array();
                               // An entry holds the value first and its kind second, while the
                               // output puts "kind" first. The record is embedded as JSON under
                               // "canonical_json", and an empty list answers
                               // {"SignedReplicatedRecords":[]}.
                               for (const auto& [value, kind] : rows) {
                                 w.begin_object().key("kind").string(codec::token(kind));
                                 w.key("canonical_json").value(value);
                                 w.end_object();
                               }
                               w.end_array();
                             });
                           });
    }
    // Must stay empty and not become an error: lease, peer and fountain operations all pass
    // through here before their own group is tried.
    default: return std::nullopt;
  }
}

}  // namespace rodad::engine::services::directory_ops_detail
