// Method rows of the operator's peer records: adding, removing and reading a peer, and changing
// its alias, notes, trust class and policy. The entries decode the caller's texts while the
// interpreter lock is held and hand plain values to the directory, which owns every rule about
// what a peer row may hold.
#include <fmt/format.h>

#include "codec/vocabulary.h"
#include "engine/key_directory.h"
#include "federation/directory/directory.h"
#include "federation/records/peer_json.h"
#include "codec/record_json.h"
#include "ffi/errors_py.h"
#include "ffi/json_arguments.h"
#include "ffi/types.h"

namespace rodad::ffi {

namespace {

// The bodies below that hold the interpreter lock refuse invalid input with the domain's own error.
template <class = void>
errors::FederationError held_invalid_input(int);

using errors::FederationError;

// The argument of add_peer_record_json.
struct AddPeerRecordPayload {
  // Text as the caller sent it: the directory, not this decoder, judges the key's encoding and
  // whether key_id fits it.
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::string identity_type;
  // Stays empty when the payload leaves the member out, and the directory is then told that no
  // transport identity was given.
  std::optional<std::string> transport_identity;
};

// Works in two steps: the text becomes a JSON value, then the field table moves its members into
// the struct. Either step may fail, and the failure is returned rather than raised, so the caller
// decides how Python sees it.
federation::Decoded<AddPeerRecordPayload> decode_add_peer_payload(std::string_view text) {
  using P = AddPeerRecordPayload;
  auto v = federation::parse_record_text(text);
  if (!v) return std::unexpected(v.error());
  // The flag after each name says whether the member is required. It has to agree with the
  // required and optional lists in the prose of add_peer_record_json below. The table is static,
  // so it is built once, on the first call.
  static const json::Field<P> fields[] = {
      {"key_id", true, json::field<&P::key_id, json::read_string>},
      {"pubkey_ed25519_base64", true, json::field<&P::pubkey_ed25519_base64, json::read_string>},
      {"identity_type", true, json::field<&P::identity_type, json::read_string>},
      {"transport_identity", false, json::field<&P::transport_identity, json::optional_of<json::read_string>>},
  };
  return json::decode_struct<P>(*v, "AddPeerRecordPayload", fields, json::Origin::text);
}

// "null" gives none, a JSON string its text; anything else is refused.
federation::Decoded<std::optional<std::string>> decode_optional_text(std::string_view text) {
  // The result has two layers: the outer one tells whether the text was acceptable, the inner one
  // whether it held a string. So null succeeds with no value, "" in JSON quotes succeeds with an
  // empty string, and a bare word such as ann fails because it is not JSON.
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return json::read_optional(*v, json::Origin::text, json::read_string);
}

// Takes the Python object rather than the handle because decoding happens with the interpreter
// lock held and may have to raise. Only the directory call runs with the lock released.
PyObject* add_peer_record_json_body(EngineObject* self, std::string payload_json) {
  auto payload = decode_add_peer_payload(payload_json);
  // A null return tells the interpreter that an exception is pending, so it is right only after a
  // step that has raised one. The payload must not be read before this check.
  if (!decoded(payload, "add_peer_record_json")) return nullptr;
  // Bound before the lock is released, so the lambda works on the engine handle and leaves the
  // Python object alone.
  const engine::Handle& h = *self->handle;
  // The lambda borrows payload and h from this frame. Nothing in it may call the Python API, since
  // the lock is not held while it runs.
  return run_released(h, [&] {
    // A view into the payload's string, not a copy; the payload outlives the directory call. It
    // stays empty when the caller named no transport identity, which differs from an empty text.
    std::optional<std::string_view> transport;
    if (payload->transport_identity) transport = *payload->transport_identity;
    return engine::directory_of(h)->add_peer_record(payload->key_id, payload->pubkey_ed25519_base64,
                                                    payload->identity_type, transport);
  });
}

// Needs no decoding and raises nothing itself, so it takes the plain handle and returns the
// directory's answer unchanged. hard selects between marking the row and deleting it; both go
// through the same call.
std::expected<void, FederationError> remove_peer_record_body(const engine::Handle& h, std::string key_id, bool hard) {
  return engine::directory_of(h)->remove_peer_record(key_id, hard);
}

// Separates three outcomes: a failed read is an error, a key without a live peer is a success
// without a value, and a found row is its JSON text.
std::expected<std::optional<std::string>, FederationError> peer_metadata_for_json_body(const engine::Handle& h,
                                                                                      std::string key_id) {
  auto row = engine::directory_of(h)->peer_metadata_for(key_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Not an error: the empty optional becomes None in Python, whereas the updating methods raise
  // for the same key.
  if (!*row) return std::nullopt;
  // The first star opens the expected and the second the optional, which is why both checks above
  // must come first.
  return federation::peer_row_json(**row);
}

// alias and notes share their decoding and differ only in the field they change.
template <auto Update>
PyObject* update_optional_text(EngineObject* self, const std::string& key_id, const std::string& text,
                               std::string_view argument) {
  auto value = decode_optional_text(text);
  // The argument name passed in is that of the Python parameter, so a refused text can be traced
  // to alias_json or notes_json.
  if (!decoded(value, argument)) return nullptr;
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] {
    std::optional<std::string_view> v;
    // One star reaches the optional, two the string. For the text null, v stays empty and the
    // field is cleared; for "ann" in JSON quotes, v views the three letters held by value.
    if (*value) v = **value;
    // Update is a pointer to a directory method, fixed at compile time. It must accept a key and
    // an optional text view. The object that directory_of returns lives until the end of this
    // expression, so the raw pointer taken from it stays valid through the call.
    return (engine::directory_of(h).get()->*Update)(key_id, v);
  });
}

PyObject* update_peer_alias_body(EngineObject* self, std::string key_id, std::string alias_json) {
  return update_optional_text<&federation::FederationDirectory::update_peer_alias>(self, key_id, alias_json,
                                                                                   "alias_json");
}

PyObject* update_peer_notes_body(EngineObject* self, std::string key_id, std::string notes_json) {
  return update_optional_text<&federation::FederationDirectory::update_peer_notes>(self, key_id, notes_json,
                                                                                   "notes_json");
}

// The word is matched as it stands and is not parsed as JSON: trusted is accepted, while the same
// word inside JSON quotes is not.
PyObject* update_peer_trust_body(EngineObject* self, std::string key_id, std::string trust_wire) {
  const auto trust = codec::identify_name<codec::TrustClass>(trust_wire);
  // Raised here, before the release, because setting a Python exception needs the interpreter
  // lock. The {:?} format prints the word quoted and escaped, so a stray newline or space shows in
  // the message.
  if (!trust)
    return raise(PyExc_ValueError,
                 fmt::format("trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got {:?})",
                             trust_wire));
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return engine::directory_of(h)->update_peer_trust(key_id, *trust); });
}

