// Method rows of group governance: a member admitted, revoked or swapped, a group superseded by
// its operator, and the version chain of a group read back. The entries decode what the caller
// sent; every rule (entrenchment, expected version, the hard-case events) is the directory's.
#include <variant>

#include "codec/record_values.h"
#include "engine/key_directory.h"
#include "federation/directory/cohort.h"
#include "federation/directory/cohort_governance.h"
#include "federation/records/group_json.h"
#include "federation/records/group_member_json.h"
#include "codec/record_json.h"
#include "federation/records/revocation_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/jcs.h"
#include "json/json.h"

// What the JSON arguments hold, stated alike by every row that takes them.
#define RODAD_ROSTER_MEMBER_SHAPE " a RosterMember object — required: key_id, joined_at; optional: role."
// The shape texts are string literals that the compiler joins to their neighbours. This one opens
// with a space because the rows write "revoke_spec_json:" directly before it.
#define RODAD_REVOKE_SPEC_SHAPE \
  " a RevokeSpec object — required: effective_at; optional: reason, witness_set (a JSON array of key ids)."
// One text covers both record shapes, as group_value picks the shape from the cohort. It ends
// without a line break, so whatever follows it in a row has to bring its own.
#define RODAD_NEW_GROUP_SHAPE                                                                                    \
  " a Family object for the family cohort — required: family_key_id, family_name, members (each a "           \
  "FamilyMember: key_id, joined_at, role?), founded_at, consensus_protocol, vazariv_row_hash; optional: "       \
  "consensus_protocol_entrenched; for the community and affiliations cohorts a Community object — required: " \
  "community_key_id, community_name, members (each a CommunityMember: key_id, joined_at, role?), founded_at, "  \
  "consensus_protocol, vazariv_row_hash; optional: policy_blob."
// Unlike the other shape texts, this one describes two arguments and opens with its own line
// break, so it can follow RODAD_NEW_GROUP_SHAPE directly.
#define RODAD_QUORUM_SHAPE                                                                           \
  "\nchange_envelope_json: the envelope cohort_build_membership_change_envelope returned, as given." \
  "\nsignatures_json: a JSON array of ThresholdSignature objects — required: member_id, "            \
  "ed25519_signature_base64; optional: mldsa65_signature_base64."

