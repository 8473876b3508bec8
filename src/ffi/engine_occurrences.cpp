// Method rows of identity sequences, the occurrence registry and the identity-occurrence
// bindings of the federation directory. The entries decode what the caller sent (the registry's
// metadata, a binding) and encode the results; the counters and the registry are their domains',
// the bindings and every rule about what may be stored are the directory's.
#include "engine/key_directory.h"
#include "federation/directory/directory.h"
#include "federation/records/occurrence_json.h"
#include "ffi/errors_py.h"
#include "ffi/types.h"
#include "identity_sequences/sequences.h"
#include "json/writer.h"
#include "occurrence_registry/registry.h"

namespace rodad::ffi {

// A refusal raised under a code of its own with a message that carries no kind prefix.
struct CodedText {
  // A view, not a copy: the text behind it must outlive the error. The code used below is a string
  // literal, which lasts for the whole program; a code built at run time would leave the view
  // dangling.
  std::string_view code;
  // Owned, since it is put together at run time from the parser's reason and has to survive the
  // return from the body.
  std::string message;
};
// Teaches the error conversion how to raise a CodedText. The specialisation stands outside the
// unnamed namespace because it has to be in a namespace that encloses the primary template, and
// ahead of the bodies so that it is known before the conversion is first instantiated for this
// type.
template <>
struct ErrorConverter<CodedText> {
  // The message is moved out of the by-value parameter, so e is spent after this line. The code
  // chooses which Python error is raised, and the message goes on without any prefix added here.
  static PyObject* raise(CodedText e) { return raise_record(error_code_to_pyerr(e.code, std::move(e.message))); }
};

namespace {

using errors::FederationError;
using identity_sequences::SequenceError;
using occurrence_registry::OccurrenceError;
using RegisterFailure = std::variant<OccurrenceError, CodedText>;
using FedFailure = std::variant<FederationError, ValueErrorText>;

// The calls that can bring a new id into the store, this one and register_occurrence, take their
// ids as IdText; those that only address existing entries take plain strings. Keep that division
// when adding a method.
std::expected<int64_t, SequenceError> next_sequence_body(const engine::Handle& h, IdText identity,
                                                         IdText stream) {
  // Each success uses up a number. After two calls have given 1 and 2, a caller that lost the
  // second answer and asks again gets 3, so a retry leaves a gap instead of repeating a number.
  return identity_sequences::next_sequence(h.backend, identity.value, stream.value);
}

// Reads without issuing: after 1 and 2 were handed out it answers 2 however often it is asked. The
// answer is no reservation, since another caller may take 3 at any moment; use next_sequence to
// obtain a number.
std::expected<int64_t, SequenceError> peek_sequence_body(const engine::Handle& h, std::string identity,
                                                         std::string stream) {
  return identity_sequences::peek_sequence(h.backend, identity, stream);
}

// Metadata is parsed before the registry is called, so text that is not JSON leaves an earlier
// registration of the same occurrence as it was.
std::expected<void, RegisterFailure> register_occurrence_body(const engine::Handle& h, IdText occurrence_id,
                                                              IdText identity, int64_t ttl_seconds,
                                                              std::optional<std::string> metadata_json) {
  // Absent metadata and a JSON null are different: None leaves this optional empty, while the text
  // null parses to a value and fills it.
  std::optional<json::Value> metadata;
  if (metadata_json) {
    auto value = json::parse(*metadata_json);
    // Bad JSON is reported as CodedText under the code occurrence_invalid_argument, so that it
    // carries an occurrence code rather than a general decode error.
    if (!value)
      return std::unexpected(CodedText{"occurrence_invalid_argument", "metadata_json: " + value.error().to_string()});
    metadata = std::move(*value);
  }
  // The lifetime is passed on as given, without a range check here. The registration replaces the
  // earlier one as a whole, so a caller that wants to keep its metadata must send it again, or use
  // the heartbeat, which takes none.
  auto done = occurrence_registry::register_occurrence(h.backend, occurrence_id.value, identity.value, ttl_seconds,
                                                       metadata);
  if (!done) return std::unexpected(std::move(done.error()));
  // For an expected of void, empty braces mean success.
  return {};
}

// False is an answer, not a failure: the occurrence is not registered and the caller should
// register it again. Errors travel separately. The new lifetime counts from now and is not added
// to what was left: 60 seconds renewed with 20 remaining gives 60, not 80.
std::expected<bool, OccurrenceError> heartbeat_occurrence_body(const engine::Handle& h, std::string occurrence_id,
                                                               int64_t ttl_seconds) {
  return occurrence_registry::heartbeat_occurrence(h.backend, occurrence_id, ttl_seconds);
}

// Removing the same occurrence twice gives true and then false, without an error, so a shutdown
// path can repeat the call.
std::expected<bool, OccurrenceError> deregister_occurrence_body(const engine::Handle& h, std::string occurrence_id) {
  return occurrence_registry::deregister_occurrence(h.backend, occurrence_id);
}

// An occurrence that expires exactly now is already left out, because the expiry must be later
// than now. The result describes one moment; an entry in it may have lapsed by the time the caller
// reads it.
std::expected<std::string, OccurrenceError> list_live_occurrences_body(const engine::Handle& h, std::string identity) {
  auto rows = occurrence_registry::list_live_occurrences(h.backend, identity);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return occurrence_registry::write_occurrence_records_json(*rows);
}

// The binding arrives without a signature check here and is written through the directory's local
// put, so this entry is for the host's own statements, not for bindings received from a peer.
std::expected<void, FedFailure> put_identity_occurrence_json_body(const engine::Handle& h, std::string payload_json) {
  auto occurrence = federation::decode_json<codec::IdentityOccurrence>(payload_json);
  if (!occurrence) return std::unexpected(ValueErrorText{"identity_occurrence decode: " + occurrence.error().to_string()});
  // The decoded binding is moved into the directory and must not be read afterwards. Success
  // carries no value, so only the failure needs handling.
  if (auto put = engine::directory_of(h)->put_identity_occurrence_local(std::move(*occurrence)); !put)
    return std::unexpected(std::move(put.error()));
  return {};
}

// Returns the full history of the identity's bindings, expired and revoked ones included. A caller
// that needs to know what holds now must check that itself or ask
// lookup_identity_for_occurrence_json.
std::expected<std::string, FederationError> list_identity_occurrences_for_json_body(const engine::Handle& h,
                                                                                   std::string identity_key_id) {
  auto rows = engine::directory_of(h)->list_identity_occurrences_for(identity_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  federation::encode_list(w, *rows);
  // take hands over the finished text, so it has to come last, after encode_list has written the
  // whole array.
  return w.take();
}

// Separate from the previous list because the rows are of the signed kind, with envelope and
// signature. A binding overwritten by put_identity_occurrence_json loses its signature and so
// drops out of this list while staying in the other.
std::expected<std::string, FederationError> list_signed_identity_occurrences_for_json_body(
    const engine::Handle& h, std::string identity_key_id) {
  auto rows = engine::directory_of(h)->list_signed_identity_occurrences_for(identity_key_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  json::Writer w;
  federation::encode_list(w, *rows);
  return w.take();
}

std::expected<std::optional<std::string>, FederationError> lookup_identity_for_occurrence_json_body(
    const engine::Handle& h, std::string occurrence_key_id) {
  // Goes the opposite way to the lists above, from an occurrence key to its identity, and yields
  // one binding at most. If several are live, a signed one wins even over a newer unsigned one;
  // age decides only among equals.
  auto row = engine::directory_of(h)->lookup_identity_for_occurrence(occurrence_key_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // No live binding is a success with None; an expired or revoked binding ends here too, so None
  // does not prove that the key was never bound.
  if (!*row) return std::nullopt;
  return federation::encode_json(**row);
}

}  // namespace

// Rows are matched to bodies by position in each macro call, and the signature text must name the
// parameters in the order the body takes them after the handle. That text is where defaults such
// as metadata_json=None are visible to Python.
std::vector<PyMethodDef> engine_occurrence_methods() {
  return {
      RODAD_METHOD(Engine, next_sequence, "$self, identity, stream",
                   "Issue the next number of the identity's stream: 1 first, then 2, 3 and so on. Concurrent "
                   "callers, in any thread or process sharing the database, never receive the same number.",
                   next_sequence_body, checked),
      RODAD_METHOD(Engine, peek_sequence, "$self, identity, stream",
                   "The last number issued for the identity's stream, 0 before the first; issues nothing.",
                   peek_sequence_body, checked),
      RODAD_METHOD(Engine, register_occurrence, "$self, occurrence_id, identity, ttl_seconds, metadata_json=None",
                   "Register an occurrence of the identity as live for ttl_seconds, replacing any earlier "
                   "registration of the occurrence_id (metadata included: None clears it)."
                   "\n\nmetadata_json: any JSON value, stored with the occurrence, or None.",
                   register_occurrence_body, checked),
      RODAD_METHOD(Engine, heartbeat_occurrence, "$self, occurrence_id, ttl_seconds",
                   "Renew an occurrence for ttl_seconds from now, an expired one too. False when it is not "
                   "registered.",
                   heartbeat_occurrence_body, checked),
      RODAD_METHOD(Engine, deregister_occurrence, "$self, occurrence_id",
                   "Remove an occurrence, live or expired. False when it is not registered.",
                   deregister_occurrence_body, checked),
      RODAD_METHOD(Engine, list_live_occurrences, "$self, identity",
                   "The identity's occurrences whose expiry is later than now, by occurrence_id, as a JSON array.",
                   list_live_occurrences_body, checked),
      RODAD_METHOD(Engine, put_identity_occurrence_json, "$self, payload_json",
                   "Store an identity-occurrence binding as this engine's own trusted record: the last write wins "
                   "and clears the signature of a signed binding it replaces."
                   "\n\npayload_json: an IdentityOccurrence object — required: identity_key_id, "
                   "occurrence_key_id, device_class, asserted_at, vazariv_row_hash; optional: "
                   "hardware_attestation, valid_until, encryption_pubkeys, transport_binding.",
                   put_identity_occurrence_json_body, checked),
      RODAD_METHOD(Engine, list_identity_occurrences_for_json, "$self, identity_key_id",
                   "Every binding of the identity, signed or not, expired or revoked ones included, by "
                   "occurrence_key_id, as a JSON array.",
                   list_identity_occurrences_for_json_body, checked),
      RODAD_METHOD(Engine, list_signed_identity_occurrences_for_json, "$self, identity_key_id",
                   "The identity's bindings that carry their signed envelope and signature, by occurrence_key_id, "
                   "as a JSON array.",
                   list_signed_identity_occurrences_for_json_body, checked),
      RODAD_METHOD(Engine, lookup_identity_for_occurrence_json, "$self, occurrence_key_id",
                   "The live binding of an occurrence key (not expired, not revoked; a signed one first, then the "
                   "newest assertion, then the identity key id), or None.",
                   lookup_identity_for_occurrence_json_body, checked),
  };
}

}  // namespace rodad::ffi
