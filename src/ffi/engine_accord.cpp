// Method rows of the accord's durable store: issued nonces, proposals, participations, decisions
// and the family's active halt. The entries decode the caller's payloads and write the stored
// rows back as JSON; admission, the nonce gate and the write-once rules are the directory's.
#include <fmt/format.h>

#include "codec/timestamp.h"
#include "codec/writers.h"
#include "engine/key_directory.h"
#include "federation/records/accord_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "json/writer.h"
#include "verify/threshold.h"

namespace rodad::ffi {
namespace {

using errors::FederationError;
using federation::StoredAccordDecision;
using federation::StoredAccordParticipation;
using federation::StoredAccordProposal;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// A payload member, or null when the payload is not an object or lacks it: the member's decoder
// then refuses it by its own record name.
const json::Value& member_or_null(const json::Value& payload, std::string_view name) {
  // The function returns a reference, so the null it falls back on must outlive the call. A plain
  // local would leave the caller with a dangling reference.
  static const json::Value null_value;
  if (!payload.is_object()) return null_value;
  const json::Value* v = payload.find(name);
  // The reference points into the payload's own tree and holds only while that payload lives
  // unchanged. The put bodies keep the parsed payload in a local until they return, which covers
  // each use.
  return v ? *v : null_value;
}

// Returns a copy, so the result does not depend on the payload's lifetime. A payload that is not
// an object, a missing member and an explicit null all come back as nullopt: {} and
// {"authority_signature": null} give the same result.
std::optional<json::Value> optional_member(const json::Value& payload, std::string_view name) {
  const json::Value& v = member_or_null(payload, name);
  if (v.is_null()) return std::nullopt;
  return v;
}

// Checks only that the text is JSON, not its shape. The text [] parses and is returned as a value;
// member_or_null then turns it into null for the record decoder. The what argument opens the
// message, as in "accord proposal decode: ...", so the caller can tell which kind of payload
// failed.
std::expected<json::Value, ValueErrorText> parse_payload(const std::string& text, std::string_view what) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(ValueErrorText{fmt::format("{} decode: {}", what, v.error().to_string())});
  return std::move(*v);
}

// The members proposal and authority_signature carry the names that put_accord_proposal_json_body
// looks up, so a rename here must be made there too. The row hash and creation time stand beside
// the proposal, not inside it, because they belong to the stored row and not to the record the
// caller sent.
void write_proposal(json::Writer& w, const StoredAccordProposal& s) {
  w.begin_object();
  w.key("proposal");
  federation::encode(w, s.proposal);
  // A row without a signature is written without the key, not with a null. A reader of the JSON
  // must therefore test for the key before using it.
  if (s.authority_signature) {
    w.key("authority_signature");
    codec::write_json_member_value(w, *s.authority_signature);
  }
  w.key("vazariv_row_hash").string(s.vazariv_row_hash);
  w.key("created_at").string(codec::timestamp_text(s.created_at));
  w.end_object();
}

// The pinned key, arrival time and row hash are read from the stored row.
// put_accord_participation_json_body hands the directory only the participation and the roster, so
// it takes none of these three as a payload member of its own.
void write_participation(json::Writer& w, const StoredAccordParticipation& s) {
  w.begin_object();
  w.key("participation");
  federation::encode(w, s.participation);
  w.key("pinned_pubkey").string(s.pinned_pubkey);
  w.key("server_arrival_at").string(codec::timestamp_text(s.server_arrival_at));
  w.key("vazariv_row_hash").string(s.vazariv_row_hash);
  w.end_object();
}

void write_decision(json::Writer& w, const StoredAccordDecision& s) {
  w.begin_object();
  w.key("decision");
  federation::encode(w, s.decision);
  // As with a proposal's authority signature, the key is left out when the row has no signatures.
  if (s.steward_signatures) {
    w.key("steward_signatures");
    codec::write_json_member_value(w, *s.steward_signatures);
  }
  w.key("vazariv_row_hash").string(s.vazariv_row_hash);
  w.key("decided_at").string(codec::timestamp_text(s.decided_at));
  w.end_object();
}

// Writes the rows in the order of the vector and sorts nothing, so an order promised to the caller
// has to come from the directory's query. No rows gives the text [], never an absent result. Write
// is called as write(writer, row) and must emit exactly one JSON value per row.
template <class T, class Write>
std::string list_json(const std::vector<T>& rows, Write write) {
  json::Writer w;
  w.begin_array();
  for (const auto& r : rows) write(w, r);
  w.end_array();
  return w.take();
}

// Keeps "no such row" apart from both an error and an empty text: an absent row gives nullopt,
// which the methods' texts describe as None. The caller must already have dealt with the
// directory's error, since only the row itself is passed in here.
template <class T, class Write>
std::optional<std::string> one_json(const std::optional<T>& row, Write write) {
  if (!row) return std::nullopt;
  json::Writer w;
  write(w, *row);
  return w.take();
}

// Adapts a directory call that yields nothing on success to the monostate result of the bodies.
// The put bodies do the same step by hand, as their failure type is the wider FedFailure.
std::expected<std::monostate, FederationError> done(federation::FedResult<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// The ids a nonce or a halt is stored under: an empty one names no family, nonce or halt that a
// proposal or a clear could mean, so it is refused before the write.
std::expected<void, FederationError> ids_named(std::initializer_list<std::pair<std::string_view, const IdText*>> ids) {
  // Stops at the first empty id in list order: with both ids empty, the message is "family_key_id
  // must be non-empty". Only emptiness is tested, so an id made of spaces passes. The list holds
  // pointers to the caller's arguments, which must live through the call; the message is a string
  // of its own and does not refer back to them.
  for (const auto& [field, id] : ids)
    if (id->value.empty())
      return std::unexpected(errors::federation::InvalidArgument{fmt::format("{} must be non-empty", field)});
  return {};
}

// --- Nonces -------------------------------------------------------------------------------------

std::expected<std::monostate, FederationError> issue_accord_nonce_body(const engine::Handle& h,
                                                                       IdText family_key_id, IdText nonce) {
  // Runs before the directory is reached, so a refused id leaves the store untouched.
  if (auto named = ids_named({{"family_key_id", &family_key_id}, {"nonce", &nonce}}); !named)
    return std::unexpected(std::move(named.error()));
  return done(engine::directory_of(h)->issue_accord_nonce(family_key_id.value, nonce.value));
}

// A lookup takes its ids as they are, without ids_named: it writes nothing, so an empty id is
// simply passed on to the directory. A nonce that was not issued is the value false, not an error,
// so the outer result and the bool inside it mean different things.
std::expected<bool, FederationError> accord_nonce_issued_body(const engine::Handle& h, std::string family_key_id,
                                                              std::string nonce) {
  return engine::directory_of(h)->accord_nonce_issued(family_key_id, nonce);
}

// --- Proposals ----------------------------------------------------------------------------------

std::expected<std::monostate, FedFailure> put_accord_proposal_json_body(const engine::Handle& h,
                                                                        std::string payload_json) {
  // The steps run from the text to the record to the store, and the first failure ends the call
  // before anything is written. The first two fail with a ValueErrorText, the last with the
  // directory's FederationError; FedFailure exists to carry either.
  auto payload = parse_payload(payload_json, "accord proposal");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto proposal = federation::accord_proposal_from_value(member_or_null(*payload, "proposal"));
  // The prefix shows which stage refused the input. The text { is not JSON and fails above with
  // "accord proposal decode: ..."; the text {} parses, lacks the member and fails here with
  // "proposal decode: ...".
  if (!proposal) return std::unexpected(ValueErrorText{"proposal decode: " + proposal.error().to_string()});
  // The signature is passed on as undecoded JSON of whatever shape it has, while the proposal has
  // been decoded. Other top-level members of the payload are ignored, as only these two names are
  // looked up.
  auto r = engine::directory_of(h)->put_accord_proposal(*proposal, optional_member(*payload, "authority_signature"));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

// There are three outcomes for a caller to tell apart: a failed read, no row under the digest
// (nullopt), and the row's JSON text.
std::expected<std::optional<std::string>, FederationError> get_accord_proposal_json_body(const engine::Handle& h,
                                                                                        std::string proposal_digest) {
  auto r = engine::directory_of(h)->get_accord_proposal(proposal_digest);
  if (!r) return std::unexpected(std::move(r.error()));
  return one_json(*r, write_proposal);
}

// No match is an empty array here, unlike the single lookup above, where it is an absent result.
std::expected<std::string, FederationError> list_accord_proposals_by_anchor_json_body(const engine::Handle& h,
                                                                                     std::string action,
                                                                                     std::string prior_family_digest) {
  auto r = engine::directory_of(h)->list_accord_proposals_by_anchor(action, prior_family_digest);
  if (!r) return std::unexpected(std::move(r.error()));
  return list_json(*r, write_proposal);
}

// --- Participations -----------------------------------------------------------------------------

std::expected<std::monostate, FedFailure> put_accord_participation_json_body(const engine::Handle& h,
                                                                             std::string payload_json) {
  auto payload = parse_payload(payload_json, "accord participation");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto participation = federation::accord_participation_from_value(member_or_null(*payload, "participation"));
  if (!participation)
    return std::unexpected(ValueErrorText{"participation decode: " + participation.error().to_string()});
  // The roster goes through member_or_null and not optional_member, so a missing one reaches its
  // decoder as null instead of being skipped. It is decoded after the participation: when both are
  // malformed, the caller sees the participation's error.
  auto roster = verify::decode_threshold_members(member_or_null(*payload, "standing_roster"), json::Origin::tree);
  if (!roster) return std::unexpected(ValueErrorText{"standing_roster decode: " + roster.error().to_string()});
  // The roster is the caller's statement and is not compared with the family here. The checks on
  // seat, keys and signature that the method's text promises rest with this call.
  auto r = engine::directory_of(h)->put_accord_participation(*participation, *roster);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

std::expected<std::string, FederationError> list_accord_participations_json_body(const engine::Handle& h,
                                                                                 std::string proposal_digest) {
  auto r = engine::directory_of(h)->list_accord_participations(proposal_digest);
  if (!r) return std::unexpected(std::move(r.error()));
  return list_json(*r, write_participation);
}

// --- Decisions ----------------------------------------------------------------------------------

std::expected<std::monostate, FedFailure> put_accord_decision_json_body(const engine::Handle& h,
                                                                        std::string payload_json) {
  // Same stages and failure kinds as for a proposal. The live set, counts and authorised flag
  // arrive as the caller's claims: this body decodes them but recomputes nothing, leaving the
  // comparison with the stored votes to the directory.
  auto payload = parse_payload(payload_json, "accord decision");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto decision = federation::accord_decision_from_value(member_or_null(*payload, "decision"));
  if (!decision) return std::unexpected(ValueErrorText{"decision decode: " + decision.error().to_string()});
  // Missing or null steward signatures are passed as nullopt and do not stop the decision from
  // being offered to the directory.
  auto r = engine::directory_of(h)->put_accord_decision(*decision, optional_member(*payload, "steward_signatures"));
  if (!r) return std::unexpected(std::move(r.error()));
  return std::monostate{};
}

std::expected<std::optional<std::string>, FederationError> get_accord_decision_json_body(const engine::Handle& h,
                                                                                        std::string proposal_digest) {
  auto r = engine::directory_of(h)->get_accord_decision(proposal_digest);
  if (!r) return std::unexpected(std::move(r.error()));
  return one_json(*r, write_decision);
}

// --- The active halt ----------------------------------------------------------------------------

std::expected<std::monostate, FederationError> set_active_halt_body(const engine::Handle& h, IdText family_key_id,
                                                                    IdText active_halt_id) {
  // Both ids are checked before the write because setting replaces whatever halt the family has; a
  // refused call leaves the current one in place.
  if (auto named = ids_named({{"family_key_id", &family_key_id}, {"active_halt_id", &active_halt_id}}); !named)
    return std::unexpected(std::move(named.error()));
  return done(engine::directory_of(h)->set_active_halt(family_key_id.value, active_halt_id.value));
}

std::expected<std::optional<std::string>, FederationError> get_active_halt_json_body(const engine::Handle& h,
                                                                                    std::string family_key_id) {
  auto r = engine::directory_of(h)->get_active_halt(family_key_id);
  if (!r) return std::unexpected(std::move(r.error()));
  // Written inline because this is the only place that emits a halt. The object is flat: unlike
  // the accord rows it wraps no separate record and carries no row hash.
  return one_json(*r, [](json::Writer& w, const federation::ActiveHalt& halt) {
    w.begin_object();
    w.key("family_key_id").string(halt.family_key_id);
    w.key("active_halt_id").string(halt.active_halt_id);
    w.key("set_at").string(codec::timestamp_text(halt.set_at));
    w.end_object();
  });
}

// The halt id is required along with the family so that a late clear cannot remove a newer halt.
// If A is set and then replaced by B, clearing A changes nothing and B stays active. A mismatch is
// not reported as an error, so a caller who needs to know the outcome must read the halt again.
std::expected<std::monostate, FederationError> clear_active_halt_body(const engine::Handle& h,
                                                                      std::string family_key_id,
                                                                      std::string active_halt_id) {
  return done(engine::directory_of(h)->clear_active_halt(family_key_id, active_halt_id));
}

}  // namespace

// CPython reads a PyMethodDef array up to an all-null entry, and this list has none: it is one
// part of a table that has to be closed elsewhere. The parameter text of each row names the body's
// parameters after the handle, in the same order, so a change to a body's signature must be
// repeated in its row.
std::vector<PyMethodDef> engine_accord_methods() {
  return {
      RODAD_METHOD(Engine, issue_accord_nonce, "$self, family_key_id, nonce",
                   "Record that the nonce was issued for the family; issuing it again changes nothing.",
                   issue_accord_nonce_body, checked),
      RODAD_METHOD(Engine, accord_nonce_issued, "$self, family_key_id, nonce",
                   "True when exactly this (family, nonce) pair was issued.", accord_nonce_issued_body, checked),
      RODAD_METHOD(Engine, put_accord_proposal_json, "$self, payload_json",
                   "Store {\"proposal\": AccordProposal, \"authority_signature\": any} under the proposal's digest. "
                   "The nonce must have been issued for the family and is used up by this proposal: the same "
                   "proposal again changes nothing, another naming it is ValueError \"federation_invalid_argument\"."
                   "\n\npayload_json: its proposal is an AccordProposal object — required: family_key_id, "
                   "action, nonce, window_until, prior_family_digest, payload_sha256.",
                   put_accord_proposal_json_body, checked),
      RODAD_METHOD(Engine, get_accord_proposal_json, "$self, proposal_digest",
                   "The stored proposal as {\"proposal\", \"authority_signature\", \"vazariv_row_hash\", "
                   "\"created_at\"}, or None.",
                   get_accord_proposal_json_body, checked),
      RODAD_METHOD(Engine, list_accord_proposals_by_anchor_json, "$self, action, prior_family_digest",
                   "A JSON array of the stored proposals of this action over this standing family digest, oldest "
                   "first, ties by digest.",
                   list_accord_proposals_by_anchor_json_body, checked),
      RODAD_METHOD(Engine, put_accord_participation_json, "$self, payload_json",
                   "Store {\"participation\": AccordParticipation, \"standing_roster\": [ThresholdMember]} once "
                   "verified: the proposal must be stored, the seat must sit in the proposal's family with the keys "
                   "registered for it, and the hybrid signature must verify. One vote per pinned key and proposal; "
                   "another is ValueError \"federation_conflict\"."
                   "\n\npayload_json: its participation is an AccordParticipation object — required: "
                   "family_key_id, proposal_digest, member_id, vote, window_until, signed_at, signature.",
                   put_accord_participation_json_body, checked),
      RODAD_METHOD(Engine, list_accord_participations_json, "$self, proposal_digest",
                   "A JSON array of the proposal's stored participations in arrival order, ties by pinned key.",
                   list_accord_participations_json_body, checked),
      RODAD_METHOD(Engine, put_accord_decision_json, "$self, payload_json",
                   "Record {\"decision\": AccordDecision, \"steward_signatures\": any} for a stored proposal once: "
                   "its live set and counts must be those of the verified participations that arrived within the "
                   "window, and it is authorised exactly when their yes votes reach the family's quorum. Until the "
                   "proposal's window_until has passed (by the engine's clock) only an authorised decision is "
                   "recorded: one "
                   "that authorises nothing is ValueError \"federation_invalid_argument\" before then, since votes "
                   "may still arrive. One whose proposal copy matches no stored proposal is ValueError "
                   "\"federation_invalid_argument\". Another decision for the proposal is ValueError "
                   "\"federation_conflict\"."
                   "\n\npayload_json: its decision is an AccordDecision object — required: proposal, live_set,"
                   " yes, no, abstain, authorized; steward_signatures is optional.",
                   put_accord_decision_json_body, checked),
      RODAD_METHOD(Engine, get_accord_decision_json, "$self, proposal_digest",
                   "The recorded decision as {\"decision\", \"steward_signatures\", \"vazariv_row_hash\", "
                   "\"decided_at\"}, or None.",
                   get_accord_decision_json_body, checked),
      RODAD_METHOD(Engine, set_active_halt, "$self, family_key_id, active_halt_id",
                   "Make the id the family's active halt, replacing any other.", set_active_halt_body, checked),
      RODAD_METHOD(Engine, get_active_halt_json, "$self, family_key_id",
                   "The family's active halt as {\"family_key_id\", \"active_halt_id\", \"set_at\"}, or None.",
                   get_active_halt_json_body, checked),
      RODAD_METHOD(Engine, clear_active_halt, "$self, family_key_id, active_halt_id",
                   "Remove the family's active halt when it is this id; otherwise nothing changes.",
                   clear_active_halt_body, checked),
  };
}

}  // namespace rodad::ffi