namespace rodad::ffi {

namespace {

using errors::FederationError;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// The cohort word as its vocabulary writes it, nothing looser.
std::expected<codec::Cohort, ValueErrorText> cohort_of(std::string_view word) {
  // The parser's error is already a readable text and becomes the ValueError's message as it is.
  // Each entry calls this, directly or through quorum_arguments, before it decodes anything else,
  // so an unknown cohort is reported ahead of any malformed JSON.
  auto c = federation::cohort::parse_cohort(word);
  if (!c) return std::unexpected(ValueErrorText{std::move(c.error())});
  return *c;
}

// Widens a directory result to the entries' error type, which can also hold a ValueErrorText. It
// serves the entries that return the directory's value untouched; those that cast, encode or drop
// the value unwrap it themselves. The result is taken by value so that both the value and the
// error can be moved out.
template <class T>
std::expected<T, FedFailure> fed(federation::FedResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Cohort and member are both decoded before the directory is reached, so malformed input changes
// nothing. A False from add_member is a normal result and passes through fed as a success.
std::expected<bool, FedFailure> cohort_add_member_body(const engine::Handle& h, std::string cohort,
                                                       std::string group_key_id, std::string member_json) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto member = federation::roster_member_from_json(member_json, federation::RosterRecord::roster_member);
  if (!member) return std::unexpected(ValueErrorText{"cohort_add_member member JSON: " + member.error().to_string()});
  // No test for the `self` cohort stands here, unlike in the supersede entries: whatever
  // add_member answers for it is what the caller gets.
  return fed(federation::add_member(*engine::directory_of(h), *c, group_key_id, std::move(*member)));
}

// Success carries no value, so the result type is std::monostate, which Python sees as None. A
// refusal can only arrive as an error.
std::expected<std::monostate, FedFailure> cohort_revoke_member_body(const engine::Handle& h, std::string cohort,
                                                                    std::string group_key_id,
                                                                    std::string removed_key_id,
                                                                    std::string revoke_spec_json) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto terms = federation::decode_json<federation::RevokeSpec>(revoke_spec_json);
  if (!terms) return std::unexpected(ValueErrorText{"revoke_spec_json: " + terms.error().to_string()});
  // Only the error is of interest: r lives for this statement, and a success value, if there is
  // one, is dropped.
  if (auto r = federation::revoke_member(*engine::directory_of(h), *c, group_key_id, removed_key_id, *terms); !r)
    return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// Both JSON arguments are decoded before swap_member is called. Were the revoke spec read only
// after the admission, a malformed one would leave the new member admitted and the old one still
// in place.
std::expected<bool, FedFailure> cohort_swap_member_body(const engine::Handle& h, std::string cohort,
                                                        std::string group_key_id, std::string out_key_id,
                                                        std::string in_member_json, std::string revoke_spec_json) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto member = federation::roster_member_from_json(in_member_json, federation::RosterRecord::roster_member);
  if (!member)
    return std::unexpected(ValueErrorText{"cohort_swap_member in_member JSON: " + member.error().to_string()});
  auto terms = federation::decode_json<federation::RevokeSpec>(revoke_spec_json);
  if (!terms) return std::unexpected(ValueErrorText{"revoke_spec_json: " + terms.error().to_string()});
  // Admission and revocation go to the directory as one call, not as the add and revoke entries in
  // turn; the bool that comes back is the admission's.
  return fed(federation::swap_member(*engine::directory_of(h), *c, group_key_id, out_key_id, std::move(*member),
                                     *terms));
}

// Decoded as its record, so a key the record does not know is dropped before it is stored.
std::expected<json::Value, FedFailure> group_value(codec::Cohort c, const std::string& new_group_json) {
  // Family has its own record; each other cohort falls through to Community. So affiliations input
  // that does not decode is reported as "supersede community JSON: ...". The `self` cohort would
  // fall through as well, which is why both callers refuse it before they call this.
  if (c == codec::Cohort::family) {
    auto f = federation::decode_json<codec::Family>(new_group_json);
    if (!f) return std::unexpected(ValueErrorText{"supersede family JSON: " + f.error().to_string()});
    return codec::family_to_value(*f);
  }
  auto g = federation::decode_json<codec::Community>(new_group_json);
  if (!g) return std::unexpected(ValueErrorText{"supersede community JSON: " + g.error().to_string()});
  return codec::community_to_value(*g);
}

// Arguments are checked in the order cohort, authorization, `self`, new group, and the first
// failure is the one reported. The directory is called only when all have passed.
std::expected<std::int64_t, FedFailure> cohort_supersede_group_body(const engine::Handle& h, std::string cohort,
                                                                 std::string new_group_json,
                                                                 std::optional<std::string> authorization_json) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  std::optional<json::Value> authorization;
  // None and "" both leave the authorization absent. The text "null" does not: it is parsed and
  // gives a present value holding JSON null, so the two cases reach supersede_group as different
  // arguments.
  if (authorization_json && !authorization_json->empty()) {
    auto v = json::parse(*authorization_json);
    if (!v) return std::unexpected(ValueErrorText{"authorization_json: " + v.error().to_string()});
    authorization = std::move(*v);
  }
  // Has to come before group_value, which would otherwise decode a `self` group as a Community.
  if (*c == codec::Cohort::self_)
    return std::unexpected(ValueErrorText{"cohort_supersede_group: the `self` cohort is not versioned"});
  auto value = group_value(*c, new_group_json);
  if (!value) return std::unexpected(std::move(value.error()));
  // The entry names no expected version of its own: it sends only the cohort, the new group and
  // the authorization, and a conflict comes back as the directory's error.
  auto v = federation::supersede_group(*engine::directory_of(h), *c, *value, std::move(authorization));
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}

// A group without versions gets no branch of its own: an empty list is encoded like any other and
// reads "[]".
std::expected<std::string, FedFailure> cohort_group_history_body(const engine::Handle& h, std::string cohort,
                                                                 std::string group_key_id) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto versions = federation::group_history(*engine::directory_of(h), *c, group_key_id);
  if (!versions) return std::unexpected(std::move(versions.error()));
  return federation::encode_json_list(*versions);
}

// Three outcomes share the return type: an error, an empty optional for a version the group never
// had, and the version's JSON. The version is an unsigned 32-bit number, so a negative one cannot
// be expressed by the time this body runs.
std::expected<std::optional<std::string>, FedFailure> cohort_group_at_body(const engine::Handle& h,
                                                                           std::string cohort,
                                                                           std::string group_key_id,
                                                                           std::uint32_t version) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto found = federation::group_at(*engine::directory_of(h), *c, group_key_id, version);
  if (!found) return std::unexpected(std::move(found.error()));
  // The first star opens the expected, the second below opens the optional. The order of the tests
  // matters: the error first, then absence, then the value.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(federation::encode_json(**found));
}