// Unlike alias and notes, null is an ordinary value here: it is parsed and passed on as the
// policy, not turned into an empty optional.
PyObject* update_peer_policy_body(EngineObject* self, std::string key_id, std::string policy_json) {
  auto policy = json::parse(policy_json);
  if (!decoded(policy, "policy_json")) return nullptr;
  // Brings the value into the form in which a policy is kept, with object keys in byte order, so
  // {"b":1,"a":2} is held as {"a":2,"b":1}. The directory receives this form, not the parsed
  // original.
  const json::Value held = federation::held_policy(*policy);
  const engine::Handle& h = *self->handle;
  return run_released(h, [&] { return engine::directory_of(h)->update_peer_policy(key_id, held); });
}

}  // namespace

// What every method of a live peer answers for a key that is not one.
#define RODAD_PEER_NOT_FOUND "A key that is not a live peer raises ValueError('federation_peer_not_found')."

// Rows made with RODAD_METHOD pair with bodies that take the handle and return an expected.
// RODAD_METHOD_RETURNING goes with bodies that take the Python object and return a PyObject
// pointer, and those rows spell out the Python result type. The names after $self follow the order
// of the body's parameters.
std::vector<PyMethodDef> engine_peer_methods() {
  return {
      RODAD_METHOD_RETURNING(Engine, add_peer_record_json, "$self, payload_json", "None",
                   "Make a key a managed peer from {key_id, pubkey_ed25519_base64, identity_type, "
                   "transport_identity?}: the key row is created when the directory lacks it (the key must be "
                   "standard base64 of 32 bytes, a key id of the derived form must be the key's own, and a role "
                   "in identity_type passes the gates of key registration), and the peer row is created, or "
                   "revived with trust \"untrusted\". Adding a live peer again with the same transport identity "
                   "changes nothing."
                   "\n\npayload_json: an AddPeerRecordPayload object — required: key_id, "
                   "pubkey_ed25519_base64, identity_type; optional: transport_identity.",
                   add_peer_record_json_body, checked),
      RODAD_METHOD(Engine, remove_peer_record, "$self, key_id, hard",
                   "End a live peer. Soft: the row is marked removed. Hard: refused while an attestation names "
                   "the key; deletes the key row only when adding the peer created it, and the peer row with it. "
                   RODAD_PEER_NOT_FOUND,
                   remove_peer_record_body, checked),
      RODAD_METHOD(Engine, peer_metadata_for_json, "$self, key_id",
                   "The live peer's row as JSON (key_id, alias, trust, notes, policy_blob, transport_identity, "
                   "inserted_at, updated_at, vazariv_row_hash; absent fields left out), or None.",
                   peer_metadata_for_json_body, checked),
      RODAD_METHOD_RETURNING(Engine, update_peer_alias, "$self, key_id, alias_json", "None",
                   "Set a live peer's alias from JSON: a string, or null for none. " RODAD_PEER_NOT_FOUND
                   "\n\nalias_json: a JSON string, or null to clear it.",
                   update_peer_alias_body,
                   checked),
      RODAD_METHOD_RETURNING(Engine, update_peer_notes, "$self, key_id, notes_json", "None",
                   "Set a live peer's notes from JSON: a string, or null for none. " RODAD_PEER_NOT_FOUND
                   "\n\nnotes_json: a JSON string, or null to clear it.",
                   update_peer_notes_body,
                   checked),
      RODAD_METHOD_RETURNING(Engine, update_peer_trust, "$self, key_id, trust_wire", "None",
                   "Set a live peer's trust class: exactly \"untrusted\", \"trusted\", \"restricted\" or "
                   "\"blocked\" (the plain word, not JSON). " RODAD_PEER_NOT_FOUND,
                   update_peer_trust_body, checked),
      RODAD_METHOD_RETURNING(Engine, update_peer_policy, "$self, key_id, policy_json", "None",
                   "Set a live peer's policy to any JSON value (null included), kept with object keys in byte "
                   "order and numbers as written. " RODAD_PEER_NOT_FOUND
                   "\n\npolicy_json: any JSON value, stored as the peer's policy.",
                   update_peer_policy_body, checked),
  };
}

#undef RODAD_PEER_NOT_FOUND

}  // namespace rodad::ffi