// Reads the directory to build the envelope and returns it as text; the quorum entries take that
// text back as change_envelope_json. An absent consensus_protocol is passed on as absent, leaving
// the default to the directory.
std::expected<std::string, FedFailure> cohort_build_membership_change_envelope_body(
    const engine::Handle& h, std::string cohort, std::string group_key_id, std::string new_member_key_ids_json,
    bool entrenched, std::optional<std::string> consensus_protocol) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  auto parsed = json::parse(new_member_key_ids_json);
  if (!parsed) return std::unexpected(ValueErrorText{"new_member_key_ids_json: " + parsed.error().to_string()});
  // Parsing proves only that the text is JSON: "5" gets past it. Whether the value is a list of
  // texts is settled by this second step, and both steps name the same argument in their errors.
  auto ids = federation::read_texts(*parsed, json::Origin::text);
  if (!ids) return std::unexpected(ValueErrorText{"new_member_key_ids_json: " + ids.error().to_string()});
  auto envelope = federation::build_membership_change_envelope(*engine::directory_of(h), *c, group_key_id, *ids,
                                                               entrenched, consensus_protocol);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // Strings, booleans, arrays and objects only: the canonical bytes are the compact key-ordered text.
  auto text = json::jcs_canonicalize(*envelope);
  // The text is the canonical form of the envelope, the same bytes the members sign, so a signer
  // can use the returned text directly.
  if (!text) return std::unexpected(ValueErrorText{"change envelope serialize: " + text.error().to_string()});
  return std::move(*text);
}

// The decoded arguments that the two quorum entries have in common. It owns its values, and the
// entry keeps it alive for the whole directory call, which reads the envelope and the signatures
// out of it.
struct QuorumArguments {
  codec::Cohort cohort;
  json::Value envelope;
  std::vector<verify::ThresholdSignature> signatures;
};

// Decodes only; no signature is checked against the envelope here. Errors come in the order
// cohort, envelope, signatures, and the result type shows that nothing but a ValueErrorText can
// fail. The entries move that error into their wider FedFailure.
std::expected<QuorumArguments, ValueErrorText> quorum_arguments(const std::string& cohort,
                                                               const std::string& envelope_json,
                                                               const std::string& signatures_json) {
  auto c = cohort_of(cohort);
  if (!c) return std::unexpected(std::move(c.error()));
  // Any JSON value passes this step, "[]" included; whether it is a proper membership change is
  // for the directory to judge.
  auto envelope = json::parse(envelope_json);
  if (!envelope) return std::unexpected(ValueErrorText{"change_envelope_json: " + envelope.error().to_string()});
  auto list = json::parse(signatures_json);
  if (!list) return std::unexpected(ValueErrorText{"signatures_json: " + list.error().to_string()});
  // The signature text can fail in two ways, as JSON and as a list of ThresholdSignature objects.
  // Both carry the prefix "signatures_json: ", and the rest of the message tells them apart.
  auto signatures = verify::decode_threshold_signatures(*list, json::Origin::text);
  if (!signatures) return std::unexpected(ValueErrorText{"signatures_json: " + signatures.error().to_string()});
  return QuorumArguments{*c, std::move(*envelope), std::move(*signatures)};
}

// A missing quorum is an error and not a False, so a caller cannot overlook it by ignoring the
// return value: coming back at all means that the directory accepted the signatures.
std::expected<std::monostate, FedFailure> cohort_verify_membership_quorum_body(const engine::Handle& h,
                                                                              std::string cohort,
                                                                              std::string group_key_id,
                                                                              std::string change_envelope_json,
                                                                              std::string signatures_json) {
  auto args = quorum_arguments(cohort, change_envelope_json, signatures_json);
  if (!args) return std::unexpected(std::move(args.error()));
  // The envelope is passed as a parsed value, not as the caller's text, so spacing or key order
  // changed in transit is not what the directory sees.
  if (auto ok = federation::verify_membership_quorum(*engine::directory_of(h), args->cohort, group_key_id, args->envelope,
                                                     args->signatures);
      !ok)
    return std::unexpected(std::move(ok.error()));
  return std::monostate{};
}

// The counterpart of cohort_supersede_group, with an envelope and signatures in place of the
// operator's authorization. It relies on no earlier cohort_verify_membership_quorum call: the
// evidence is sent again and goes to the directory together with the new group.
std::expected<std::int64_t, FedFailure> cohort_supersede_group_with_quorum_body(const engine::Handle& h,
                                                                                std::string cohort,
                                                                                std::string new_group_json,
                                                                                std::string change_envelope_json,
                                                                                std::string signatures_json) {
  auto args = quorum_arguments(cohort, change_envelope_json, signatures_json);
  if (!args) return std::unexpected(std::move(args.error()));
  // Points into args, which outlives each use below.
  const auto* c = &args->cohort;
  // As in the operator's entry, this must precede group_value. Here the envelope and signatures
  // are decoded already, so a malformed one is reported before the `self` refusal.
  if (*c == codec::Cohort::self_)
    return std::unexpected(ValueErrorText{"cohort_supersede_group_with_quorum: the `self` cohort is not versioned"});
  // The new group is decoded and written back out by the same function as on the operator's road,
  // so both roads hand the directory the same form of the record.
  auto value = group_value(*c, new_group_json);
  if (!value) return std::unexpected(std::move(value.error()));
  auto v = federation::supersede_group_with_quorum(*engine::directory_of(h), *c, *value, args->envelope,
                                                   args->signatures);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::int64_t>(*v);
}

}  // namespace

// A parameter written "=None" in a row matches a std::optional parameter of its body:
// authorization_json and consensus_protocol. The others are required. Names after $self follow the
// body's parameter order, so a reordered body needs its row changed too. The help texts also
// restate the record shapes by hand and have to follow the decoders.
std::vector<PyMethodDef> engine_cohort_governance_methods() {
  return {
      RODAD_METHOD(Engine, cohort_add_member, "$self, cohort, group_key_id, member_json",
                   "Admit a member ({key_id, joined_at, role?}) to a family, community or affiliations group: "
                   "True when admitted (with a membership-change hard case), False when the key is already on "
                   "the stored roster, a revoked one included. The `self` cohort is ValueError."
                   "\n\nmember_json:" RODAD_ROSTER_MEMBER_SHAPE,
                   cohort_add_member_body, checked),
      RODAD_METHOD(Engine, cohort_revoke_member, "$self, cohort, group_key_id, removed_key_id, revoke_spec_json",
                   "Revoke one key from a group from revoke_spec_json's effective_at ({effective_at, reason?, "
                   "witness_set?}); the roster itself is left as stored. Returns None."
                   "\n\nrevoke_spec_json:" RODAD_REVOKE_SPEC_SHAPE,
                   cohort_revoke_member_body, checked),
      RODAD_METHOD(Engine, cohort_swap_member,
                   "$self, cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json",
                   "Admit in_member, then revoke out_key_id, so the group is never a member short; returns the "
                   "admission's True or False."
                   "\n\nin_member_json:" RODAD_ROSTER_MEMBER_SHAPE "\nrevoke_spec_json:" RODAD_REVOKE_SPEC_SHAPE,
                   cohort_swap_member_body, checked),
      RODAD_METHOD(Engine, cohort_supersede_group, "$self, cohort, new_group_json, authorization_json=None",
                   "Supersede a family, community or affiliations group by its operator and return the new "
                   "version. An entrenched group is refused (only a quorum-authorised change may supersede it); "
                   "the version that was read is the one replaced, so a concurrent supersede is a conflict. The "
                   "stored authorization is {\"road\": \"operator\", \"authorization\"?: the given JSON}."
                   "\n\nnew_group_json:" RODAD_NEW_GROUP_SHAPE
                   "\nauthorization_json: any JSON value, stored as the authorization; None or an empty text for none.",
                   cohort_supersede_group_body, checked),
      RODAD_METHOD(Engine, cohort_group_history, "$self, cohort, group_key_id",
                   "The group's versions, oldest first and the live one last, as a JSON array; [] for no group.",
                   cohort_group_history_body, checked),
      RODAD_METHOD(Engine, cohort_group_at, "$self, cohort, group_key_id, version",
                   "One version of the group as JSON, or None when it never had that version.",
                   cohort_group_at_body, checked),
      RODAD_METHOD(Engine, cohort_build_membership_change_envelope,
                   "$self, cohort, group_key_id, new_member_key_ids_json, entrenched, consensus_protocol=None",
                   "The membership-change envelope the group's current members cosign (over its RFC 8785 bytes) "
                   "to replace the roster with new_member_key_ids_json; it names the roster it replaces, so it "
                   "applies to that roster only. Without a protocol the new roster's strict majority is proposed."
                   "\n\nnew_member_key_ids_json: a JSON array of key id texts, the new roster.",
                   cohort_build_membership_change_envelope_body, checked),
      RODAD_METHOD(Engine, cohort_verify_membership_quorum,
                   "$self, cohort, group_key_id, change_envelope_json, signatures_json",
                   "None when the group's current quorum cosigned the envelope: hybrid signatures (Ed25519 and "
                   "ML-DSA-65) over its RFC 8785 bytes by distinct active members, only keys in force counted; "
                   "ValueError \"federation_invalid_argument\" otherwise."
                   "\n" RODAD_QUORUM_SHAPE,
                   cohort_verify_membership_quorum_body, checked),
      RODAD_METHOD(Engine, cohort_supersede_group_with_quorum,
                   "$self, cohort, new_group_json, change_envelope_json, signatures_json",
                   "Supersede the group with new_group_json when it is exactly the envelope's change and the "
                   "current quorum cosigned the envelope; an envelope applies once, to the version it names. "
                   "The only road that changes an entrenched group. Returns the new version."
                   "\n\nnew_group_json:" RODAD_NEW_GROUP_SHAPE RODAD_QUORUM_SHAPE,
                   cohort_supersede_group_with_quorum_body, checked),
  };
}

}  // namespace rodad::ffi
